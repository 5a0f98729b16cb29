// The relocation-heavy variant: as many relocated fields as a kernel of tens of MiB
// carries, in both segments and of every kind the lists express, so that the benchmark
// times a relocation pass of realistic length. The boot-time checker leaves them to the
// host tests, which compare every field with the kernel ELF's own relocation entries.
#include "arch/asm.h"

// Assembler text, not C: the formatter leaves it alone.
// clang-format off

// Each field gets its own addend, so a list that patched the wrong place would show; the
// gaps spread the fields over the segments about as densely as compiled code holds them.
.macro BULK_SITES count, target
    .set bulk_addend, 0
    .rept \count
    .quad \target + bulk_addend
    .reloc ., R_X86_64_32S, \target + bulk_addend
    .long 0
    .long probe_absolute_low - .
    .skip 112
    .set bulk_addend, bulk_addend + 16
    .endr
.endm

    .section .rodata.probe_bulk_sites, "a"
    .balign 8
    BULK_SITES 10000, probe_target_data

    .section .data.probe_bulk_sites, "aw"
    .balign 8
    BULK_SITES 10000, probe_target_text

    .section .note.GNU-stack, "", @progbits
