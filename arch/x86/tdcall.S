#include "arch/asm.h"
#include "arch/tdcall.h"

// Assemblers before TDX do not know the mnemonic.
#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc

// The first six registers of the block, in and out; RSI holds the block.
.macro load_six
    movq TDX_CALL_ARGS_RCX(%rsi), %rcx
    movq TDX_CALL_ARGS_RDX(%rsi), %rdx
    movq TDX_CALL_ARGS_R8(%rsi), %r8
    movq TDX_CALL_ARGS_R9(%rsi), %r9
    movq TDX_CALL_ARGS_R10(%rsi), %r10
    movq TDX_CALL_ARGS_R11(%rsi), %r11
.endm

.macro store_six
    movq %rcx, TDX_CALL_ARGS_RCX(%rsi)
    movq %rdx, TDX_CALL_ARGS_RDX(%rsi)
    movq %r8, TDX_CALL_ARGS_R8(%rsi)
    movq %r9, TDX_CALL_ARGS_R9(%rsi)
    movq %r10, TDX_CALL_ARGS_R10(%rsi)
    movq %r11, TDX_CALL_ARGS_R11(%rsi)
.endm

// What the module returned must not linger where later code could leak it.
.macro clear_six
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
.endm

    .text

// uint64_t tdcall_six_regs(uint64_t leaf /* RDI */, tdx_call_args *args /* RSI */)
FUNCTION(tdcall_six_regs)
    movq %rdi, %rax
    load_six
    TDCALL
    clear_six
    ret
END_FUNCTION(tdcall_six_regs)

FUNCTION(tdcall_six_regs_writeback)
    movq %rdi, %rax
    load_six
    TDCALL
    store_six
    clear_six
    ret
END_FUNCTION(tdcall_six_regs_writeback)

// Leaf 0 hands RBX, RSI, RDI and R12-R15 to the host, which may change them: the callee-
// saved ones are kept on the stack, and the block's address with them.
FUNCTION(tdcall_all_regs)
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rsi
    movq %rdi, %rax
    load_six
    movq TDX_CALL_ARGS_R12(%rsi), %r12
    movq TDX_CALL_ARGS_R13(%rsi), %r13
    movq TDX_CALL_ARGS_R14(%rsi), %r14
    movq TDX_CALL_ARGS_R15(%rsi), %r15
    movq TDX_CALL_ARGS_RBX(%rsi), %rbx
    movq TDX_CALL_ARGS_RDI(%rsi), %rdi
    movq TDX_CALL_ARGS_RSI(%rsi), %rsi
    TDCALL
    // The returned RSI takes the block address's place on the stack.
    xchgq %rsi, (%rsp)
    store_six
    movq %r12, TDX_CALL_ARGS_R12(%rsi)
    movq %r13, TDX_CALL_ARGS_R13(%rsi)
    movq %r14, TDX_CALL_ARGS_R14(%rsi)
    movq %r15, TDX_CALL_ARGS_R15(%rsi)
    movq %rbx, TDX_CALL_ARGS_RBX(%rsi)
    movq %rdi, TDX_CALL_ARGS_RDI(%rsi)
    popq %rcx
    movq %rcx, TDX_CALL_ARGS_RSI(%rsi)
    clear_six
    xorl %edi, %edi
    // RBX and R12-R15 get the caller's values back.
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    ret
END_FUNCTION(tdcall_all_regs)
