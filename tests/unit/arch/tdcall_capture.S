#include "arch/asm.h"

// uint64_t tdcall_capture(entry /* RDI */, leaf /* RSI */, args /* RDX */, out /* RCX */):
// calls entry(leaf, args) with known values in the callee-saved registers and stores
// what every general register holds on its return into out[0..15], in the order RAX,
// RBX, RCX, RDX, RSI, RDI, RBP, R8-R15.
    .text
FUNCTION(tdcall_capture)
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rcx
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movabsq $0xb0b0b0b0b0b0b0b0, %rbx
    movabsq $0xbebebebebebebebe, %rbp
    movabsq $0xc1c1c1c1c1c1c1c1, %r12
    movabsq $0xc2c2c2c2c2c2c2c2, %r13
    movabsq $0xc3c3c3c3c3c3c3c3, %r14
    movabsq $0xc4c4c4c4c4c4c4c4, %r15
    // Aligned for the call: seven pushes and the return address.
    callq *%rax
    xchgq %rax, (%rsp)
    movq %rbx, 8(%rax)
    movq %rcx, 16(%rax)
    movq %rdx, 24(%rax)
    movq %rsi, 32(%rax)
    movq %rdi, 40(%rax)
    movq %rbp, 48(%rax)
    movq %r8, 56(%rax)
    movq %r9, 64(%rax)
    movq %r10, 72(%rax)
    movq %r11, 80(%rax)
    movq %r12, 88(%rax)
    movq %r13, 96(%rax)
    movq %r14, 104(%rax)
    movq %r15, 112(%rax)
    popq %rcx
    movq %rcx, (%rax)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
END_FUNCTION(tdcall_capture)
