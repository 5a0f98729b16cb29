// The relocation sites: fields the image's relocation lists must patch, and fields they
// must leave alone, with a table that tells the checker (sites.cpp) what each must hold.
// Table entries use self-relative offsets only, so the table itself needs no relocation.
#include "arch/asm.h"
#include "layout.h"
#include "site_macros.h"


// Places the sites point at, neither of them at the start of its segment.
    .section .rodata.probe_targets, "a"
    .balign 64
    .skip 0x30
LABEL(probe_target_text)
    .ascii "probe text target"
.Llocal_text_target:
    .byte 0

    .section .data.probe_targets, "aw"
    .balign 64
    .skip 0x50
LABEL(probe_target_data)
    .ascii "probe data target"
    .byte 0

// ---- Text segment: read-only data ----
    .section .rodata.probe_text_sites, "a"
    .balign 8
// The first 64-bit site: the checker takes the relocation delta from it.
site_abs64_text:
    .quad probe_target_data
    SITE_KERNEL "abs64-text", PROBE_SITE_ADD64, site_abs64_text, probe_target_data

site_abs32s_text:
    .reloc ., R_X86_64_32S, probe_target_data + 0x8
    .long 0
    SITE_KERNEL "abs32s-text", PROBE_SITE_ADD32S, site_abs32s_text, probe_target_data, 0x8

site_inverse_text:
    .long probe_absolute_low - .
    SITE_VALUE "inverse-text", PROBE_SITE_SUB32, site_inverse_text, PROBE_ABSOLUTE_LOW

    .balign 8
site_abs64_absolute:
    .quad probe_absolute_low
    SITE_VALUE "abs64-absolute", PROBE_SITE_KEEP64, site_abs64_absolute, PROBE_ABSOLUTE_LOW

site_abs32s_absolute:
    .reloc ., R_X86_64_32S, probe_absolute_high
    .long 0
    SITE_VALUE "abs32s-absolute", PROBE_SITE_KEEP32, site_abs32s_absolute, PROBE_ABSOLUTE_HIGH

// ---- Text segment: code ----
    .text
// Each routine only loads its field; the checker reads the field (its last 4 or 8
// bytes) from the instruction, and calls the routines to see the values work as code.
FUNCTION(probe_code_abs64)
    movabsq $probe_target_data + 0x10, %rax
site_abs64_code_end:
    ret
END_FUNCTION(probe_code_abs64)
    SITE_KERNEL "abs64-code", PROBE_SITE_ADD64, site_abs64_code_end-8, probe_target_data, 0x10

FUNCTION(probe_code_abs32s)
    movq $probe_target_text, %rax
site_abs32s_code_end:
    ret
END_FUNCTION(probe_code_abs32s)
    SITE_KERNEL "abs32s-code", PROBE_SITE_ADD32S, site_abs32s_code_end-4, probe_target_text
    SITE_KERNEL "abs32s-call", PROBE_SITE_CALL32S, probe_code_abs32s, probe_target_text

FUNCTION(probe_code_inverse)
    leaq probe_absolute_high(%rip), %rax
site_inverse_code_end:
    ret
END_FUNCTION(probe_code_inverse)
    // RIP points past the field, hence the -4 in the field's link-time value.
    SITE_VALUE "inverse-code", PROBE_SITE_SUB32, site_inverse_code_end-4, PROBE_ABSOLUTE_HIGH, -4

// ---- Data segment ----
    .data
    .balign 8
site_abs64_data:
    .quad probe_target_text + 0x20
    SITE_KERNEL "abs64-data", PROBE_SITE_ADD64, site_abs64_data, probe_target_text, 0x20

    .byte 0x5a
site_abs64_unaligned:
    .quad probe_target_data
    SITE_KERNEL "abs64-unaligned", PROBE_SITE_ADD64, site_abs64_unaligned, probe_target_data

// A local label: the assembler records it as its section plus an offset.
    .balign 8
site_abs64_local:
    .quad .Llocal_text_target
    SITE_KERNEL "abs64-local", PROBE_SITE_ADD64, site_abs64_local, .Llocal_text_target

// One past the end of the zero-initialised data, the end of the kernel's memory image.
site_abs64_bss_end:
    .quad probe_bss_end
    SITE_KERNEL "abs64-bss-end", PROBE_SITE_ADD64, site_abs64_bss_end, probe_bss_end

    .balign 4
site_abs32s_data:
    .reloc ., R_X86_64_32S, probe_target_text
    .long 0
    SITE_KERNEL "abs32s-data", PROBE_SITE_ADD32S, site_abs32s_data, probe_target_text

    .byte 0xa5
site_abs32s_unaligned:
    .reloc ., R_X86_64_32S, probe_target_data + 0x3
    .long 0
    SITE_KERNEL "abs32s-unaligned", PROBE_SITE_ADD32S, site_abs32s_unaligned, probe_target_data, 0x3

    .balign 4
site_inverse_data:
    .long probe_absolute_high - .
    SITE_VALUE "inverse-data", PROBE_SITE_SUB32, site_inverse_data, PROBE_ABSOLUTE_HIGH

    .byte 0x3c, 0xc3, 0x5a
site_inverse_unaligned:
    .long probe_absolute_low + 0x20 - .
    SITE_VALUE "inverse-unaligned", PROBE_SITE_SUB32, site_inverse_unaligned, PROBE_ABSOLUTE_LOW, 0x20

// From one kernel place to another: the distance is the same wherever the kernel runs.
    .balign 4
site_pcrel_internal:
    .long probe_target_text - .
    SITE_KERNEL "pcrel-internal", PROBE_SITE_KEEP_PCREL32, site_pcrel_internal, probe_target_text

// Fields the compiler made (sites_cxx.cpp).
    SITE_KERNEL "cxx-pointer", PROBE_SITE_ADD64, probe_cxx_pointer, probe_target_data, 0x8
    SITE_KERNEL "cxx-32s", PROBE_SITE_CALL32S, probe_cxx_address, probe_target_text, 0x4

    .section .note.GNU-stack, "", @progbits
