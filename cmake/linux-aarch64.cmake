# Linux on 64-bit ARM (arm64: Raspberry Pi OS 64-bit, ARM laptops and
# servers), under qemu-aarch64 on other machines.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BOOKLIFT_TRIPLE aarch64-linux-gnu)
set(BOOKLIFT_QEMU aarch64)
# Emulated: the processor of the Raspberry Pi 3 and Zero 2 W, the first
# 64-bit ones.
set(BOOKLIFT_QEMU_CPU cortex-a53)
set(BOOKLIFT_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
