#include "bios_setup/rm_cpu.h"

#include "arch/processor.h"
#include "bios_setup/layout.h"
#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_cmdline.h"
#include "bios_setup/rm_console.h"
#include "bios_setup/rm_print.h"
#include "bios_setup/rm_string.h"
#include "bios_setup/setup_main.h"

#define FEATURE_LONG_MODE 61  // word 1 bit 29
#define FEATURE_SME_COHERENT_WORD 8
#define FEATURE_SME_COHERENT_BIT 4

rm_cpu_record rm_cpu;
// Twelve bytes with no NUL, so it is compared by length and must not be used as a string.
char cpu_vendor[12];
uint8_t cpu_flags_loaded;
uint32_t missing_feature_words[RM_FEATURE_WORDS];

// fpu pse msr pae cx8 cmov fxsr sse sse2; lm.
RM_TEXT_AREA_DATA const uint32_t required_feature_words[RM_FEATURE_WORDS] = {CPUID_1_EDX_REQUIRED,
                                                                             CPUID_80000001_EDX_LONG_MODE};

namespace {

struct feature_name {
    uint8_t word;
    uint8_t bit;
    const char *name;
};

// Sorted by word and bit; the last entry ends every search.
RM_TEXT_AREA_DATA const feature_name feature_name_table[] = {
    {0, 0, "fpu"},   {0, 3, "pse"},  {0, 5, "msr"},   {0, 6, "pae"}, {0, 8, "cx8"},   {0, 15, "cmov"},
    {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {21, 31, ""},
};

char level_name_buffer[32];

void set_feature(unsigned bit)
{
    // Bits are numbered across the words: 61 is word 61 / 32 = 1, bit 61 % 32 = 29.
    rm_cpu.rm_cpu_feature_words[bit / 32] |= 1u << (bit % 32);
}

bool has_feature(unsigned bit)
{
    return rm_cpu.rm_cpu_feature_words[bit / 32] & (1u << (bit % 32));
}

bool vendor_is(const char *name)
{
    return rm_memcmp(cpu_vendor, name, 12) == 0;
}

void probe_fpu()
{
    uint32_t cr0 = rm_arch_read_cr0();
    // With EM or TS set, the FPU instructions below would trap instead of running.
    if (cr0 & (CR0_EM | CR0_TS)) {
        cr0 &= ~(uint32_t)(CR0_EM | CR0_TS);
        rm_arch_write_cr0(cr0);
    }
    // Without an FPU nothing is stored and the ones remain. A working one gives status 0 and
    // control 0x037f, and 0x037f & 0x103f is 0x003f.
    uint16_t status = 0xffff, control = 0xffff;
    rm_arch_fpu_init_and_store(&status, &control);
    if (status == 0 && (control & 0x103f) == 0x003f)
        set_feature(0);
}

// The FPU probe, then the CPUID leaves when EFLAGS.ID can be toggled.
void read_cpuid_words()
{
    probe_fpu();
    // A processor whose ID flag cannot be flipped has no CPUID; the FPU bit is then the one
    // feature recorded.
    if (!rm_eflags_bit_toggles(EFLAGS_ID))
        return;
    uint32_t max_leaf, eax, ebx, ecx, edx;
    rm_arch_cpuid(0, 0, &max_leaf, &ebx, &ecx, &edx);
    // The vendor text comes in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
    rm_memcpy(cpu_vendor, &ebx, 4);
    rm_memcpy(cpu_vendor + 4, &edx, 4);
    rm_memcpy(cpu_vendor + 8, &ecx, 4);

    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        rm_arch_cpuid(1, 0, &eax, &ebx, &ecx, &edx);
        rm_cpu.rm_cpu_feature_words[4] = ecx;
        // This replaces the whole word, including the bit probe_fpu may have set.
        rm_cpu.rm_cpu_feature_words[0] = edx;
        // For EAX = 0x306c3 the family is 6 and the model 0xc; the extended model 3 adds 0x30,
        // giving 0x3c.
        rm_cpu.cpu_level = (eax >> 8) & 15;
        rm_cpu.model = (eax >> 4) & 15;
        if (rm_cpu.cpu_level >= 6)
            rm_cpu.model += ((eax >> 16) & 15) << 4;
    }
    if (max_leaf > 6) {
        rm_arch_cpuid(7, 0, &eax, &ebx, &ecx, &edx);
        rm_cpu.rm_cpu_feature_words[16] = ecx;
    }
    uint32_t max_extended;
    rm_arch_cpuid(0x80000000, 0, &max_extended, &ebx, &ecx, &edx);
    // The range test rejects processors without extended leaves, whose answer need not lie near
    // 0x80000000.
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        rm_arch_cpuid(0x80000001, 0, &eax, &ebx, &ecx, &edx);
        rm_cpu.rm_cpu_feature_words[6] = ecx;
        rm_cpu.rm_cpu_feature_words[1] = edx;
    }
    if (max_extended > 0x8000001e) {
        rm_arch_cpuid(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
        if (ebx & 0x80000000u)
            rm_cpu.rm_cpu_feature_words[FEATURE_SME_COHERENT_WORD] |= 1u << FEATURE_SME_COHERENT_BIT;
    }
}

// The fix-ups apply only when word 0 is the one word lacking bits; each returns true when
// its condition held (the first such ends the search).
bool fixup_amd(uint32_t *mask)
{
    const uint32_t sse_bits = (1u << 25) | (1u << 26);
    if (!vendor_is("AuthenticAMD") || (missing_feature_words[0] & ~sse_bits))
        return false;
    // The mask is widened to 64 bits before it is inverted; a 32-bit one would also clear the
    // register's upper half.
    rm_arch_write_msr(MSR_AMD_HWCR, rm_arch_read_msr(MSR_AMD_HWCR) & ~(uint64_t)(1u << 15));
    // Called directly, because rm_read_cpu_flags returns early once the flags are loaded. The new
    // read shows whether the register write really brought the bits back.
    read_cpuid_words();
    *mask = rm_missing_feature_mask();
    return true;
}

bool fixup_centaur(uint32_t *mask)
{
    if (!vendor_is("CentaurHauls") || missing_feature_words[0] != (1u << 8) || rm_cpu.model <= 5)
        return false;
    // Read back rather than assumed: a processor the MSR does not change (or one that only
    // names itself Centaur) must be refused here, not halt silently in the 32-bit check.
    rm_arch_write_msr(MSR_VIA_FCR, rm_arch_read_msr(MSR_VIA_FCR) | (1u << 1) | (1u << 7));
    read_cpuid_words();
    *mask = rm_missing_feature_mask();
    return true;
}

bool fixup_transmeta(uint32_t *mask)
{
    if (!vendor_is("GenuineTMx86"))
        return false;
    // The register masks what CPUID reports. It is opened for one read of leaf 1 and then
    // restored, so the full set of bits survives just in rm_cpu.
    const uint64_t old = rm_arch_read_msr(MSR_TRANSMETA_CPUID_MASK);
    rm_arch_write_msr(MSR_TRANSMETA_CPUID_MASK, old | 0xffffffffu);
    uint32_t eax, ebx, ecx, edx;
    rm_arch_cpuid(1, 0, &eax, &ebx, &ecx, &edx);
    rm_cpu.rm_cpu_feature_words[0] = edx;
    rm_arch_write_msr(MSR_TRANSMETA_CPUID_MASK, old);
    *mask = rm_missing_feature_mask();
    return true;
}

bool fixup_intel_pae(uint32_t *mask)
{
    if (!vendor_is("GenuineIntel") || missing_feature_words[0] != (1u << 6) || rm_cpu.cpu_level != 6 ||
        (rm_cpu.model != 9 && rm_cpu.model != 13))
        return false;
    const uint32_t cmdline = setup_zero_page.hdr.cmd_line_ptr;
    // A command line that is out of reach or has address 0 counts as carrying the option, since
    // any result but 0 means present.
    if (cmdline > RM_CMDLINE_REACH_END || rm_cmdline_find_flag(cmdline, "forcepae") != 0) {
        rm_puts("WARNING: Forcing PAE in CPU flags\n");
        set_feature(6);
        *mask = rm_missing_feature_mask();
    } else {
        // The mask stays 1, so the check still fails and the message names pae.
        rm_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
    }
    return true;
}

const char *level_name(int level)
{
    if (level == 64)
        return "x86-64";
    // Level 5 gives "i586"; family 15 is shown as "i686".
    rm_sprintf(level_name_buffer, "i%d86", level == 15 ? 6 : level);
    return level_name_buffer;
}

const char *feature_name_of(unsigned word, unsigned bit)
{
    for (const feature_name *f = feature_name_table; f->name[0]; ++f)
        if (f->word == word && f->bit == bit)
            return f->name;
    return nullptr;
}

}  // namespace

