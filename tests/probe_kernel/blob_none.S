// The small variant carries no bulk data.
#include "arch/asm.h"

    .section .data.probe_blob, "aw"
    .balign 8
OBJECT(probe_blob)
    .quad 0
    .long 0
    .long 0
    .long 0
    .long 0
END_OBJECT(probe_blob)

    .section .note.GNU-stack, "", @progbits
