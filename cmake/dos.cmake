# Cross build for MS-DOS: BOOKLIFT.COM, a tiny-model .COM program, made with
# Debian's g++ (-m16: 32-bit instructions for real mode, so a 386 or later)
# and GNU ld through a linker script. There is no C or C++ library: the
# program's runtime (cmake/dos/runtime.cpp) brings its start-up, command line
# and memory functions, and cmake/dos/include the few standard names the
# sources use. Programs run under a headless
# DOSBox (tests/hosts/dosbox-run).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(BOOKLIFT_DOS ON)
# Nothing can be linked without the program's own start-up.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(BOOKLIFT_DOS_DIR ${CMAKE_CURRENT_LIST_DIR}/dos)
# -march=i386: DOSBox hangs on the CMOV that later CPUs' code may hold;
# -fno-pic: a .COM has no relocations; -fno-tree-loop-distribute-patterns:
# no loop of the memory functions may become a call of themselves;
# -mregparm=3: arguments in registers, fewer instructions a call, which an
# emulator charges one by one; -ffunction-sections -fdata-sections with
# --gc-sections: what nothing reaches is left out of the segment.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics \
-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-pic \
-fno-tree-loop-distribute-patterns -mpreferred-stack-boundary=2 -mregparm=3 -fomit-frame-pointer \
-ffunction-sections -fdata-sections -nostdinc -nostdinc++ -isystem ${BOOKLIFT_DOS_DIR}/include -DBOOKLIFT_DOS")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-m16 -nostdlib -static -fuse-ld=bfd -Wl,-T,${BOOKLIFT_DOS_DIR}/com.ld -Wl,--no-warn-rwx-segments -Wl,--gc-sections -Wl,--build-id=none")

get_filename_component(dosbox_run ${CMAKE_CURRENT_LIST_DIR}/../tests/hosts/dosbox-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${dosbox_run})
