// The call into 32-bit firmware. The 32-bit entries that make it reachable are not built
// yet: until they are, firmware_is_64bit stays 1 and nothing calls this.
#include "arch/asm.h"

    .text
    .balign 16
FUNCTION(call_32bit_firmware)
    cli
1:  hlt
    jmp 1b
END_FUNCTION(call_32bit_firmware)
