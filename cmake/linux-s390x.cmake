# Linux on IBM Z (s390x), big-endian, under qemu-s390x: the build that shows
# that no byte order is assumed.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(BOOKLIFT_TRIPLE s390x-linux-gnu)
set(BOOKLIFT_QEMU s390x)
# Emulated: qemu's own model, beyond Debian's baseline (z196).
set(BOOKLIFT_QEMU_CPU qemu)
set(BOOKLIFT_DEB_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
