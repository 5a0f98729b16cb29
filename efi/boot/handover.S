// The EFI handover entries at handover_offset: the 32-bit one, for 32-bit firmware, and
// HANDOVER64_DISTANCE further the 64-bit one.
#include "arch/asm.h"
#include "efi/boot/mixed_mode.h"
#include "image/image_layout.h"

    .text
    .code32
    .balign 16
// Called by a loader in 32-bit protected mode: return address at [ESP], image handle at
// [ESP+4], system table at [ESP+8], the loader's block at [ESP+12]. Never returns.
FUNCTION(handover32_entry)
    call 1f
1:  popl %ebx
    // A loader need not have cleared the zero-initialised data; nothing has read it yet.
    // Whole words: the few bytes past _ebss lie in the page-table area, cleared later.
    cld
    leal (image_stack - 1b)(%ebx), %edi
    leal (_ebss - 1b)(%ebx), %ecx
    subl %edi, %ecx
    addl $3, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl
    popl %eax                           // the return address: this road never returns
    popl %ecx
    popl %edx
    popl %eax
    movl %eax, (mixed_mode_saved_state + MIXED_SAVED_BOOT_PARAMS - 1b)(%ebx)
    jmp mixed_mode_entry_32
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
    call handover_stub_entry
1:  hlt
    jmp 1b
END_FUNCTION(handover64_body)

// Enters the kernel: RDI its entry, RSI the block. Nothing else is set up.
FUNCTION(efi_enter_kernel)
    jmp *%rdi
END_FUNCTION(efi_enter_kernel)
