OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(smoke_start)
SECTIONS
{
    . = 0x100000;
    .text : { *(.multiboot) *(.text) }
    .data : { *(.rodata .rodata.*) *(.data) }
    .bss : { *(.bss) }
    /DISCARD/ : { *(.note.*) *(.comment) }
}
