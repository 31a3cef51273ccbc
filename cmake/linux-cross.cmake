# Cross builds for Linux on other processors, with Debian's cross compilers
# (g++-TRIPLE) and their C libraries under /usr/TRIPLE; what they build runs
# under qemu-user (Debian's qemu-user-static) with that C library. Each
# target's toolchain file names the target and includes this one:
#   BOOKLIFT_TRIPLE    the GNU triple of Debian's cross compiler
#   BOOKLIFT_QEMU      qemu-user's name for the processor
#   BOOKLIFT_QEMU_CPU  the processor qemu-user emulates: the oldest one that
#                      the README says the build runs on
#   BOOKLIFT_DEB_ARCH  Debian's name for the architecture, for the package
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${BOOKLIFT_TRIPLE}-g++)
# The target's libraries are under /usr/TRIPLE, and multiarch ones (such as
# Google Benchmark's, libbenchmark-dev:ARCH) under /usr/lib/TRIPLE.
set(CMAKE_FIND_ROOT_PATH /usr/${BOOKLIFT_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian has GoogleTest's sources but no library for the target.
set(BOOKLIFT_GTEST_SOURCES /usr/src/googletest)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${BOOKLIFT_QEMU}-static -cpu ${BOOKLIFT_QEMU_CPU} -L /usr/${BOOKLIFT_TRIPLE})
