// The 32-bit helpers of head_entry32 for confidential guests. Position-independent
// (each finds its data from its own run-time address), callable with paging off; register
// arguments and results. Each keeps EBX, ESI, EDI and EBP, in which head_entry32 holds the
// block, its base, the tables and the entry mask.

#include "arch/asm.h"
#include "arch/processor.h"
#include "guest/ghcb.h"
#include "image/gdt.h"

#define IDT_GATE_CODE32_SELECTOR (IMAGE_GDT_CODE32 << 16)  // the selector in the high half
#define IDT_GATE_CODE64_SELECTOR (IMAGE_GDT_CODE64 << 16)
#define IDT_GATE_INTERRUPT32 0x8e00        // present, privilege level 0, 32-bit interrupt gate
#define IDT_GATE_INTERRUPT64 0x8e00        // the same bits in long mode's 16-byte gate
#define IDT_32_GATES 32
// Once paging is on, long mode reads idt_32 as 16-byte gates until load_early_idt replaces
// it; vector 2 is then the 32-bit slots 4 and 5, which no code here raises (INTO, BOUND).
#define IDT_32_LONG_MODE_NMI_GATE (IDT_VECTOR_NMI * 16)

// VMGEXIT, for assemblers without the mnemonic.
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9

    .data
    .balign 8
// The 32-bit entry's interrupt table: the #VC and NMI gates, and an NMI gate for long mode
// before the 64-bit tables are loaded (the 32-bit firmware road never loads them).
OBJECT(idt_32)
    .fill IDT_32_GATES * 8, 1, 0
END_OBJECT(idt_32)
// LIDT operand: limit for 32 gates, base written at load time.
OBJECT(idt_32_descriptor)
    .word IDT_32_GATES * 8 - 1
    .long 0
END_OBJECT(idt_32_descriptor)
    .if IDT_32_LONG_MODE_NMI_GATE < (IDT_VECTOR_NMI + 1) * 8 || IDT_32_LONG_MODE_NMI_GATE + 16 > IDT_VECTOR_VC * 8
    .error "the long-mode NMI gate must lie clear of the 32-bit gates 2 and 29"
    .endif

    .text
    .code32

// EAX = position of the memory-encryption bit when CPUID reports SEV and the SEV status
// has SEV enabled, else 0. Keeps EBX; clobbers ECX and EDX.
FUNCTION(encryption_bit_position_32)
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x8000001f, %eax
    jb 1f
    movl $0x8000001f, %eax
    cpuid
    btl $CPUID_8000001F_EAX_SEV_BIT, %eax
    jnc 1f
    pushl %ebx
    movl $MSR_SEV_STATUS, %ecx
    rdmsr
    popl %ecx
    btl $SEV_STATUS_SEV_BIT, %eax
    jnc 1f
    movl %ecx, %eax
    andl $0x3f, %eax
    popl %ebx
    ret
1:  xorl %eax, %eax
    popl %ebx
    ret
END_FUNCTION(encryption_bit_position_32)

// One register of CPUID through the GHCB MSR protocol: EAX register index (0 EAX, 1 EBX,
// 2 ECX, 3 EDX), EDX leaf. Returns EAX 0 with EDX the value, or EAX -1 for a malformed
// response. Clobbers ECX.
FUNCTION(cpuid_register_via_msr_32)
    shll $30, %eax
    orl $GHCB_MSR_CPUID_REQUEST, %eax
    movl $MSR_GHCB, %ecx
    wrmsr
    VMGEXIT
    rdmsr
    testl $0x3ffff000, %eax
    jnz 1f
    andl $0xfff, %eax
    cmpl $GHCB_MSR_CPUID_RESPONSE, %eax
    jne 1f
    xorl %eax, %eax
    ret
1:  movl $-1, %eax
    ret
END_FUNCTION(cpuid_register_via_msr_32)

// Behind gate 29: emulates the 2-byte CPUID that raised #VC through the MSR protocol (the
// sub-leaf cannot travel there). Anything else ends the guest.
FUNCTION(on_vc_exception_32)
    // Stack from here: EDX, ECX, EBX, EAX as interrupted, the error code, EIP, CS, EFLAGS.
    pushl %eax
    pushl %ebx
    pushl %ecx
    pushl %edx
    cmpl $EXIT_CPUID, 16(%esp)
    jne 9f
    movl 12(%esp), %ebx  // the leaf
    xorl %eax, %eax
    movl %ebx, %edx
    call cpuid_register_via_msr_32
    testl %eax, %eax
    jnz 9f
    movl %edx, 12(%esp)
    movl $1, %eax
    movl %ebx, %edx
    call cpuid_register_via_msr_32
    testl %eax, %eax
    jnz 9f
    movl %edx, 8(%esp)
    movl $2, %eax
    movl %ebx, %edx
    call cpuid_register_via_msr_32
    testl %eax, %eax
    jnz 9f
    movl %edx, 4(%esp)
    movl $3, %eax
    movl %ebx, %edx
    call cpuid_register_via_msr_32
    testl %eax, %eax
    jnz 9f
    movl %edx, 0(%esp)
    // A hypervisor that hides the extended leaves or SEV itself is not believed.
    cmpl $0x80000000, %ebx
    jne 2f
    cmpl $0x8000001f, 12(%esp)
    jb 9f
