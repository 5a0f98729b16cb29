/*
 * The real-mode part: the first (setup_sects + 1) x 512 = REALMODE_PART_SIZE bytes of the
 * file, linked at 0 (its code runs with CS = DS = the segment of its first byte).
 * Preprocessed with the layout headers. The build pads the binary to REALMODE_PART_SIZE.
 * The setup's code and tables fill the area from the header's end to the .compat record,
 * its texts the area from the record's end to the version text; its initialised data
 * follows the version text, and its zeroed area (cleared by the setup's entry, in memory
 * beyond the file's part) ends at SETUP_END.
 */
#include "image/compat_record.h"
#include "image/image_layout.h"
#include "image/setup_header.h"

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
    .rodata : { *(.rodata) *(.rodata.cst*) }
    _setup_code_end = .;
    /* An overflowing code area is reported by its ASSERT below, not as a backward move. */
    . = MAX(., COMPAT_RECORD_OFFSET);
    .compat : { KEEP(*(.compat)) }
    /* The texts fill the rest of the .compat record's area. */
    .rodata.texts : { *(.rodata.str*) *(.rodata.*) }
    _setup_rodata_end = .;
    . = MAX(., VERSION_TEXT_OFFSET);
    .version_text : { KEEP(*(.version_text)) }
    .data : { *(.data .data.*) }
    /* The last four bytes of the initialised data. */
    .signature ALIGN(4) : { KEEP(*(.signature)) }
    _setup_edata = .;
    .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
    _setup_ebss = ALIGN(4);

    /DISCARD/ : { *(.eh_frame) *(.note.gnu.property) *(.note.GNU-stack) *(.comment) }
}

ASSERT(_setup_code_end <= COMPAT_RECORD_OFFSET, "realmode: the setup's code and tables do not fit their area 0x26c-0x4000 (below the .compat record); nm realmode.elf shows _setup_code_end")
ASSERT(_setup_rodata_end <= VERSION_TEXT_OFFSET, "realmode: the setup's texts do not fit their area 0x4010-0x4500 (between the .compat record and the version text); nm realmode.elf shows _setup_rodata_end")
ASSERT(_setup_ebss <= SETUP_END, "realmode: the setup's zeroed area does not fit below SETUP_END (0x5a00); nm realmode.elf shows _setup_ebss")

ASSERT(SIZEOF(.header) == SETUP_HEADER_OFFSET + SETUP_HEADER_SIZE, "realmode: the header area must end at 0x26c")
ASSERT(setup_entry == SETUP_HEADER_OFFSET + SETUP_HEADER_SIZE, "realmode: setup_entry must follow the setup header at 0x26c")
ASSERT(ADDR(.compat) == COMPAT_RECORD_OFFSET, "realmode: the .compat record must lie at 0x4000")
ASSERT(ADDR(.version_text) == VERSION_TEXT_OFFSET, "realmode: the version text must lie at 0x4500")
ASSERT(_setup_edata <= REALMODE_PART_SIZE, "realmode: the initialised data must fit in 0x5000 bytes")
ASSERT(setup_end_marker == _setup_edata - 4, "realmode: setup_end_marker must end the initialised data")
