# Linux on 32-bit ARM with hard float (armhf: Raspberry Pi OS 32-bit), under
# qemu-arm on other machines. Debian's armhf is ARMv7 with VFPv3 and without
# NEON.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(BOOKLIFT_TRIPLE arm-linux-gnueabihf)
set(BOOKLIFT_QEMU arm)
# Emulated: the processor of the Raspberry Pi 2, the first ARMv7 one.
set(BOOKLIFT_QEMU_CPU cortex-a7)
set(BOOKLIFT_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
