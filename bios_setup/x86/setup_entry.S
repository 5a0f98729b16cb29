// The real-mode entry: the setup header's jump lands here with DS = the setup segment,
// CS that segment or another base for the same memory, and the loader's stack.

#include "arch/asm.h"
#include "bios_setup/layout.h"
#include "image/image_layout.h"
#include "image/setup_header.h"

#define HEADER_LOADFLAGS 0x211
#define HEADER_HEAP_END_PTR 0x224

    .code16
    .section .text.setup_entry, "ax"
FUNCTION(setup_entry)
    movw %ds, %ax
    movw %ax, %es
    cld

    // The stack top: the loader's SP when its stack is in our segment already; otherwise
    // room above the heap's end, read from the header in place.
    movw %ss, %dx
    cmpw %ax, %dx
    movw %sp, %dx
    je 2f
    movw $SETUP_END, %dx
    testb $LOADFLAG_HEAP_OK, HEADER_LOADFLAGS
    jz 1f
    movw HEADER_HEAP_END_PTR, %dx
1:  addw $SETUP_STACK_SIZE, %dx
    jnc 2f
    xorw %dx, %dx
2:  andw $~3, %dx
    jnz 3f
    movw $0xfffc, %dx
3:  movw %ax, %ss
    movzwl %dx, %esp
    sti

    // From here CS = DS: every offset of the setup is an offset from CS too.
    pushw %ds
    pushw $4f
    lretw
4:
    cmpl $SETUP_END_MARKER, setup_end_marker
    jne no_signature

    // The zeroed area, four bytes at a time.
    movw $_setup_edata, %di
    movw $SETUP_END, %cx
    subw %di, %cx
    shrw $2, %cx
    xorl %eax, %eax
    rep stosl

    xorl %ebp, %ebp
    calll setup_main_flow
    jmp 5f

no_signature:
    xorl %ebp, %ebp
    calll setup_no_signature
5:  hlt
    jmp 5b
END_FUNCTION(setup_entry)
