// Whether the processor can run the kernel, decided before long mode is entered; shared
// by head_entry32 and the 32-bit PE entry. 32-bit code, paging may be off.

#include "arch/asm.h"
#include "arch/processor.h"

#define CPUID_VENDOR_EBX 0x756e6547     // "Genu"
#define CPUID_VENDOR_EDX 0x49656e69     // "ineI"
#define CPUID_VENDOR_ECX 0x6c65746e     // "ntel"
#define CPUID_FAMILY_MASK 0x0ff00f00    // family in bits 8-11, extended family in 20-27
#define CPUID_MODEL_MASK 0x000f00f0     // model in bits 4-7, extended model in 16-19

    .text
    .code32

// EAX = 0 when the processor is acceptable, 1 when not. Keeps the caller's flags, ESI,
// EDI and EBP; clobbers EBX, ECX and EDX. Writes no memory but its stack slot for the
// flags; may clear the execute-disable switch in IA32_MISC_ENABLE on Intel processors.
FUNCTION(cpu_check)
    pushfl
    pushl $0
    popfl

    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb .Lrefuse

    // Newer Intel processors can have execute-disable switched off by firmware; the
    // kernel relies on it, so switch it back on.
    cmpl $CPUID_VENDOR_EBX, %ebx
    jne .Lfeatures
    cmpl $CPUID_VENDOR_EDX, %edx
    jne .Lfeatures
    cmpl $CPUID_VENDOR_ECX, %ecx
    jne .Lfeatures
    movl $1, %eax
    cpuid
    movl %eax, %ecx
    andl $CPUID_FAMILY_MASK, %ecx
    shrl $8, %ecx
    cmpl $6, %ecx
    ja .Lmisc_enable
    jb .Lfeatures
    andl $CPUID_MODEL_MASK, %eax
    shrl $4, %eax
    cmpl $0xd, %eax
    jb .Lfeatures
.Lmisc_enable:
    movl $MSR_MISC_ENABLE, %ecx
    rdmsr
    btrl $MISC_ENABLE_XD_DISABLE_HIGH_BIT, %edx
    jnc .Lfeatures
    wrmsr

.Lfeatures:
    movl $1, %eax
    cpuid
    andl $CPUID_1_EDX_REQUIRED, %edx
    cmpl $CPUID_1_EDX_REQUIRED, %edx
    jne .Lrefuse

    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb .Lrefuse
    movl $0x80000001, %eax
    cpuid
    btl $CPUID_80000001_EDX_LONG_MODE_BIT, %edx
    jnc .Lrefuse

    xorl %eax, %eax
    popfl
    ret
.Lrefuse:
    movl $1, %eax
    popfl
    ret
END_FUNCTION(cpu_check)
