// The first bytes of the file, read by firmware, PE tools and boot loaders: room for the
// MZ and PE headers and the setup header, the .compat record list, the version text and
// the setup signature. mkimage writes every header value; only the jump over the setup
// header is code.
#include "image/compat_record.h"
#include "image/image_layout.h"
#include "image/pe_header.h"
#include "image/setup_header.h"

    .code16
    .section .header, "a"
    .globl realmode_start
realmode_start:
    .fill PE_HEADER_END, 1, 0                        // MZ header, PE header, section table
    .fill PE_FILL_END - PE_HEADER_END, 1, 0xff
    .globl hdr
hdr:                                                 // SETUP_HEADER_OFFSET
    .fill 0x200 - SETUP_HEADER_OFFSET, 1, 0
    .byte 0xeb, 0x6a                                 // jmp setup_entry (the linker script checks 0x26c)
    .fill SETUP_HEADER_OFFSET + SETUP_HEADER_SIZE - 0x202, 1, 0

    .section .compat, "a"
    .globl compat_entry_record
compat_entry_record:                                 // COMPAT_RECORD_OFFSET
    .fill 16, 1, 0                                   // one 8-byte record and the end mark

    .section .version_text, "a"
    .globl kernel_version_text
kernel_version_text:                                 // VERSION_TEXT_OFFSET
    .fill VERSION_TEXT_CAPACITY, 1, 0

    .section .signature, "a"
    .globl setup_end_marker
setup_end_marker:
    .long SETUP_END_MARKER
