#pragma once
// Assembler macros that add an entry to the relocation-site table (layout: struct
// probe_site_entry in sites.h). Only for .S files.
#include "layout.h"

// Assembler text, not C: the formatter leaves it alone.
// clang-format off

// SITE_KERNEL: the field's value derives from a kernel place (target + addend).
.macro SITE_KERNEL name, kind, field, target, addend=0
    .pushsection .rodata.probe_site_names, "a"
.Lname\@: .asciz "\name"
    .popsection
    .pushsection .probe_sites, "a"
    .balign 8
    .long .Lname\@ - .
    .long (\field) - .
    .long (\target) - .
    .byte \kind, 0, 0, 0
    .quad \addend
    .popsection
.endm

// SITE_VALUE: the field's value derives from a constant (an absolute symbol's value)
// plus the addend.
.macro SITE_VALUE name, kind, field, value, addend=0
    .pushsection .rodata.probe_site_names, "a"
.Lname\@: .asciz "\name"
    .popsection
    .pushsection .probe_sites, "a"
    .balign 8
    .long .Lname\@ - .
    .long (\field) - .
    .long 0
    .byte \kind, 0, 0, 0
    .quad (\value) + (\addend)
    .popsection
.endm
