// The setup's processor check: levels, the required bits, the vendor fix-ups and the
// report's exact text.
#include <cstring>
#include <string>

#include "bios_setup/rm_cpu.h"
#include "tests/unit/bios_setup/setup_fixture.h"

namespace {

// Checks the setup's processor check against a fake CPU, comparing its result, its MSR writes and
// the text it prints. A test describes a processor, install() turns it into CPUID leaves, and
// rm_validate_cpu() or rm_check_cpu() reads them. Vendor fix-ups are played through
// fake_bios.msr_written, which changes leaf 1 when the expected MSR value is written, so they
// succeed only if the code reads CPUID again. The flags are cached after the first reading, so a
// test that loops over processors calls setup_state_reset() before each one.
const uint32_t required_word0 = 0x07008169;
const uint32_t long_mode = 1u << 29;

// The defaults describe a processor that passes, so a test spells out just what it takes away. The
// vendor text may have at most 12 characters, the size of the buffer install() copies it to.
struct processor {
    const char *vendor;
    uint32_t family, model;
    uint32_t edx1 = required_word0;  // leaf 1 EDX
    uint32_t edx_ext = long_mode;    // leaf 0x80000001 EDX
    uint32_t max_extended = 0x80000008;
};

void install(const processor &p)
{
    char vendor[12] = {};
    std::memcpy(vendor, p.vendor, std::strlen(p.vendor));
    uint32_t words[3];
    std::memcpy(words, vendor, 12);
    // Leaf 0 spells the vendor in the order EBX, EDX, ECX, while the initialiser lists EAX, EBX,
    // ECX, EDX; hence words 0, 2, 1.
    fake_cpuid_set(0, 0, {7, words[0], words[2], words[1]});
    // The model is split: its low four bits go to bit 4, its high bits to bit 16. Family 6, model
    // 0x3a gives 0x600 + 0xa0 + 0x30000 = 0x306a0.
    uint32_t signature = p.family << 8 | (p.model & 15) << 4 | (p.model >> 4) << 16;
    if (p.family > 15)
        signature = 15 << 8 | (p.model & 15) << 4 | (p.family - 15) << 20;
    fake_cpuid_set(1, 0, {signature, 0, 0, p.edx1});
    fake_cpuid_set(0x80000000, 0, {p.max_extended, 0, 0, 0});
    fake_cpuid_set(0x80000001, 0, {0, 0, 0, p.edx_ext});
}

class SetupCpu : public SetupTest {
  protected:
    int validate() { return rm_validate_cpu(); }
    std::string report() const { return fake_bios.teletype; }
};

TEST_F(SetupCpu, AProcessorWithEverythingPasses)
{
    install({"GenuineIntel", 6, 0x3a});
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(report(), "");
    EXPECT_EQ(rm_cpu.cpu_level, 64u);
    // Needs both halves of the split model; the low four bits alone would read 0xa.
    EXPECT_EQ(rm_cpu.model, 0x3au);
    EXPECT_EQ(std::string(cpu_vendor, 12), "GenuineIntel");
}

TEST_F(SetupCpu, LevelsBelowLongModeNameBothLevels)
{
    // Without long mode the family picks the name, and family 15 is still reported as i686.
    // Without CPUID the alignment-check flag decides: a 486 can toggle it, a 386 cannot.
    struct row {
        const char *what;
        processor p;
        bool has_cpuid, alignment_check;
        const char *detected;
    } rows[] = {
        {"family 6 without lm", {"GenuineIntel", 6, 15, required_word0, 0}, true, true, "i686"},
        {"family 15 without lm", {"GenuineIntel", 15, 2, required_word0, 0}, true, true, "i686"},
        {"family 5", {"GenuineIntel", 5, 2, 0x1bf, 0}, true, true, "i586"},
        {"486 without CPUID", {"", 0, 0}, false, true, "i486"},
        {"386", {"", 0, 0}, false, false, "i386"},
    };
    for (const row &r : rows) {
        setup_state_reset();
        install(r.p);
        fake.has_cpuid = r.has_cpuid;
        fake_bios.alignment_check_toggles = r.alignment_check;
        EXPECT_EQ(validate(), -1) << r.what;
        // The level lines only: the feature list is not written then.
        EXPECT_EQ(report(),
                  std::string("This kernel requires an x86-64 CPU, but only detected an ") + r.detected + " CPU.\r\n")
            << r.what;
    }
}

TEST_F(SetupCpu, MissingFeaturesAreListedByName)
{
    struct row {
        const char *what;
        processor p;
        const char *list;
    } rows[] = {
        {"no sse2", {"GenuineIntel", 6, 15, required_word0 & ~(1u << 26)}, "sse2 "},
        {"no fxsr, no sse", {"HygonGenuine", 6, 1, required_word0 & ~(3u << 24)}, "fxsr sse "},
        {"Centaur model 5 without cx8", {"CentaurHauls", 6, 5, required_word0 & ~(1u << 8)}, "cx8 "},
        {"a vendor text that only starts like AMD's", {"AuthenticAMX", 15, 1, required_word0 & ~(1u << 25)}, "sse "},
        {"no pae and an FPU that does not answer", {"GenuineIntel", 6, 15, required_word0 & ~0x41u}, "fpu pae "},
    };
    for (const row &r : rows) {
        setup_state_reset();
        install(r.p);
        // Makes the FPU probe fail in every row, yet "fpu" is listed only where the CPUID bit is
        // cleared too (0x41 is bits 0 and 6), so either sign of an FPU is enough.
        fake.fpu_control_word = 0xffff;
        EXPECT_EQ(validate(), -1) << r.what;
        EXPECT_EQ(report(), std::string("This kernel requires the following features not present on the CPU:\r\n") +
                                r.list + "\r\n")
            << r.what;
        // None of these vendor and model pairs may trigger a fix-up: Centaur model 5 is not above
        // 5, and the AMD look-alike differs in its last letter.
        EXPECT_TRUE(fake.msr_writes.empty()) << r.what;
    }
}

TEST_F(SetupCpu, TheFpuProbeClearsEmulationAndTaskSwitched)
{
    install({"GenuineIntel", 6, 15, required_word0});
    fake.cr0 = 0x1f;
    EXPECT_EQ(validate(), 0);
    // 0x1f without bit 2 (emulation) and bit 3 (task switched) is 0x13; the other bits must
    // survive.
    EXPECT_EQ(fake.cr0, 0x13u);
}

TEST_F(SetupCpu, AmdSseSwitchedOffIsSwitchedOnAndReadAgain)
{
    // 3 << 25 removes both sse and sse2.
    install({"AuthenticAMD", 15, 1, required_word0 & ~(3u << 25)});
    fake.msrs[0xc0010015] = 0x8010;
    fake_bios.msr_written = [](uint32_t msr, uint64_t value) {
        if (msr == 0xc0010015 && !(value & 0x8000))
            fake_cpuid_set(1, 0, {0xf10, 0, 0, required_word0});
    };
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(report(), "");
    // Bit 15 alone is cleared: 0x8010 becomes 0x10.
    EXPECT_EQ(fake.msrs[0xc0010015], 0x10u);
    // The key holds the leaf in its upper half and the subleaf in its lower, so this counts reads
    // of leaf 1, subleaf 0: one before the fix-up and one after.
    EXPECT_EQ(fake.cpuid_reads[(uint64_t)1 << 32], 2);
}

TEST_F(SetupCpu, CentaurAboveModel5ShowsCx8AndIsReadAgain)
{
    install({"CentaurHauls", 6, 9, required_word0 & ~(1u << 8)});
    fake.msrs[0x1107] = 0;
    fake_bios.msr_written = [](uint32_t msr, uint64_t value) {
        // Both bits of 0x82 must be set before the fake shows cx8.
        if (msr == 0x1107 && (value & 0x82) == 0x82)
            fake_cpuid_set(1, 0, {0x690, 0, 0, required_word0});
    };
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(report(), "");
    EXPECT_EQ(fake.msrs[0x1107], 0x82u);
    EXPECT_EQ(fake.cpuid_reads[(uint64_t)1 << 32], 2);
}

// A processor that only names itself Centaur (QEMU's vendor=CentaurHauls): the MSR changes
// nothing, so the setup refuses it by name instead of passing it on to the 32-bit entry's
// silent halt.
TEST_F(SetupCpu, CentaurWhoseMsrShowsNoCx8IsRefused)
{
    install({"CentaurHauls", 6, 9, required_word0 & ~(1u << 8)});
    fake.msrs[0x1107] = 0;  // QEMU answers an MSR it does not model with 0
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(report(), "This kernel requires the following features not present on the CPU:\r\ncx8 \r\n");
    EXPECT_EQ(fake.msrs[0x1107], 0x82u);
}

TEST_F(SetupCpu, TransmetaShowsAllBitsThenRestoresTheMask)
{
    install({"GenuineTMx86", 6, 4, required_word0 & ~(1u << 15)});
    // The low half is the feature mask, and its one clear bit, 15, is the feature removed above.
    // The high half is there to show that it survives the round trip.
    fake.msrs[0x80860004] = 0x1234'0000'ffff7fffull;
    fake_bios.msr_written = [](uint32_t msr, uint64_t value) {
        if (msr == 0x80860004 && (uint32_t)value == 0xffffffff)
            fake_cpuid_set(1, 0, {0x640, 0, 0, required_word0});
    };
    EXPECT_EQ(validate(), 0);
    // One write opens the mask and one puts the old value back; the flags have to be read between
    // the two.
    ASSERT_EQ(fake.msr_writes.size(), 2u);
    EXPECT_EQ(fake.msrs[0x80860004], 0x1234'0000'ffff7fffull);
}

TEST_F(SetupCpu, CheckOutputsAndTheSecondReadIsCached)
{
    install({"GenuineIntel", 6, 15, required_word0 & ~(1u << 26)});
    int level = 0, required = 0;
    const uint32_t *missing = nullptr;
    // Long mode is present, so the level is met at 64 of 64; the missing sse2 alone makes this
    // fail.
    EXPECT_EQ(rm_check_cpu(&level, &required, &missing), -1);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing[0], 1u << 26);
    // Null is accepted for each output, and the result is the same from the cached flags.
    EXPECT_EQ(rm_check_cpu(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(fake.cpuid_reads[(uint64_t)1 << 32], 1);  // the flags are read once
}

}  // namespace
