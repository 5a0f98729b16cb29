// The stub options: every word, their order and the bounds of the parsed copy.
#include <string>

#include "tests/unit/efi/efi_fixture.h"

namespace {

struct options_test : efi_test {};

struct flags {
    // The field order is a contract: current() and the positional lists in the case table fill
    // these by place, not by name.
    int nokaslr, noinitrd, no5lvl, mem_encrypt, nochunk, nosoftreserve, pci_dma, threshold;
    // Comparing the whole struct means a word that also disturbs an unrelated option fails its
    // row.
    bool operator==(const flags &) const = default;
};

flags current()
{
    return {opt_nokaslr,
            opt_noinitrd,
            opt_no5lvl,
            opt_mem_encrypt,
            opt_nochunk,
            opt_nosoftreserve,
            opt_disable_early_pci_dma,
            stub_log_threshold};
}

struct option_case {
    const char *line;
    flags expected;
};

constexpr flags defaults{0, 0, 0, 0, 0, 0, 0, 7};

// Takes f by value, so the shared defaults stay as they are and the one field named by the member
// pointer differs in the copy.
flags with(flags f, int flags::*field, int value)
{
    f.*field = value;
    return f;
}

TEST_F(options_test, WordsAndCombinations)
{
    // Rows with several words pin down precedence. A later "efi=" replaces the earlier list, so
    // "efi=nochunk efi=debug" leaves nochunk at 0 and the threshold at 10, while a bare "efi"
    // leaves the earlier list in force. A lone "--" ends the options, but "--=" does not.
    const option_case cases[] = {
        {"", defaults},
        {" \t ", defaults},
        {"nokaslr", with(defaults, &flags::nokaslr, 1)},
        {"quiet", with(defaults, &flags::threshold, 4)},
        {"quiet=0", with(defaults, &flags::threshold, 4)},
        {"noinitrd", with(defaults, &flags::noinitrd, 1)},
        {"no5lvl", with(defaults, &flags::no5lvl, 1)},
        {"nokaslr -- quiet", with(defaults, &flags::nokaslr, 1)},
        {"nokaslr --= quiet", {1, 0, 0, 0, 0, 0, 0, 4}},
        {"mem_encrypt=on", with(defaults, &flags::mem_encrypt, 1)},
        {"mem_encrypt=off,on", with(defaults, &flags::mem_encrypt, 1)},
        {"mem_encrypt=on mem_encrypt=off", with(defaults, &flags::mem_encrypt, -1)},
        {"mem_encrypt", defaults},
        {"mem_encrypt=only", defaults},
        {"efi=nochunk,nosoftreserve", {0, 0, 0, 0, 1, 1, 0, 7}},
        {"efi=nochunk efi=debug", with(defaults, &flags::threshold, 10)},
        {"efi=nochunk efi=", defaults},
        {"efi=nochunk efi", with(defaults, &flags::nochunk, 1)},
        {"efi=disable_early_pci_dma", with(defaults, &flags::pci_dma, 1)},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", defaults},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", defaults},
        {"efi=debug quiet", with(defaults, &flags::threshold, 4)},
        {"quiet efi=debug", with(defaults, &flags::threshold, 10)},
        {"\"nokaslr\"", with(defaults, &flags::nokaslr, 1)},
        {"xnokaslr nokaslrx video=vga video", defaults},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The options are globals that parsing changes, so without this reset a row would inherit
        // words from the row before it.
        test_state_reset_all();
        SetUp();
        EXPECT_EQ(parse_stub_options(c.line), EFI_SUCCESS);
        EXPECT_TRUE(current() == c.expected);
    }
}

TEST_F(options_test, NullLineAndPoolCopyFreed)
{
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    EXPECT_TRUE(firmware.pool.empty());
    parse_stub_options("nokaslr");
    ASSERT_EQ(firmware.pool.size(), 1u);
    // Seven characters of "nokaslr" plus the terminator.
    EXPECT_EQ(firmware.pool[0].size, 8u);
    EXPECT_EQ(firmware.pool[0].type, (uint32_t)EfiLoaderData);
    EXPECT_TRUE(firmware.pool[0].freed);
}

TEST_F(options_test, AllocationFailureChangesNothing)
{
    // The failure has to come before any word takes effect, so both words must leave their options
    // at the defaults.
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    EXPECT_EQ(parse_stub_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(current() == defaults);
}

TEST_F(options_test, OnlyThe2047BytesAreParsed)
{
    // 2040 bytes and the space make 2041, which leaves room for six more characters before the cut
    // at 2047.
    std::string line(2040, 'x');
    line += " nokaslr";  // "nokaslr" crosses byte 2047: seen as "nokasl"
    EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(opt_nokaslr, 0);
    EXPECT_EQ(firmware.pool[0].size, 2048u);

    // Here "nokaslr" ends at byte 2038, well inside the limit, so the missing separator is what
    // hides it.
    std::string fits(2030, 'x');
    fits += " nokaslr";
    fits += std::string(1000, 'y');
    EXPECT_EQ(parse_stub_options(fits.c_str()), EFI_SUCCESS);
    EXPECT_EQ(opt_nokaslr, 0);  // "nokaslryyy..." is one word
    // With a space after it the word counts, although the whole line is 3039 bytes long. The
    // option was still 0 until now, so the 1 comes from this parse.
    std::string spaced(2030, 'x');
    spaced += " nokaslr " + std::string(1000, 'y');
    parse_stub_options(spaced.c_str());
    EXPECT_EQ(opt_nokaslr, 1);
}

TEST_F(options_test, SoftReserveHonouredUnlessAsked)
{
    EXPECT_TRUE(soft_reserve_honoured());
    parse_stub_options("efi=nosoftreserve");
    EXPECT_FALSE(soft_reserve_honoured());
}

}  // namespace
