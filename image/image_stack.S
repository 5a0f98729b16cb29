// The head's stack: the first 16 KiB of the zero-initialised data (the linker script
// asserts the place). The head copies the image only up to here, so the stack of the
// copy-to-be can be used before the move.
#include "arch/asm.h"
#include "image/image_layout.h"

    .section .bss.image_stack, "aw", @nobits
    .balign 64
OBJECT(image_stack)
    .skip IMAGE_STACK_SIZE
END_OBJECT(image_stack)
LABEL(image_stack_end)