2:  cmpl $0x8000001f, %ebx
    jne 3f
    testl $CPUID_8000001F_EAX_SEV, 12(%esp)
    jz 9f
3:  popl %edx
    popl %ecx
    popl %ebx
    popl %eax
    addl $4, %esp
    addl $2, (%esp)
    iret
9:  movl $MSR_GHCB, %ecx
    xorl %edx, %edx
    movl $GHCB_MSR_TERMINATE_REQUEST, %eax  // reason (0, 0)
    wrmsr
    VMGEXIT
    hlt
    jmp 9b
END_FUNCTION(on_vc_exception_32)

// Writes gate EDX of the table at ECX for the handler at EAX. Keeps EBX.
FUNCTION(set_idt_gate_32)
    pushl %ebx
    leal (%ecx, %edx, 8), %ecx
    movl %eax, %ebx
    andl $0xffff, %ebx
    orl $IDT_GATE_CODE32_SELECTOR, %ebx
    movl %ebx, 0(%ecx)
    andl $0xffff0000, %eax
    orl $IDT_GATE_INTERRUPT32, %eax
    movl %eax, 4(%ecx)
    popl %ebx
    ret
END_FUNCTION(set_idt_gate_32)

// Behind gate 2: an NMI may come at any instruction of the entry (a 32-bit loader masks
// nothing). It touches nothing, as the image may be about to move.
FUNCTION(on_nmi_32)
    iret
END_FUNCTION(on_nmi_32)

    .code64
// Behind idt_32's long-mode NMI gate, from paging on in head_entry32 until the 64-bit
// tables are loaded.
FUNCTION(on_nmi_32_long_mode)
    iretq
END_FUNCTION(on_nmi_32_long_mode)
    .code32

// Loads idt_32 with its #VC gate, so that CPUID works in an SEV-ES guest from here on, and
// its NMI gates, so that an NMI returns; any other exception finds a gate that is not
// present and shuts the machine down.
FUNCTION(load_idt_32)
    pushl %ebx
    call 1f
1:  popl %ebx
    leal (on_vc_exception_32 - 1b)(%ebx), %eax
    movl $IDT_VECTOR_VC, %edx
    leal (idt_32 - 1b)(%ebx), %ecx
    call set_idt_gate_32
    leal (on_nmi_32 - 1b)(%ebx), %eax
    movl $IDT_VECTOR_NMI, %edx
    leal (idt_32 - 1b)(%ebx), %ecx
    call set_idt_gate_32
    // The 16-byte gate: the handler lies below 4 GiB, so its high half is 0.
    leal (on_nmi_32_long_mode - 1b)(%ebx), %eax
    leal (idt_32 + IDT_32_LONG_MODE_NMI_GATE - 1b)(%ebx), %ecx
    movl %eax, %edx
    andl $0xffff, %edx
    orl $IDT_GATE_CODE64_SELECTOR, %edx
    movl %edx, 0(%ecx)
    andl $0xffff0000, %eax
    orl $IDT_GATE_INTERRUPT64, %eax
    movl %eax, 4(%ecx)
    movl $0, 8(%ecx)
    movl $0, 12(%ecx)
    leal (idt_32 - 1b)(%ebx), %eax
    movl %eax, (idt_32_descriptor + 2 - 1b)(%ebx)
    lidt (idt_32_descriptor - 1b)(%ebx)
    popl %ebx
    ret
END_FUNCTION(load_idt_32)

// Called with the new tables in CR3, CR4.PAE and EFER.LME set, paging off. In an SEV guest
// every access with paging off is encrypted, so data written now reads back unchanged
// through the tables only when their entries carry the encryption bit at its true place.
// Returns when it does or there is nothing to check; halts silently otherwise.
FUNCTION(verify_encryption_bit_32)
    pushl %ebx
    pushl %esi
    call 1f
1:  popl %ebx
    cmpl $0, (sev_status_copy - 1b)(%ebx)
    je 9f
2:  rdrand %eax
    jnc 2b
3:  rdrand %edx
    jnc 3b
    movl %eax, (encryption_check_scratch - 1b)(%ebx)
    movl %edx, (encryption_check_scratch + 4 - 1b)(%ebx)
    // Paging on through the caller's tables (compatibility mode, as LME is set), then off.
    movl %cr0, %esi
    movl $0x80000001, %ecx
    movl %ecx, %cr0
    cmpl (encryption_check_scratch - 1b)(%ebx), %eax
    jne 8f
    cmpl (encryption_check_scratch + 4 - 1b)(%ebx), %edx
    jne 8f
    movl %esi, %cr0
9:  popl %esi
    popl %ebx
    ret
8:  hlt
    jmp 8b
END_FUNCTION(verify_encryption_bit_32)
