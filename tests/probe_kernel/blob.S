// The large variant's bulk data, generated at build time (make_blob.py), and one more
// 64-bit relocation site, in the segment that holds it.
#include "arch/asm.h"
#include "site_macros.h"
#include "probe_blob_facts.h"

    .section .data.probe_blob, "aw"
    .balign 8
OBJECT(probe_blob)
    .quad PROBE_BLOB_SIZE
    .long PROBE_BLOB_CRC32
    .long 1
    .long probe_blob_data - .
    .long 0
END_OBJECT(probe_blob)

    .section .blob_head, "a"
    .balign 8
site_abs64_blob:
    .quad probe_target_text + 0x2

    SITE_KERNEL "abs64-blob", PROBE_SITE_ADD64, site_abs64_blob, probe_target_text, 0x2

    .section .blob, "a"
    .balign 64
probe_blob_data:
    .incbin PROBE_BLOB_PATH

    .section .note.GNU-stack, "", @progbits
