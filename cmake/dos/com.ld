/* BOOKLIFT.COM: one 64 KiB segment. DOS loads the file at offset 100h,
   after the PSP, and starts it there; the stack grows down from the top of
   the segment. The link fails if code, data and the room for the stack
   do not fit. It makes an ELF image, so that --gc-sections can drop what
   nothing reaches (the binary format has no sections to drop); objcopy
   then makes it the bare image. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The command tail in the PSP. */
psp_tail = 0x80;

/* The segment from 100h up to the stack: 4 KiB are kept below the top
   (DOS starts SP at FFFEh), where the deepest call chain of a run needs
   well under 2 KiB. */
MEMORY
{
    SEGMENT (rwx) : ORIGIN = 0x100, LENGTH = 0xFFFE - 0x100 - 4096
}

SECTIONS
{
    .text : { KEEP(*(.start)) *(.text .text.*) } > SEGMENT
    .rodata : { *(.rodata .rodata.*) } > SEGMENT
    .data : { *(.data .data.*) } > SEGMENT
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } > SEGMENT
    __bss_start = .;
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > SEGMENT
    __bss_end = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.got .got.plt .plt .rel.*) }
}

/* The zero-filled data takes no room in the file but the most room in the
   segment: the region's count, which --print-memory-usage shows, holds it. */
ASSERT(__bss_end <= ORIGIN(SEGMENT) + LENGTH(SEGMENT),
       "BOOKLIFT.COM: code, data and the room for the stack do not fit in one 64 KiB segment")
ASSERT(SIZEOF(.init_array) == 0, "BOOKLIFT.COM: static constructors would never run; there must be none")
