// The 32-bit helpers of head_entry32 for confidential guests. Position-independent,
// callable with paging off; register arguments and results. Each keeps EBX, ESI, EDI and
// EBP, in which head_entry32 holds the block, its base, the tables and the entry mask.
//
// On a machine without SEV these are what the entry sees: no #VC can arise, there is no
// encryption bit and nothing to verify.

#include "arch/asm.h"

    .text
    .code32

// Loads the interrupt table of the 32-bit entry. Without a #VC gate to install, a table
// of limit 0 makes any exception a clean shutdown rather than a jump through whatever
// table the starter left.
FUNCTION(load_idt_32)
    pushl $0
    pushl $0
    lidt (%esp)
    addl $8, %esp
    ret
END_FUNCTION(load_idt_32)

// EAX = position of the memory-encryption bit, 0 when memory is not encrypted. Keeps EBX.
FUNCTION(encryption_bit_position_32)
    xorl %eax, %eax
    ret
END_FUNCTION(encryption_bit_position_32)

// Returns when the tables loaded in CR3 carry the right encryption bit; halts otherwise.
FUNCTION(verify_encryption_bit_32)
    ret
END_FUNCTION(verify_encryption_bit_32)
