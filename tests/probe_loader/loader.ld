/* The loader sits high (256 MiB) so that the image's default places (1 MiB, 16 MiB and
   the buffer init_size describes above them) stay free; the multiboot loader puts the
   modules right after it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
    . = 0x10000000;
    loader_memory_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    . = ALIGN(4096);
    loader_bss_start = .;
    .bss : {
        *(.bss.stack)
        *(.bss .bss.* COMMON)
    }
    . = ALIGN(4096);
    loader_memory_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
ASSERT(SIZEOF(.text) > 0, "no code")
