// The EFI handover entries at handover_offset: the 32-bit one (for 32-bit firmware, not
// built yet, so it halts) and, HANDOVER64_DISTANCE further, the 64-bit one.
#include "arch/asm.h"
#include "image/image_layout.h"

    .text
    .code32
    .balign 16
FUNCTION(handover32_entry)
    cli
1:  hlt
    jmp 1b
    .skip HANDOVER64_DISTANCE - (. - handover32_entry), 0xcc
END_FUNCTION(handover32_entry)
    .code64

// Called in long mode on the loader's stack: RDI image handle, RSI system table, RDX the
// loader's block.
FUNCTION(handover64_entry)
    jmp handover64_body
END_FUNCTION(handover64_entry)

// A loader need not have cleared the zero-initialised data; nothing has read it yet.
FUNCTION(handover64_body)
    cld
    movq %rdi, %r8
    leaq image_stack(%rip), %rdi
    leaq _ebss(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb
    movq %r8, %rdi
    // The loader's stack, aligned as a call would leave it.
    andq $~15, %rsp
    call efi_stub_entry
1:  hlt
    jmp 1b
END_FUNCTION(handover64_body)

// Enters the kernel: RDI its entry, RSI the block. Nothing else is set up.
FUNCTION(efi_enter_kernel)
    jmp *%rdi
END_FUNCTION(efi_enter_kernel)
