/*
 * Checks which sources boot_entropy_mix draws on and how it folds them into 64 bits. The fakes fix
 * what RDRAND, the time-stamp counter and the timer return, so a result can be compared with a
 * constant, with another call's result, or with the same value fed in through RDRAND alone. A test
 * calls processor before mixing, since that sets which sources the code sees.
 */
#include "placement/entropy.h"

#include <vector>

#include "runtime/cpu_features.h"
#include "tests/fakes/arch_fake.h"
#include "tests/unit/placement/placement_fixture.h"

namespace {

class Entropy : public PlacementTest {
  protected:
    zero_page zeros{};

    // The processor's offer: CPUID leaf 1 with or without RDRAND and the time-stamp counter.
    void processor(bool rdrand, bool tsc)
    {
        // The stored feature words and their filled mark are cleared so that the CPUID answers set
        // below are read afresh.
        memset(cpu_feature_words, 0, sizeof(cpu_feature_words));
        cpu_feature_words_filled = 0;
        fake_cpuid_set(0, 0, {1, 0, 0, 0});
        fake_cpuid_set(1, 0, {0, 0, rdrand ? 1u << 30 : 0u, tsc ? 1u << 4 : 0u});
    }

    // A read-back takes a status byte, then the count's low and high bytes: {0, 0x01, 0} gives 1.
    // Bytes left from an earlier call are replaced.
    void timer_reads(std::vector<uint8_t> bytes) { fake.port_input_queue[0x40] = {bytes.begin(), bytes.end()}; }

    size_t timer_latches()
    {
        size_t n = 0;
        for (auto &w : fake.port_writes)
            n += w.port == 0x43 && w.value == 0xc2;
        return n;
    }
};

TEST_F(Entropy, FoldOfKnownInputs)
{
    processor(false, false);
    timer_reads({0, 0, 0});
    EXPECT_EQ(boot_entropy_mix("", &zeros), 0u) << "nothing to mix gives 0";
    timer_reads({0, 0x01, 0});
    EXPECT_EQ(boot_entropy_mix("", &zeros), ENTROPY_FOLD_MULTIPLIER) << "h = 1";
    timer_reads({0, 0xff, 0xff});
    EXPECT_EQ(boot_entropy_mix("", &zeros), 0xab6beab89a4ecf8cull) << "h = 0xffff";

    processor(true, false);
    fake.rdrand_value = 0xdeadbeefcafef00dull;
    EXPECT_EQ(boot_entropy_mix("", &zeros), 0x4b74853d6445e034ull) << "the high half is added";
    // The fold adds the high and low halves of the product with the multiplier M. For h = 2^64 - 1
    // these are M - 1 and 2^64 - M, which add up to UINT64_MAX.
    fake.rdrand_value = UINT64_MAX;
    EXPECT_EQ(boot_entropy_mix("", &zeros), UINT64_MAX);
}

TEST_F(Entropy, EveryByteOfTheBlockCounts)
{
    processor(false, true);
    // A fixed counter leaves the block's bytes as the one thing that differs between calls.
    fake.tsc = 0x1234;
    uint64_t base = boot_entropy_mix("build", &zeros);
    EXPECT_EQ(boot_entropy_mix("build", &zeros), base) << "same inputs, same value";
    for (size_t at : {size_t(0), size_t(0x1ef), size_t(4095)}) {
        zero_page changed{};
        ((uint8_t *)&changed)[at] = 0x80;
        EXPECT_NE(boot_entropy_mix("build", &changed), base) << "byte " << at;
    }
}

TEST_F(Entropy, BuildTextInWholeWords)
{
    processor(false, true);
    // 14 characters and the NUL: one whole word; the 7 bytes after it are left out.
    EXPECT_EQ(boot_entropy_mix("12345678abcdef", &zeros), boot_entropy_mix("12345678uvwxyz", &zeros));
    EXPECT_NE(boot_entropy_mix("12345678abcdef", &zeros), boot_entropy_mix("1234567xabcdef", &zeros));
    // 15 characters and the NUL: two words.
    EXPECT_NE(boot_entropy_mix("12345678abcdefg", &zeros), boot_entropy_mix("12345678abcdefh", &zeros));
}

TEST_F(Entropy, HardwareSources)
{
    const uint64_t tsc = 0x1122334455667788ull, random = 0x0badc0ffee0ddf00ull;
    struct source_case {
        const char *what;
        bool rdrand, tsc;
        // Failures before RDRAND succeeds. Ten calls are the limit: after nine failures the tenth
        // still delivers, after ten the value is left out.
        int rdrand_failures;
        int rdrand_calls;
        int tsc_reads;
        bool timer;
        uint64_t mixed;  // what h holds before the fold
    } cases[] = {
        {"RDRAND and TSC", true, true, 0, 1, 1, false, random ^ tsc},
        {"RDRAND after nine failures", true, true, 9, 10, 1, false, random ^ tsc},
        {"RDRAND failing ten times", true, true, 10, 10, 1, false, tsc},
        {"RDRAND only", true, false, 0, 1, 0, false, random},
        {"TSC only", false, true, 0, 0, 1, false, tsc},
        {"RDRAND failing, no TSC: the timer", true, false, 10, 10, 0, true, 0x4321},
        {"neither: the timer", false, false, 0, 0, 0, true, 0x4321},
    };
    for (const auto &c : cases) {
        fake_machine_reset();
        processor(c.rdrand, c.tsc);
        fake.tsc = tsc;
        fake.rdrand_value = random;
        fake.rdrand_failures = c.rdrand_failures;
        // The first read-back still shows a null count: it is asked again.
        timer_reads({0x40, 0x99, 0x99, 0x00, 0x21, 0x43});
        uint64_t got = boot_entropy_mix("", &zeros);

        // The expected result comes from mixing c.mixed as the sole RDRAND value, so the table
        // needs no folded constants.
        fake_machine_reset();
        processor(true, false);
        fake.rdrand_value = c.mixed;
        EXPECT_EQ(got, boot_entropy_mix("", &zeros)) << c.what;
    }
    // Call counts need their own pass, because the first one resets the machine and mixes again
    // before comparing.
    for (const auto &c : cases) {
        fake_machine_reset();
        processor(c.rdrand, c.tsc);
        fake.rdrand_failures = c.rdrand_failures;
        timer_reads({0x40, 0x99, 0x99, 0x00, 0x21, 0x43});
        boot_entropy_mix("", &zeros);
        EXPECT_EQ(fake.rdrand_calls, c.rdrand_calls) << c.what;
        EXPECT_EQ(fake.tsc_reads, c.tsc_reads) << c.what;
        // Two latches, because the null count in the first status byte makes the code ask once
        // more.
        EXPECT_EQ(timer_latches(), c.timer ? 2u : 0u) << c.what;
    }
}

}  // namespace
