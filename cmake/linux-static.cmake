# One program for any Linux on x86-64, whatever its C library: linked
# statically against musl (Debian's musl-tools). The tool calls nothing of
# the C++ library that needs linking, so g++ compiles it with the C++
# library's headers over musl's C headers, and musl-gcc links it with musl
# alone: a link that needed the C++ library would fail.
set(BOOKLIFT_STATIC ON)
set(CMAKE_CXX_COMPILER g++)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -dumpmachine OUTPUT_VARIABLE gcc_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
# musl brings no kernel headers: the kernel's own (linux/, asm/), and no
# others, come from the system's, through a directory of links to them.
set(kernel_headers ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${kernel_headers})
file(CREATE_LINK /usr/include/linux ${kernel_headers}/linux SYMBOLIC)
file(CREATE_LINK /usr/include/asm-generic ${kernel_headers}/asm-generic SYMBOLIC)
file(CREATE_LINK /usr/include/${gcc_machine}/asm ${kernel_headers}/asm SYMBOLIC)
# The compiler's own headers, which musl-gcc keeps too.
execute_process(COMMAND g++ -print-file-name=include OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
# musl's headers in the place of the system's, as musl-gcc puts them, then
# the C++ library's; those, made for glibc, ask its version with
# __GLIBC_PREREQ, which musl does not define: no glibc feature is there.
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem /usr/include/x86_64-linux-musl -isystem ${gcc_include} \
-isystem /usr/include/c++/${gcc_version} -isystem /usr/include/${gcc_machine}/c++/${gcc_version} \
-idirafter ${kernel_headers} '-D__GLIBC_PREREQ(a,b)=0'")
set(CMAKE_CXX_LINK_EXECUTABLE "musl-gcc -static <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
