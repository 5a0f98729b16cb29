// Entries that firmware or a loader may call before the code behind them exists. Each
// fails safely at the place the real one will take; the real entry replaces its
// placeholder here.
#include "image/image_layout.h"

.macro ENTRY_SYMBOL name
    .globl \name
    .hidden \name
    .type \name, @function
\name:
.endm

.macro END_SYMBOL name
    .size \name, . - \name
.endm

    .text

// The PE entry (ms_abi): hand EFI_UNSUPPORTED back to the firmware.
    .balign 16
ENTRY_SYMBOL pe_image_entry
    movabsq $0x8000000000000003, %rax
    ret
END_SYMBOL pe_image_entry

// The 64-bit continuation of the 32-bit entry on 32-bit firmware.
    .balign 16
ENTRY_SYMBOL mixed_mode_entry_64
    cli
1:  hlt
    jmp 1b
END_SYMBOL mixed_mode_entry_64

// The .compat entry that 32-bit firmware calls.
    .code32
    .balign 16
ENTRY_SYMBOL pe32_compat_entry
    cli
1:  hlt
    jmp 1b
END_SYMBOL pe32_compat_entry

// The EFI handover entries: 32-bit at handover_offset, 64-bit HANDOVER64_DISTANCE further.
    .balign 16
ENTRY_SYMBOL handover32_entry
    cli
1:  hlt
    jmp 1b
    .skip HANDOVER64_DISTANCE - (. - handover32_entry), 0xcc
END_SYMBOL handover32_entry
    .code64
ENTRY_SYMBOL handover64_entry
    cli
1:  hlt
    jmp 1b
END_SYMBOL handover64_entry
