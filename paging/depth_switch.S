// The paging-depth switch: a position-independent block, copied below 1 MiB and called
// there as depth_switch(new_top_table). CR4.LA57 can change only with paging off, so it
// drops from long mode to 32-bit protected mode, loads CR3, toggles LA57 and turns paging
// back on. Its only absolute field, the far jump's target, is patched by whoever copies it:
// the copy's own address added to the u32 at trampoline_patch_offset.

#include "arch/asm.h"
#include "arch/processor.h"
#include "paging/paging_depth.h"

    .section .rodata, "a"
    .balign 16
OBJECT(depth_switch_trampoline)
    .code64
    // The callee-saved registers of the 64-bit calling convention.
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx
    // The stack may lie above 4 GiB: its upper half rides through the 32-bit code in RBX.
    movq %rsp, %rbx
    shrq $32, %rbx
    pushq $DEPTH_SWITCH_CODE32
    leaq depth_switch_code32(%rip), %rax
    pushq %rax
    lretq
depth_switch_return64:
    shlq $32, %rbx
    orq %rbx, %rsp
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    ret

    .code32
depth_switch_code32:
    // Paging off: this also leaves long mode. Nothing here touches the stack.
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl %edi, %cr3
    // EFER.LME, so that paging on re-enters long mode; written only when it was clear.
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    .byte 0x72, 2                       // jc over the wrmsr: a fixed encoding keeps the offsets constant
    wrmsr
    movl %cr4, %eax
    btcl $CR4_LA57_BIT, %eax
    movl %eax, %cr4
    // Paging on: long mode again, still in 32-bit compatibility code.
    movl %cr0, %eax
    btsl $CR0_PG_BIT, %eax
    movl %eax, %cr0
depth_switch_far_jump:
    .byte 0xea
    .long depth_switch_return64 - depth_switch_trampoline  // + the copy's address
    .word DEPTH_SWITCH_CODE64
depth_switch_code_end:
    .code64
LABEL(trampoline_patch_offset)
    .word depth_switch_far_jump + 1 - depth_switch_trampoline
    .fill DEPTH_SWITCH_BLOCK_SIZE - (. - depth_switch_trampoline), 1, 0
END_OBJECT(depth_switch_trampoline)

    .if depth_switch_return64 - depth_switch_trampoline != DEPTH_SWITCH_RETURN_OFFSET
    .error "the 64-bit return path must lie at offset 0x1d"
    .endif
    .if depth_switch_code32 - depth_switch_trampoline != DEPTH_SWITCH_CODE32_OFFSET
    .error "the 32-bit code must lie at offset 0x2f"
    .endif
    .if depth_switch_far_jump + 1 - depth_switch_trampoline != DEPTH_SWITCH_PATCH_OFFSET
    .error "the far jump's target must lie at offset 0x60"
    .endif
    .if depth_switch_code_end - depth_switch_trampoline != DEPTH_SWITCH_CODE_SIZE
    .error "the code must end at offset 0x66, before trampoline_patch_offset"
    .endif
    .if . - depth_switch_trampoline != DEPTH_SWITCH_BLOCK_SIZE
    .error "the block is 0xa0 bytes"
    .endif
