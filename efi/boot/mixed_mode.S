// The entries of 32-bit firmware: the .compat entry the firmware calls as the image's
// entry point, the common 32-bit part both it and handover32_entry go through, and the
// 64-bit continuation head_entry32 far-returns into when firmware_is_64bit is 0.
#include "arch/asm.h"
#include "arch/processor.h"
#include "efi/boot/mixed_mode.h"
#include "runtime/boot_params.h"

    .text
    .code32

// IA-32 UEFI application entry: image handle at [ESP+4], system table at [ESP+8]. Returns
// only when the processor cannot run the kernel, with nothing else changed.
    .balign 16
FUNCTION(pe32_compat_entry)
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %edi
    call cpu_check
    testl %eax, %eax
    jz 1f
    popl %edi
    popl %ebx
    popl %ebp
    movl $COMPAT_ENTRY_UNSUPPORTED, %eax
    ret
1:  movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    jmp mixed_mode_entry_32
END_FUNCTION(pe32_compat_entry)

// ECX image handle, EDX system table, on the firmware's (or loader's) stack. Never returns.
FUNCTION(mixed_mode_entry_32)
    call 1f
1:  popl %ebx
#define STATE(field) (mixed_mode_saved_state + field - 1b)(%ebx)
    sgdt STATE(MIXED_FW_GDTR)
    movw %cs, STATE(MIXED_FW_CS)
    movw %ds, STATE(MIXED_FW_DS)
    sidt STATE(MIXED_FW_IDTR)
    movl %esp, STATE(MIXED_FW_ESP)
    movl %ecx, STATE(MIXED_SAVED_IMAGE_HANDLE)
    movl %edx, STATE(MIXED_SAVED_SYSTEM_TABLE)
    movb $0, (firmware_is_64bit - 1b)(%ebx)

    // With the image's own size as init_size and a 4 KiB alignment the entry asks for
    // no move: the road never moves the image, and the tables that must live until the
    // kernel runs stay inside it.
    subl $SCRATCH_BOOT_PARAMS_SIZE, %esp
    movl %esp, %esi
    movl $SCRATCH_KERNEL_ALIGNMENT, ZERO_PAGE_KERNEL_ALIGNMENT_OFFSET(%esi)
    movl (image_mem_size - 1b)(%ebx), %eax
    movl %eax, ZERO_PAGE_INIT_SIZE_OFFSET(%esi)

    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    jmp head_entry32
#undef STATE
END_FUNCTION(mixed_mode_entry_32)

    .code64
// Long mode on the image's GDT and identity map, interrupts off. Goes on on the
// firmware's stack: the scratch block below it has served its purpose.
FUNCTION(mixed_mode_entry_64)
    movl (mixed_mode_saved_state + MIXED_SAVED_IMAGE_HANDLE)(%rip), %edi
    movl (mixed_mode_saved_state + MIXED_SAVED_SYSTEM_TABLE)(%rip), %esi
    movl (mixed_mode_saved_state + MIXED_FW_ESP)(%rip), %eax
    // A call from a 16-byte aligned stack, as the C++ side expects.
    andq $~15, %rax
    movq %rax, %rsp
    cld
    xorl %ebp, %ebp
    movl (mixed_mode_saved_state + MIXED_SAVED_BOOT_PARAMS)(%rip), %edx
    testl %edx, %edx
    jz mixed_mode_pe_continue
    call handover_stub_entry
1:  hlt
    jmp 1b
END_FUNCTION(mixed_mode_entry_64)

// The .compat road: pe_image_entry (Microsoft x64) builds a block of its own.
FUNCTION(mixed_mode_pe_continue)
    movq %rdi, %rcx
    movq %rsi, %rdx
    subq $0x20, %rsp                    // the callee's register home area
    call pe_image_entry
1:  hlt
    jmp 1b
END_FUNCTION(mixed_mode_pe_continue)

    .data
    .balign 16
OBJECT(mixed_mode_saved_state)
    .fill MIXED_SAVED_STATE_SIZE, 1, 0
END_OBJECT(mixed_mode_saved_state)
