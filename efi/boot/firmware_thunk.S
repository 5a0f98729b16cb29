// The call into 32-bit firmware: from long mode down to the firmware's own 32-bit
// environment (its GDT, IDT and segments, paging off) for one call, and back. The page
// tables in CR3 are only flushed, never changed, so they must survive the firmware
// running with paging off.
#include "arch/asm.h"
#include "arch/processor.h"
#include "efi/boot/mixed_mode.h"
#include "unpack/head.h"

    .text
    .balign 16
// System V: RDI the routine's 32-bit address, RSI RDX RCX R8 R9 and three stack slots the
// arguments a1..a8, of which the low halves go as eight u32. Returns EAX zero-extended.
// The stack and every address passed must lie below 4 GiB.
FUNCTION(call_32bit_firmware)
    .code64
    pushq %rbp
    pushq %rbx
    movw %ds, %ax
    pushq %rax
    movw %es, %ax
    pushq %rax
    movw %ss, %ax
    pushq %rax

    // a6..a8 above the return address and the five slots just pushed.
    movq 0x30(%rsp), %r10
    movq 0x38(%rsp), %r11
    movq 0x40(%rsp), %rax
    subq $THUNK_AREA_SIZE, %rsp
    movl %esi, 0x00(%rsp)
    movl %edx, 0x04(%rsp)
    movl %ecx, 0x08(%rsp)
    movl %r8d, 0x0c(%rsp)
    movl %r9d, 0x10(%rsp)
    movl %r10d, 0x14(%rsp)
    movl %r11d, 0x18(%rsp)
    movl %eax, 0x1c(%rsp)

    sgdt THUNK_OWN_GDTR(%rsp)
    sidt THUNK_OWN_IDTR(%rsp)
    leaq THUNK_OWN_GDTR(%rsp), %rbx
    leaq 3f(%rip), %rbp

    lidt (mixed_mode_saved_state + MIXED_FW_IDTR)(%rip)
    lgdt (mixed_mode_saved_state + MIXED_FW_GDTR)(%rip)
    movzwl (mixed_mode_saved_state + MIXED_FW_DS)(%rip), %edx
    movzwl (mixed_mode_saved_state + MIXED_FW_CS)(%rip), %eax
    pushq %rax
    leaq 2f(%rip), %rax
    pushq %rax
    lretq

    .code32
    // Compatibility mode on the firmware's code segment.
2:  movl %edx, %ds
    movl %edx, %es
    movl %edx, %fs
    movl %edx, %gs
    movl %edx, %ss
    movl %cr3, %eax
    movl %eax, %cr3
    // Paging off leaves long mode; LME off keeps it left.
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr

    // The eight u32 lie just above the return address; EBX, EBP and ESP survive.
    call *%edi
    movl %eax, %edi
    cli

    lidt (THUNK_OWN_IDTR - THUNK_OWN_GDTR)(%ebx)
    lgdt (%ebx)
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl %cr3, %eax
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    // Paging on with LME set activates long mode again; the far return enters 64-bit code.
    pushl $IMAGE_GDT_CODE64
    pushl %ebp
    movl %cr0, %eax
    btsl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    lretl

    .code64
3:  addq $THUNK_AREA_SIZE, %rsp
    movl %edi, %eax                     // the firmware's EAX, upper half zero
    popq %rcx
    movw %cx, %ss
    popq %rcx
    movw %cx, %es
    popq %rcx
    movw %cx, %ds
    xorl %ecx, %ecx
    movw %cx, %fs
    movw %cx, %gs
    popq %rbx
    popq %rbp
    ret
END_FUNCTION(call_32bit_firmware)
