// The entry stubs behind the image's interrupt gates. Each builds an exception_frame on
// the stack in use (no interrupt stack table, so exceptions nest), calls its handler with
// the frame and the error code, and returns into the interrupted code with whatever the
// handler left in the frame.

#include "arch/asm.h"
#include "paging/interrupts.h"

    .text
    .code64

// The registers of the exception_frame below RDI, in the frame's order.
.macro PUSH_FRAME_REGISTERS_BELOW_RDI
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
.endm

.macro EXCEPTION_STUB name, handler, push_error_code
FUNCTION(\name)
    .if \push_error_code
    pushq $0                            // the processor pushes no error code for this vector
    .endif
    pushq %rdi
    PUSH_FRAME_REGISTERS_BELOW_RDI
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

// Before the move: an NMI returns at once (nothing to count into, see interrupts.h). In
// the head, which the move never overwrites, so the gate stays good while the image
// copies itself over its old place.
    .section .head.text.nmi, "ax"
FUNCTION(nmi_early_entry)
    iretq
END_FUNCTION(nmi_early_entry)
    .text

// The vectors no handler expects, one stub each at a fixed distance, so that code can
// fill the gates from the first stub's run-time address. Each pushes 0 where the
// processor pushes no error code, saves rdi where the frame keeps it and carries the
// vector in edi to the common part, which completes the exception_frame. The report
// never returns; whatever the frame holds, nothing is restored.
.macro UNEXPECTED_STUB vector, has_error_code
    .org unexpected_exception_stubs + \vector * UNEXPECTED_EXCEPTION_STUB_SIZE, 0xcc
    .if !\has_error_code
    pushq $0
    .endif
    pushq %rdi
    movl $\vector, %edi
    jmp unexpected_exception_common
.endm

    .balign 16
FUNCTION(unexpected_exception_stubs)
    // Error codes: #DF 8, #TS 10, #NP 11, #SS 12, #GP 13, #PF 14, #AC 17, #CP 21, #VC 29, #SX 30.
    UNEXPECTED_STUB 0, 0
    UNEXPECTED_STUB 1, 0
    UNEXPECTED_STUB 2, 0
    UNEXPECTED_STUB 3, 0
    UNEXPECTED_STUB 4, 0
    UNEXPECTED_STUB 5, 0
    UNEXPECTED_STUB 6, 0
    UNEXPECTED_STUB 7, 0
    UNEXPECTED_STUB 8, 1
    UNEXPECTED_STUB 9, 0
    UNEXPECTED_STUB 10, 1
    UNEXPECTED_STUB 11, 1
    UNEXPECTED_STUB 12, 1
    UNEXPECTED_STUB 13, 1
    UNEXPECTED_STUB 14, 1
    UNEXPECTED_STUB 15, 0
    UNEXPECTED_STUB 16, 0
    UNEXPECTED_STUB 17, 1
    UNEXPECTED_STUB 18, 0
    UNEXPECTED_STUB 19, 0
    UNEXPECTED_STUB 20, 0
    UNEXPECTED_STUB 21, 1
    UNEXPECTED_STUB 22, 0
    UNEXPECTED_STUB 23, 0
    UNEXPECTED_STUB 24, 0
    UNEXPECTED_STUB 25, 0
    UNEXPECTED_STUB 26, 0
    UNEXPECTED_STUB 27, 0
    UNEXPECTED_STUB 28, 0
    UNEXPECTED_STUB 29, 1
    UNEXPECTED_STUB 30, 1
    UNEXPECTED_STUB 31, 0
    .org unexpected_exception_stubs + IDT_GATES * UNEXPECTED_EXCEPTION_STUB_SIZE, 0xcc
END_FUNCTION(unexpected_exception_stubs)

unexpected_exception_common:
    PUSH_FRAME_REGISTERS_BELOW_RDI
    movl %edi, %edx
    movq %rsp, %rdi
    movq EXCEPTION_FRAME_ERROR_CODE(%rsp), %rsi
    andq $~15, %rsp
    xorl %ebp, %ebp
    cld
    call on_unexpected_exception
1:  hlt
    jmp 1b

    .if EXCEPTION_FRAME_SIZE != 21 * 8
    .error "exception_frame is 15 registers, the error code and the processor's 5 words"
    .endif
