#include "runtime/cpu_features.h"

#include "arch/cpu.h"
#include "arch/processor.h"

uint32_t cpu_feature_words[CPU_FEATURE_WORD_COUNT];
uint8_t cpu_feature_words_filled;

namespace {

constexpr uint32_t leaf_extended_base = 0x80000000u;

// FNINIT must leave a status word of 0 and the default control word: only a real FPU does.
bool fpu_present()
{
    uint64_t cr0 = arch_read_cr0();
    if (cr0 & (CR0_TS | CR0_EM))
        arch_write_cr0(cr0 & ~(CR0_TS | CR0_EM));
    uint16_t status = 0xffff, control = 0xffff;
    arch_fpu_init_and_store(&status, &control);
    return status == 0 && (control & 0x103f) == 0x3f;
}

// A processor has CPUID when it lets software flip the EFLAGS ID bit.
bool cpuid_available()
{
    uint64_t before = arch_read_flags();
    arch_write_flags(before ^ EFLAGS_ID);
    uint64_t after = arch_read_flags();
    arch_write_flags(before);
    return (before ^ after) & EFLAGS_ID;
}

void set_feature(int bit)
{
    cpu_feature_words[bit / 32] |= 1u << (bit % 32);
}

}  // namespace

void read_cpu_feature_words()
{
    if (cpu_feature_words_filled)
        return;
    cpu_feature_words_filled = 1;

    if (fpu_present())
        set_feature(CPU_FEATURE_FPU);
    if (!cpuid_available())
        return;

    uint32_t max_basic = arch_cpuid(0, 0).eax;
    // The unsigned subtraction wraps a maximum of 0 to 0xffffffff, so one comparison accepts
    // exactly 1 to 0xffff.
    if (max_basic - 1 <= 0xfffe) {
        cpuid_result r = arch_cpuid(1, 0);
        cpu_feature_words[0] = r.edx;  // the processor's own FPU bit replaces the probe's
        cpu_feature_words[4] = r.ecx;
    }
    if (max_basic > 6)
        cpu_feature_words[16] = arch_cpuid(7, 0).ecx;

    uint32_t max_extended = arch_cpuid(leaf_extended_base, 0).eax;
    if (max_extended - (leaf_extended_base + 1) <= 0xfffe) {
        cpuid_result r = arch_cpuid(leaf_extended_base + 1, 0);
        cpu_feature_words[6] = r.ecx;
        cpu_feature_words[1] = r.edx;
    }
    if (max_extended > leaf_extended_base + 0x1e) {
        if (arch_cpuid(leaf_extended_base + 0x1f, 0).ebx & 0x80000000u)
            set_feature(CPU_FEATURE_8000001F_EBX31);
    }
}

bool cpu_feature_present(int bit)
{
    read_cpu_feature_words();
    if (bit < 0 || bit >= CPU_FEATURE_BIT_COUNT)
        return false;
    // Bit 158, for example, is word 4 (158 / 32), bit 30.
    return cpu_feature_words[bit / 32] >> (bit % 32) & 1;
}

void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    cpuid_result r = arch_cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}
