// The jump into 32-bit protected mode (C++ declaration in bios_setup/pm_switch.h):
//   void pm_far_jump(uint32_t entry, uint32_t zero_page_linear)
// Arguments in EAX and EDX (-mregparm=3).
// The GDT and the empty IDT are loaded and interrupts are off when this runs.

#include "arch/asm.h"
#include "bios_setup/layout.h"

    .code16
    .text
FUNCTION(pm_far_jump)
    movl %edx, %esi
    xorl %ebx, %ebx
    movw %cs, %bx
    shll $4, %ebx
    // The far jump's offset is linked as an offset in the setup segment; make it linear.
    // The short jump makes the processor fetch the changed instruction.
    addl %ebx, pm32_offset
    jmp 1f
1:
    movw $PM_SWITCH_DATA, %cx
    movw $PM_SWITCH_TSS, %di
    movl %cr0, %edx
    orb $1, %dl                 // PE
    movl %edx, %cr0
    .byte 0x66, 0xea            // ljmpl $PM_SWITCH_CODE, $pm32_entry
pm32_offset:
    .long pm32_entry
    .word PM_SWITCH_CODE
END_FUNCTION(pm_far_jump)

    .code32
FUNCTION(pm32_entry)
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    // Still the setup's stack, now addressed linearly.
    addl %ebx, %esp
    ltr %di
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    lldt %cx
    jmpl *%eax
END_FUNCTION(pm32_entry)
