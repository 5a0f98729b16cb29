// The entry stubs behind the image's interrupt gates. Each builds an exception_frame on
// the stack in use (no interrupt stack table, so exceptions nest), calls its handler with
// the frame and the error code, and returns into the interrupted code with whatever the
// handler left in the frame.

#include "arch/asm.h"
#include "paging/interrupts.h"

    .text
    .code64

.macro EXCEPTION_STUB name, handler, push_error_code
FUNCTION(\name)
    .if \push_error_code
    pushq $0                            // the processor pushes no error code for this vector
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi
    movq EXCEPTION_FRAME_ERROR_CODE(%rsp), %rsi
    // The interrupted code's stack may be aligned any way; RBX, callee-saved, keeps the
    // frame's address across the call. RFLAGS (DF with it) comes back with IRETQ.
    movq %rsp, %rbx
    andq $~15, %rsp
    xorl %ebp, %ebp
    cld
    call \handler
    movq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp                       // the error code
    iretq
END_FUNCTION(\name)
.endm

EXCEPTION_STUB page_fault_entry, on_page_fault, 0
EXCEPTION_STUB nmi_entry, on_nmi, 1
EXCEPTION_STUB vc_exception_early_entry, on_vc_exception_early, 0
EXCEPTION_STUB vc_exception_entry, on_vc_exception, 0

    .if EXCEPTION_FRAME_SIZE != 21 * 8
    .error "exception_frame is 15 registers, the error code and the processor's 5 words"
    .endif
