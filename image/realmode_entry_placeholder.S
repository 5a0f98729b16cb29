// The 16-bit entry that the setup header's jump reaches, until the real-mode setup exists:
// a BIOS loader that starts the image stops here.
#include "arch/asm.h"

    .code16
    .section .text.setup_entry, "ax"
FUNCTION(setup_entry)
    cli
1:  hlt
    jmp 1b
END_FUNCTION(setup_entry)
