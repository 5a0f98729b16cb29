// The head's stack: the first 16 KiB of the zero-initialised data (the linker script
// asserts the place). The head copies the image only up to here, so the stack of the
// copy-to-be can be used before the move.
#include "image/image_layout.h"

    .section .bss.image_stack, "aw", @nobits
    .balign 64
    .globl image_stack
    .hidden image_stack
    .type image_stack, @object
image_stack:
    .skip IMAGE_STACK_SIZE
    .size image_stack, IMAGE_STACK_SIZE
    .globl image_stack_end
    .hidden image_stack_end
image_stack_end:
