/*
 * Checks how the CPU feature words are filled from CPUID and how single feature bits are then
 * answered from them. A typical test loads leaves into the fake processor, triggers the reading
 * through read_cpu_feature_words or the first cpu_feature_present, and compares the words with the
 * values set and the leaves recorded as read. Once filled, the words are not read again, so a test
 * that changes the processor halfway has to call test_state_reset_all first and then set the
 * leaves anew.
 */
#include "runtime/cpu_features.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/state_reset.h"

namespace {

constexpr uint32_t ext = 0x80000000u;

class CpuFeatures : public ::testing::Test {
  protected:
    // A processor with every leaf the words read, and distinct values in each register.
    static void typical_processor(uint32_t max_basic = 0xd, uint32_t max_extended = ext + 0x21)
    {
        // The four values are EAX, EBX, ECX and EDX. In leaf 0 and in leaf 0x80000000, EAX gives
        // the highest leaf of that range.
        fake_cpuid_set(0, 0, {max_basic, 0x756e6547, 0x6c65746e, 0x49656e69});
        fake_cpuid_set(1, 0, {0x000806ec, 0x11111111, 0x40000001, 0x00000011});  // RDRAND; FPU, TSC
        fake_cpuid_set(7, 0, {0, 0x22222222, 0x00400004, 0x33333333});
        fake_cpuid_set(ext, 0, {max_extended, 0, 0, 0});
        fake_cpuid_set(ext + 1, 0, {0, 0, 0x00000121, 0x2c100800});
        // Bit 31 of EBX is the one expected to survive, as bit 4 of word 8; the low bits 0x402f
        // must not show up in that word.
        fake_cpuid_set(ext + 0x1f, 0, {0x1b, 0x80000000 | 0x0000402f, 0, 0});
    }

    static std::set<uint32_t> leaves_read()
    {
        std::set<uint32_t> out;
        // The key holds the leaf in its high 32 bits and the sub-leaf in its low 32 bits, so
        // sub-leaves of one leaf fall together here.
        for (auto &[key, count] : fake.cpuid_reads)
            out.insert((uint32_t)(key >> 32));
        return out;
    }

    static int total_reads()
    {
        int n = 0;
        for (auto &[key, count] : fake.cpuid_reads)
            n += count;
        return n;
    }
};

TEST_F(CpuFeatures, WordsComeFromTheirLeaves)
{
    typical_processor();
    read_cpu_feature_words();
    EXPECT_EQ(cpu_feature_words_filled, 1);
    // Words not assigned below must stay 0, so a register stored in the wrong word is noticed in
    // both places.
    uint32_t want[CPU_FEATURE_WORD_COUNT] = {};
    want[0] = 0x00000011;
    want[1] = 0x2c100800;
    want[4] = 0x40000001;
    want[6] = 0x00000121;
    want[8] = 1u << 4;
    want[16] = 0x00400004;
    for (int w = 0; w < CPU_FEATURE_WORD_COUNT; ++w)
        EXPECT_EQ(cpu_feature_words[w], want[w]) << "word " << w;
}

TEST_F(CpuFeatures, EachLeafReadOnceAndOnlyOnce)
{
    typical_processor();
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
    EXPECT_EQ(leaves_read(), (std::set<uint32_t>{0, 1, 7, ext, ext + 1, ext + 0x1f}));
    for (auto &[key, count] : fake.cpuid_reads) {
        EXPECT_EQ(count, 1) << "leaf 0x" << std::hex << (key >> 32);
        EXPECT_EQ((uint32_t)key, 0u) << "sub-leaf of leaf 0x" << std::hex << (key >> 32);
    }
    // Later questions are answered from the words.
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    // Even a direct second call must not touch CPUID again: the total stays at the six leaves
    // listed above.
    read_cpu_feature_words();
    EXPECT_EQ(total_reads(), 6);
}

TEST_F(CpuFeatures, FeaturesTheSystemAsksFor)
{
    typical_processor();
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_8000001F_EBX31));
    // RDRAND is bit 30 of ECX, and 0x40000001 has bit 31 clear, so asking for the neighbour shows
    // that a single bit is tested.
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_RDRAND + 1));

    // Without the reset, the questions below would be answered from the words already filled.
    test_state_reset_all();
    typical_processor();
    fake_cpuid_set(1, 0, {0x000806ec, 0, 0x00000001, 0x00000001});  // no TSC, no RDRAND
    // EBX has every bit set except 31, and leaf 1 above keeps bit 0 in ECX and EDX, so the answers
    // depend on the asked bits alone.
    fake_cpuid_set(ext + 0x1f, 0, {0x1b, 0x7fffffff, 0, 0});
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_TSC));
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_RDRAND));
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_8000001F_EBX31));
}

// One pair of maxima and the exact set of leaves read under them; a leaf too many fails just as a
// missing one does.
struct max_leaf_row {
    uint32_t max_basic, max_extended;
    std::set<uint32_t> leaves;
};

TEST_F(CpuFeatures, MaximumLeavesBoundWhatIsRead)
{
    // Leaf 1 needs a maximum from 1 to 0xffff, while leaf 7 needs only one of at least 7. In the
    // same way 0x80000001 needs a maximum from 0x80000001 to 0x8000ffff, and 0x8000001f only one
    // of at least its own number. The comparisons have to be unsigned, since 0xffffffff still
    // reaches leaf 7.
    const max_leaf_row rows[] = {
        {0, ext, {0, ext}},  // nothing beyond the two maxima
        {1, ext, {0, 1, ext}},
        {6, ext, {0, 1, ext}},  // leaf 7 needs a maximum above 6
        {7, ext, {0, 1, 7, ext}},
        {0xffff, ext, {0, 1, 7, ext}},
        {0x10000, ext, {0, 7, ext}},  // above 0xffff: leaf 1 skipped, leaf 7 read
        {0xffffffff, ext, {0, 7, ext}},
        {0xd, 0, {0, 1, 7, ext}},  // no extended leaves at all
        {0xd, 0x7fffffff, {0, 1, 7, ext}},
        {0xd, ext + 1, {0, 1, 7, ext, ext + 1}},
        {0xd, ext + 8, {0, 1, 7, ext, ext + 1}},  // leaf 0x8000001f not reached
        {0xd, ext + 0x1e, {0, 1, 7, ext, ext + 1}},
        {0xd, ext + 0x1f, {0, 1, 7, ext, ext + 1, ext + 0x1f}},
        {0xd, ext + 0xffff, {0, 1, 7, ext, ext + 1, ext + 0x1f}},
        {0xd, ext + 0x10000, {0, 1, 7, ext, ext + 0x1f}},  // too large for leaf 0x80000001
        {0xd, 0xffffffff, {0, 1, 7, ext, ext + 0x1f}},
    };
    for (const max_leaf_row &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "max basic 0x" << row.max_basic << " max extended 0x" << row.max_extended);
        test_state_reset_all();
        // The fake holds data for the leaves beyond the maxima too, so only the check of the
        // maxima keeps them out of the words.
        typical_processor(row.max_basic, row.max_extended);
        read_cpu_feature_words();
        EXPECT_EQ(leaves_read(), row.leaves);
        bool leaf1 = row.leaves.count(1), leaf_ext1 = row.leaves.count(ext + 1);
        EXPECT_EQ(cpu_feature_words[0], leaf1 ? 0x11u : 1u) << "without leaf 1 only the probe's bit";
        EXPECT_EQ(cpu_feature_words[4], leaf1 ? 0x40000001u : 0u);
        EXPECT_EQ(cpu_feature_words[16], row.leaves.count(7) ? 0x00400004u : 0u);
        EXPECT_EQ(cpu_feature_words[1], leaf_ext1 ? 0x2c100800u : 0u);
        EXPECT_EQ(cpu_feature_words[6], leaf_ext1 ? 0x121u : 0u);
        EXPECT_EQ(cpu_feature_words[8], row.leaves.count(ext + 0x1f) ? 0x10u : 0u);
    }
}

TEST_F(CpuFeatures, NoCpuidLeavesOnlyTheProbeBit)
{
    typical_processor();
    // The leaves stay set, so an empty list of reads proves that CPUID was not executed at all.
    fake.has_cpuid = false;
    uint64_t flags_before = fake.flags;
    read_cpu_feature_words();
    EXPECT_EQ(cpu_feature_words_filled, 1);
    EXPECT_TRUE(fake.cpuid_reads.empty());
    EXPECT_EQ(cpu_feature_words[0], 1u);
    for (int w = 1; w < CPU_FEATURE_WORD_COUNT; ++w)
        EXPECT_EQ(cpu_feature_words[w], 0u) << "word " << w;
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_TSC));
    EXPECT_EQ(fake.flags, flags_before);
}

TEST_F(CpuFeatures, CpuidTestRestoresFlags)
{
    typical_processor();
    fake.flags = 0x246;
    read_cpu_feature_words();
    EXPECT_EQ(fake.flags, 0x246u);
    EXPECT_FALSE(fake.cpuid_reads.empty());
}

// cr0_after is the value the probe leaves behind: EM (bit 2) and TS (bit 3) cleared, the other
// bits as in cr0.
struct fpu_row {
    uint64_t cr0;
    uint16_t status, control;
    bool fpu;
    uint64_t cr0_after;
};

// Without CPUID, so that leaf 1 does not replace what the probe found.
TEST_F(CpuFeatures, FpuProbe)
{
    // The control word passes when its low six bits are set and bit 12 is clear: 0x037f & 0x103f
    // is 0x003f, while 0x033e gives 0x003e and 0x103f gives 0x103f.
    const fpu_row rows[] = {
        {0x11, 0x0000, 0x037f, true, 0x11},  // FNINIT's defaults
        {0x11, 0x0000, 0x003f, true, 0x11},
        {0x11, 0xffff, 0xffff, false, 0x11},  // no FPU: the preset cells stay
        {0x11, 0x0001, 0x037f, false, 0x11},  // status must be 0
        {0x11, 0x0000, 0x103f, false, 0x11},  // bit 12 is part of the test
        {0x11, 0x0000, 0x033e, false, 0x11},
        {0x1d, 0x0000, 0x037f, true, 0x11},              // TS and EM cleared
        {0x19, 0x0000, 0x037f, true, 0x11},              // TS alone
        {0x80000015, 0x0000, 0x037f, true, 0x80000011},  // EM alone; other bits kept
    };
    for (const fpu_row &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "cr0 0x" << row.cr0 << " status 0x" << row.status << " control 0x" << row.control);
        test_state_reset_all();
        fake.has_cpuid = false;
        fake.cr0 = row.cr0;
        fake.fpu_status_word = row.status;
        fake.fpu_control_word = row.control;
        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_FPU), row.fpu);
        EXPECT_EQ(fake.cr0, row.cr0_after);
    }
}

TEST_F(CpuFeatures, LeafOneReplacesTheProbeBit)
{
    typical_processor();
    // Word 0 is overwritten and not merged: the probe sets bit 0, and the 0x10 from leaf 1 then
    // clears it.
    fake_cpuid_set(1, 0, {0, 0, 0, 0x10});  // no FPU bit of its own
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_FPU));
}

TEST_F(CpuFeatures, BitsOutsideTheWordsReadAsAbsent)
{
    // Marked as filled, the words are used as they stand. With every bit set, a lookup that masked
    // or wrapped a bad bit number would answer true.
    cpu_feature_words_filled = 1;
    memset(cpu_feature_words, 0xff, sizeof cpu_feature_words);
    EXPECT_TRUE(cpu_feature_present(0));
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_BIT_COUNT - 1));
    for (int bit : {CPU_FEATURE_BIT_COUNT, CPU_FEATURE_BIT_COUNT + 31, -1, -32, INT_MAX, INT_MIN})
        EXPECT_FALSE(cpu_feature_present(bit)) << bit;
    EXPECT_TRUE(fake.cpuid_reads.empty());
}

}  // namespace
