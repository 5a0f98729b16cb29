// The one BIOS call of the setup (C++ declaration in bios_setup/bios_call.h):
//   void bios_call(uint8_t interrupt_number, const bios_reg_image *in, bios_reg_image *out)
// 16-bit code with 32-bit operands; arguments in AL, EDX and ECX (-mregparm=3), 32-bit
// return address.

#include "arch/asm.h"
#include "bios_setup/bios_call.h"

#define SAVED_ECX 24  // the output pointer's place in the PUSHAL frame

    .code16
    .text
FUNCTION(bios_call)
    // The INT's operand is patched in place; the short jump makes the processor fetch
    // the changed instruction.
    cmpb %al, int_operand
    je 1f
    movb %al, int_operand
    jmp 1f
1:
    pushfl
    pushw %fs
    pushw %gs
    pushal

    // The input image onto the stack, then into the registers in its field order.
    subl $BIOS_REG_IMAGE_SIZE, %esp
    movl %edx, %esi
    movzwl %sp, %edi
    movl $(BIOS_REG_IMAGE_SIZE / 4), %ecx
    rep movsl
    popal
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popfl

    .byte 0xcd                  // INT
int_operand:
    .byte 0

    // Some BIOSes leave garbage in ESP's upper half; our stack lies in one segment.
    movzwl %sp, %esp
    // The output image, in the same field order.
    pushfl
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal
    cld
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movl (BIOS_REG_IMAGE_SIZE + SAVED_ECX)(%esp), %edi
    testl %edi, %edi
    jz 2f
    movzwl %sp, %esi
    movl $(BIOS_REG_IMAGE_SIZE / 4), %ecx
    rep movsl
2:
    addl $BIOS_REG_IMAGE_SIZE, %esp
    popal
    popw %gs
    popw %fs
    popfl
    retl
END_FUNCTION(bios_call)
