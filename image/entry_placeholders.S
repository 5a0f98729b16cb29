// Entries that firmware or a loader may call before the code behind them exists. Each
// fails safely at the place the real one will take; the real entry replaces its
// placeholder here.
#include "arch/asm.h"
#include "image/image_layout.h"

    .text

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
