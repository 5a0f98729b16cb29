#include "paging/paging_depth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/sev.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/low_memory.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

// What choose_paging_depth asked the switch for; the switch itself runs only in the image.
struct switch_call {
    zero_page *block;
    uint64_t new_top_page;
    bool to_five_level;
};
std::vector<switch_call> switch_calls;

}  // namespace

void depth_switch_perform(zero_page *block, uint64_t new_top_page, bool to_five_level)
{
    switch_calls.push_back({block, new_top_page, to_five_level});
}

namespace {

constexpr uint32_t la57 = 1u << 16;
// With this new top page, the scratch buffers the decision uses are the test binary's own.
uint64_t own_top_page()
{
    return reinterpret_cast<uint64_t>(_end) - 0x1000;
}

class PagingDepth : public PagingTest {
  protected:
    zero_page *block = nullptr;
    // Below 4 GiB: a set sentinel clears the command line address's high half.
    low_memory command_line_memory{4096};

    void SetUp() override
    {
        PagingTest::SetUp();
        switch_calls.clear();
        block = static_cast<zero_page *>(std::aligned_alloc(4096, sizeof(zero_page)));
        std::memset(block, 0, sizeof *block);
    }
    void TearDown() override
    {
        std::free(block);
        PagingTest::TearDown();
    }
    void set_command_line(const char *text)
    {
        uint64_t address = reinterpret_cast<uint64_t>(command_line_memory.place_at_end(text));
        block->hdr.cmd_line_ptr = static_cast<uint32_t>(address);
        block->ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    }
    void processor(uint32_t max_leaf, uint32_t leaf7_ecx, bool in_five_level)
    {
        fake_cpuid_set(0, 0, {max_leaf, 0, 0, 0});
        fake_cpuid_set(7, 0, {0, 0, leaf7_ecx, 0});
        fake.cr4 = 0x20 | (in_five_level ? CR4_LA57 : 0);
    }
};

struct decision_case {
    const char *name;
    uint32_t max_leaf, leaf7_ecx;
    const char *cmdline;  // null: no command line
    bool in_five_level;
    bool chose_five;
    int switch_to;  // -1 no switch, 0 to 4-level, 1 to 5-level
};

class PagingDepthDecision : public PagingDepth, public ::testing::WithParamInterface<decision_case> {};

TEST_P(PagingDepthDecision, GeometryAndSwitch)
{
    const decision_case &c = GetParam();
    processor(c.max_leaf, c.leaf7_ecx, c.in_five_level);
    if (c.cmdline)
        set_command_line(c.cmdline);
    choose_paging_depth(block, own_top_page());

    EXPECT_EQ(active_boot_params, block);
    EXPECT_EQ(five_level_paging, c.chose_five ? 1u : 0u);
    EXPECT_EQ(top_level_shift, c.chose_five ? 48u : 39u);
    EXPECT_EQ(pml4_entries, c.chose_five ? 512u : 1u);
    if (c.switch_to < 0) {
        EXPECT_TRUE(switch_calls.empty());
    } else {
        ASSERT_EQ(switch_calls.size(), 1u);
        EXPECT_EQ(switch_calls[0].block, block);
        EXPECT_EQ(switch_calls[0].new_top_page, own_top_page());
        EXPECT_EQ(switch_calls[0].to_five_level, c.switch_to == 1);
    }
    if (c.max_leaf <= 6) {
        EXPECT_EQ(fake.cpuid_reads[7ull << 32], 0) << "leaf 7 read beyond the highest leaf";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PagingDepthDecision,
                         ::testing::Values(decision_case{"la57_up", 0xd, la57, "quiet", false, true, 1},
                                           decision_case{"la57_already", 0xd, la57, "quiet", true, true, -1},
                                           decision_case{"no5lvl_down", 0xd, la57, "quiet no5lvl", true, false, 0},
                                           decision_case{"no5lvl_stays", 0xd, la57, "no5lvl", false, false, -1},
                                           decision_case{"no_cmdline_down", 0xd, la57, nullptr, true, false, 0},
                                           decision_case{"no_cmdline_stays", 0xd, la57, nullptr, false, false, -1},
                                           decision_case{"no5lvl_word_only", 0xd, la57, "no5lvlx", false, true, 1},
                                           decision_case{"no_la57_down", 0xd, 0, "quiet", true, false, 0},
                                           decision_case{"no_la57_stays", 0xd, 0, "quiet", false, false, -1},
                                           decision_case{"max_leaf_6", 6, la57, "quiet", false, false, -1},
                                           decision_case{"max_leaf_7", 7, la57, "quiet", false, true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PagingDepth, ASetSentinelSanitisesTheBlockBeforeTheDecision)
{
    processor(0xd, 0, false);
    set_command_line("quiet");
    block->sentinel = 1;
    block->e820_entries = 1;
    block->e820_table[0] = {0, 0x9fc00, 1};
    std::memset(block->unused_054, 0x5a, sizeof block->unused_054);  // not kept
    uint64_t cmdline = block->hdr.cmd_line_ptr;
    choose_paging_depth(block, own_top_page());
    EXPECT_EQ(block->sentinel, 0);
    EXPECT_EQ(block->unused_054[0], 0);
    EXPECT_EQ(block->hdr.cmd_line_ptr, cmdline);
    EXPECT_EQ(block->e820_entries, 1);
    EXPECT_EQ(block->e820_table[0].size, 0x9fc00u);
}

TEST_F(PagingDepth, AClearSentinelLeavesTheBlockAlone)
{
    processor(0xd, 0, false);
    std::memset(block->unused_054, 0x5a, sizeof block->unused_054);
    choose_paging_depth(block, own_top_page());
    EXPECT_EQ(block->unused_054[0], 0x5a);
}

// --- where the switch borrows its pages -----------------------------------------------------

struct area_case {
    const char *name;
    bool uefi;
    uint32_t base_kib, ebda_segment;
    std::vector<e820_record> e820;
    std::vector<paging_avoid_range> avoid;
    uint64_t area;
};

class TrampolineArea : public PagingDepth, public ::testing::WithParamInterface<area_case> {};

TEST_P(TrampolineArea, Chosen)
{
    const area_case &c = GetParam();
    if (c.uefi)
        std::memcpy(&block->efi.loader_tag, "EL64", 4);
    block->e820_entries = static_cast<uint8_t>(c.e820.size());
    for (size_t i = 0; i < c.e820.size(); i++)
        block->e820_table[i] = c.e820[i];
    EXPECT_EQ(trampoline_area_choose(block, c.base_kib, c.ebda_segment, c.avoid.data(),
                                     static_cast<uint32_t>(c.avoid.size())),
              c.area);
}

// RAM [0, 639 KiB) and [1 MiB, 1 GiB), SeaBIOS's usual map.
const std::vector<e820_record> bios_map = {
    {0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {0x100000, 0x3ff00000, 1}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TrampolineArea,
    ::testing::Values(
        // 639 KiB of base memory is above 0x9f000: clamped; the EBDA at 639 KiB is not below.
        area_case{"bios_639k", false, 639, 0x9fc0, bios_map, {}, 0x9d000},
        // An EBDA below the base memory size bounds the area.
        area_case{"ebda_bounds", false, 600, 0x8000, bios_map, {}, 0x7e000},
        // An EBDA at or below 128 KiB is not believed; nor base memory below 128 KiB.
        area_case{"ebda_too_low", false, 600, 0x2000, bios_map, {}, 0x94000},
        area_case{"base_too_low", false, 100, 0, bios_map, {}, 0x9d000},
        area_case{"base_zero", false, 0, 0, bios_map, {}, 0x9d000},
        // UEFI: 0x9f000 whatever the BIOS data area says.
        area_case{"uefi", true, 300, 0x3000, bios_map, {}, 0x9d000},
        // The highest usable entry below the bound wins; reserved entries are skipped.
        area_case{"two_entries",
                  false,
                  639,
                  0,
                  {{0, 0x50000, 1}, {0x60000, 0x10000, 1}, {0x80000, 0x1000, 1}, {0x90000, 0x10000, 2}},
                  {},
                  0x6e000},
        // An entry ending below the bound gives its own top pages, rounded down to a page.
        area_case{"entry_end_rounded", false, 639, 0, {{0x10000, 0x40800, 1}}, {}, 0x4e000},
        // Only [0, 0x1000) usable: the subtraction would wrap; the fallback is used.
        area_case{"wrap_fallback", false, 639, 0, {{0, 0x1000, 1}}, {}, 0x9d000},
        area_case{"no_e820", false, 639, 0, {}, {}, 0x9d000},
        // The block, command line and image are never borrowed.
        area_case{"avoid_block", false, 639, 0, bios_map, {{0x9e000, 0x9f000}}, 0x9c000},
        area_case{"avoid_just_below", false, 639, 0, bios_map, {{0x9c000, 0x9d000}}, 0x9d000},
        area_case{"avoid_two", false, 639, 0, bios_map, {{0x9e000, 0x9f000}, {0x9b800, 0x9c800}}, 0x99000},
        area_case{"avoid_fallback", false, 639, 0, {}, {{0x9d000, 0x9e000}}, 0x9b000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PagingDepth, TheE820CountIsClamped)
{
    block->e820_entries = 200;  // more than the table holds
    block->e820_table[127] = {0x40000, 0x10000, 1};
    EXPECT_EQ(trampoline_area_choose(block, 639, 0, nullptr, 0), 0x4e000u);
}

// --- the new top table ----------------------------------------------------------------------

TEST_F(PagingDepth, ToFiveLevelThePml4InForceBecomesEntryZero)
{
    std::vector<uint64_t> page(512, 0xdead);
    depth_switch_build_top(page.data(), 0x1234000 | 0x18, true);
    EXPECT_EQ(page[0], 0x1234000u | 0x67);
    for (int i = 1; i < 512; i++)
        ASSERT_EQ(page[i], 0u);
}

TEST_F(PagingDepth, ToFourLevelThePml4UnderEntryZeroIsCopiedWithoutTheEncryptionBit)
{
    memory_encryption_mask = 1ull << 47;
    uint64_t *pml5 = table(area_page(0));
    uint64_t *pml4 = table(area_page(1));
    std::memset(pml5, 0, 4096);
    for (int i = 0; i < 512; i++)
        pml4[i] = 0x1000u * i | 0x63;
    pml5[0] = area_page(1) | memory_encryption_mask | 0x67;
    pml5[1] = 0x5000 | 0x67;  // above 256 TiB: dropped
    std::vector<uint64_t> page(512, 0);
    depth_switch_build_top(page.data(), area_page(0) | memory_encryption_mask, false);
    EXPECT_EQ(0, std::memcmp(page.data(), pml4, 4096));
}

}  // namespace
