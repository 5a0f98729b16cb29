// Entry of the probe kernel. It is entered in long mode on an identity map at its
// physical place, with RSI pointing to the boot parameter block and an unknown stack, so
// everything here addresses memory RIP-relative and takes its own stack first.
#include "arch/asm.h"
#include "layout.h"


    .section .text.probe_head, "ax"
    .code64

// The kernel's first byte. A starter that jumps to the kernel's start instead of its
// entry lands here; the report then shows the wrong entry address and fails.
FUNCTION(probe_wrong_entry)
    movl $1, %ebx
    jmp probe_common_entry
END_FUNCTION(probe_wrong_entry)

    .org PROBE_ENTRY_OFFSET, 0xcc
FUNCTION(probe_entry)
    // MOV, LEA and JMP leave RFLAGS alone: the flags are saved as the starter left them.
    movl $0, %ebx
probe_common_entry:
    leaq probe_stack_top(%rip), %rsp
    pushfq
    popq %r12
    movq %rsi, %r13

    // The zero-initialised data lies beyond the segment's file size and holds whatever
    // the unpacker left there; the stack is part of it, and nothing is on it yet.
    cld
    leaq probe_bss_start(%rip), %rdi
    leaq probe_bss_end(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb

    leaq probe_stack_top(%rip), %rsp
    xorl %ebp, %ebp
    movq %r13, %rdi
    movq %r12, %rsi
    movl %ebx, %edx
    call probe_main
1:  cli
    hlt
    jmp 1b
END_FUNCTION(probe_entry)

    .section .bss.probe_stack, "aw", @nobits
    .balign 16
probe_stack:
    .skip PROBE_STACK_SIZE
probe_stack_top:

    .section .note.GNU-stack, "", @progbits
