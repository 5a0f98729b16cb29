// The first bytes of the file, read by firmware, PE tools and boot loaders: room for the
// MZ and PE headers and the setup header, the .compat record list, the version text and
// the setup signature. mkimage writes every header value; only the jump over the setup
// header is code.
#include "arch/asm.h"
#include "image/compat_record.h"
#include "image/image_layout.h"
#include "image/pe_header.h"
#include "image/setup_header.h"

    .code16
    .section .header, "a"
OBJECT(realmode_start)
    .fill PE_HEADER_END, 1, 0                        // MZ header, PE header, section table
    .fill PE_FILL_END - PE_HEADER_END, 1, 0xff
END_OBJECT(realmode_start)
OBJECT(hdr)                                          // SETUP_HEADER_OFFSET
    .fill 0x200 - SETUP_HEADER_OFFSET, 1, 0
    .byte 0xeb, 0x6a                                 // jmp setup_entry (the linker script checks 0x26c)
    .fill SETUP_HEADER_OFFSET + SETUP_HEADER_SIZE - 0x202, 1, 0
END_OBJECT(hdr)

    .section .compat, "a"
OBJECT(compat_entry_record)                          // COMPAT_RECORD_OFFSET
    .fill 16, 1, 0                                   // one 8-byte record and the end mark
END_OBJECT(compat_entry_record)

    .section .version_text, "a"
OBJECT(kernel_version_text)                          // VERSION_TEXT_OFFSET
    .fill VERSION_TEXT_CAPACITY, 1, 0
END_OBJECT(kernel_version_text)

    .section .signature, "a"
OBJECT(setup_end_marker)
    .long SETUP_END_MARKER
END_OBJECT(setup_end_marker)
