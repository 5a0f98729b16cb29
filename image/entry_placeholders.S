// Entries that firmware or a loader may call before the code behind them exists. Each
// fails safely at the place the real one will take; the real entry replaces its
// placeholder here.
#include "arch/asm.h"
#include "image/image_layout.h"

    .text

// The PE entry (ms_abi): hand EFI_UNSUPPORTED back to the firmware.
    .balign 16
FUNCTION(pe_image_entry)
    movabsq $0x8000000000000003, %rax
    ret
END_FUNCTION(pe_image_entry)

// The 64-bit continuation of the 32-bit entry on 32-bit firmware.
    .balign 16
FUNCTION(mixed_mode_entry_64)
    cli
1:  hlt
    jmp 1b
END_FUNCTION(mixed_mode_entry_64)

// The .compat entry that 32-bit firmware calls.
    .code32
    .balign 16
FUNCTION(pe32_compat_entry)
    cli
1:  hlt
    jmp 1b
END_FUNCTION(pe32_compat_entry)

// The EFI handover entries: 32-bit at handover_offset, 64-bit HANDOVER64_DISTANCE further.
    .balign 16
FUNCTION(handover32_entry)
    cli
1:  hlt
    jmp 1b
    .skip HANDOVER64_DISTANCE - (. - handover32_entry), 0xcc
END_FUNCTION(handover32_entry)
    .code64
FUNCTION(handover64_entry)
    cli
1:  hlt
    jmp 1b
END_FUNCTION(handover64_entry)
