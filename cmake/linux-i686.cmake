# Linux on 32-bit x86 (Debian's i386: an i686 without SSE2), with Debian's
# cross compiler. An x86-64 machine runs what it builds as it is, so this is
# a native build with another compiler: the whole suite runs, the system-call
# checks too.
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Debian has GoogleTest's sources but no library for i386 beside amd64's.
set(BOOKLIFT_GTEST_SOURCES /usr/src/googletest)
# Debian's name for the architecture, for the package (booklift_VERSION_i386.deb).
set(BOOKLIFT_DEB_ARCH i386)
