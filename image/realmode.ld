/*
 * The real-mode part: the first (setup_sects + 1) x 512 = 0x5000 bytes of the file, linked
 * at 0 (its code runs with CS = DS = the segment of its first byte). The fixed offsets
 * repeat image/image_layout.h and image/compat_record.h. The build pads the binary to
 * 0x5000 bytes.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
    . = 0;
    .header : { KEEP(*(.header)) }
    .text : {
        KEEP(*(.text.setup_entry))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    . = 0x4000;
    .compat : { KEEP(*(.compat)) }
    . = 0x4500;
    .version_text : { KEEP(*(.version_text)) }
    .data : { *(.data .data.*) }
    /* The last four bytes of the initialised data. */
    .signature : { KEEP(*(.signature)) }
    _setup_edata = .;
    .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
    _setup_ebss = .;

    /DISCARD/ : { *(.eh_frame) *(.note.gnu.property) *(.comment) }
}

ASSERT(SIZEOF(.header) == 0x26c, "realmode: the header area must end at 0x26c")
ASSERT(setup_entry == 0x26c, "realmode: setup_entry must follow the setup header at 0x26c")
ASSERT(ADDR(.compat) == 0x4000, "realmode: the .compat record must lie at 0x4000")
ASSERT(ADDR(.version_text) == 0x4500, "realmode: the version text must lie at 0x4500")
ASSERT(_setup_edata <= 0x5000, "realmode: the initialised data must fit in 0x5000 bytes")
ASSERT(setup_end_marker == _setup_edata - 4, "realmode: setup_end_marker must end the initialised data")