int rm_eflags_bit_toggles(uint32_t mask)
{
    return rm_arch_eflags_bit_toggles(mask);
}

void rm_read_cpu_flags()
{
    // rm_check_cpu's level guess of 3 or 4 is replaced by the CPUID family during this one read,
    // if leaf 1 exists.
    if (cpu_flags_loaded)
        return;
    cpu_flags_loaded = 1;
    read_cpuid_words();
}

uint32_t rm_missing_feature_mask()
{
    uint32_t mask = 0;
    for (unsigned i = 0; i < RM_FEATURE_WORDS; ++i) {
        // Each call rewrites every word, so it must be repeated after any change to the feature
        // words. Lacking just sse2 leaves 0x04000000 in word 0 and returns 1; lacking just lm
        // returns 2.
        missing_feature_words[i] = required_feature_words[i] & ~rm_cpu.rm_cpu_feature_words[i];
        if (missing_feature_words[i])
            mask |= 1u << i;
    }
    return mask;
}

int rm_check_cpu(int *level, int *required_level, const uint32_t **missing)
{
    rm_memset(rm_cpu.rm_cpu_feature_words, 0, sizeof rm_cpu.rm_cpu_feature_words);
    // The AC flag can be flipped from the 486 on, which separates level 4 from 3 where CPUID
    // cannot tell.
    rm_cpu.cpu_level = rm_eflags_bit_toggles(EFLAGS_AC) ? 4 : 3;
    rm_read_cpu_flags();
    uint32_t mask = rm_missing_feature_mask();
    if (has_feature(FEATURE_LONG_MODE))
        rm_cpu.cpu_level = 64;
    if (mask == 1) {
        // The chain stops at the first fix-up that applies, and that one updates mask through the
        // pointer.
        fixup_amd(&mask) || fixup_centaur(&mask) || fixup_transmeta(&mask) || fixup_intel_pae(&mask);
        // A fix-up's new CPUID read sets the level to the family again; long mode still
        // makes it 64.
        if (has_feature(FEATURE_LONG_MODE))
            rm_cpu.cpu_level = 64;
    }
    if (level)
        *level = (int)rm_cpu.cpu_level;
    if (required_level)
        *required_level = RM_REQUIRED_LEVEL;
    // The caller gets a pointer to the shared array, not a copy; the next comparison overwrites
    // it.
    if (missing)
        *missing = mask ? missing_feature_words : nullptr;
    // The condition groups as (level too low || mask) ? -1 : 0, so either shortfall fails the
    // check.
    return rm_cpu.cpu_level < RM_REQUIRED_LEVEL || mask ? -1 : 0;
}

int rm_validate_cpu()
{
    int level, required_level;
    const uint32_t *missing;
    rm_check_cpu(&level, &required_level, &missing);
    if (level < required_level) {
        // Two calls, because level_name may return the same static buffer each time; in a single
        // call the second name would overwrite the first.
        rm_printf("This kernel requires an %s CPU, ", level_name(required_level));
        rm_printf("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }
    if (missing) {
        rm_puts("This kernel requires the following features not present on the CPU:\n");
        for (unsigned word = 0; word < RM_FEATURE_WORDS; ++word)
            for (unsigned bit = 0; bit < 32; ++bit) {
                if (!(missing[word] & (1u << bit)))
                    continue;
                // Every bit required now has a name in the table. The number form, such as "0:4",
                // serves a bit added to the required words without a table row.
                if (const char *name = feature_name_of(word, bit))
                    rm_printf("%s ", name);
                else
                    rm_printf("%d:%d ", word, bit);
            }
        rm_putchar('\n');
        return -1;
    }
    return 0;
}
