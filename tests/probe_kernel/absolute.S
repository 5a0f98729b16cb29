// The absolute symbols the relocation sites refer to. They are defined apart from the
// sites so that the assembler keeps the references as relocations against these symbols.
#include "layout.h"

    .globl probe_absolute_low
    .set probe_absolute_low, PROBE_ABSOLUTE_LOW
    .globl probe_absolute_high
    .set probe_absolute_high, PROBE_ABSOLUTE_HIGH

    .section .note.GNU-stack, "", @progbits
