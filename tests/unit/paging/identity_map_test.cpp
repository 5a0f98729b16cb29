/*
 * Runs the identity-mapping code on table pages held in ordinary host memory and reads the result
 * back with a separate page walker, so entries are checked as a processor would follow them. The
 * tests share global state: the paging depth, boot_table_pool, boot_identity_map and
 * identity_top_table. A test that changes the depth or the physical width does so before fresh_map
 * and before any range is mapped. The first groups call identity_map_range or
 * kernel_ident_mapping_init on a fresh top table; the last group runs identity_map_setup against a
 * faked CR3 and real boot data. Halts are caught by the fake and judged by the serial output.
 */
#include "paging/identity_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/compiler.h"
#include "guest/sev.h"
#include "paging/paging_depth.h"
#include "runtime/reachable.h"
#include "tests/fakes/arch_fake.h"
#include "tests/unit/paging/page_walker.h"
#include "tests/unit/paging/paging_fixture.h"

namespace {

// --- the mapping table ----------------------------------------------------------------------

struct range_case {
    const char *name;
    bool five_level;
    uint64_t start, end;             // as handed to identity_map_range
    uint64_t first_page, last_page;  // the 2 MiB pages that end up mapped (first, last inclusive)
    // Counts each PDPT and page directory, and each PML4 when there are five levels. A range
    // across 512 GiB needs two PDPTs and two directories, so 4; a fifth level adds one PML4, so 5.
    // Across 256 TiB even the PML4 is doubled, which gives 6.
    uint64_t pages_taken;            // table pages beyond the top
};

class IdentityMapRange : public PagingTest, public ::testing::WithParamInterface<range_case> {};

TEST_P(IdentityMapRange, MapsExactlyTheRoundedRangeAsIdentityLeaves)
{
    const range_case &c = GetParam();
    set_five_level(c.five_level);
    fresh_map(32);
    identity_map_range(c.start, c.end);

    // The top table comes from the same pool, hence the 1. An empty range must leave pool_used at
    // exactly one page.
    EXPECT_EQ(boot_table_pool.pool_used, (1 + c.pages_taken) * kib4);
    std::vector<uint64_t> expected;
    // The bound is inclusive. For a case that maps nothing, first_page 1 and last_page 0 end the
    // loop before its first round, so the walker must find no page at all.
    for (uint64_t p = c.first_page; p <= c.last_page; p += mib2)
        expected.push_back(p);
    EXPECT_EQ(mapped_2m_pages(identity_top_table, c.five_level), expected);
    for (uint64_t p : expected) {
        // An offset inside the page shows that the low 21 bits pass through unchanged, which the
        // page's own start address could not show.
        walk_result w = walk_page_tables(identity_top_table, c.five_level, p + 0x1234);
        ASSERT_TRUE(w.mapped);
        EXPECT_EQ(w.physical, p + 0x1234);
        EXPECT_EQ(w.leaf_level, 2);
        EXPECT_EQ(w.leaf_entry & 0xfff, 0x1e3u) << "present, writable, accessed, dirty, large, global";
    }
    // Entries of the two top levels carry bit 58; the PDPT's do not.
    for (uint64_t p : expected) {
        // With four levels the top table is the PML4, so the top entry and the PML4 entry below
        // are the same one and are checked twice. With five levels the top entry is followed to a
        // separate PML4 first.
        uint64_t top_entry = table(identity_top_table)[(p >> top_level_shift) & 511];
        // The mask drops address bits 12 to 51 and keeps the flags at both ends of the entry. 0x63
        // is present, writable, accessed and dirty; the large bit 0x80 must be clear, since this
        // entry points to a table.
        EXPECT_EQ(top_entry & 0xfff0000000000fffull, 0x0400000000000063ull);
        uint64_t pml4 = c.five_level ? top_entry & walker_address_bits : identity_top_table;
        uint64_t pml4_entry = table(pml4)[(p >> 39) & 511];
        EXPECT_EQ(pml4_entry & 0xfff0000000000fffull, 0x0400000000000063ull);
        uint64_t pdpt_entry = table(pml4_entry & walker_address_bits)[(p >> 30) & 511];
        EXPECT_EQ(pdpt_entry & 0xfff0000000000fffull, 0x63ull);
    }
}

// first_page > last_page: nothing mapped.
const range_case range_cases[] = {
    {"inside_one_2m_page", false, 0x1000, 0x2000, 0, 0, 2},
    {"inside_one_2m_page_5level", true, 0x1000, 0x2000, 0, 0, 3},
    {"across_2m", false, mib2 - 1, mib2 + 1, 0, mib2, 2},
    {"end_on_boundary", false, 3 * mib2, 4 * mib2, 3 * mib2, 3 * mib2, 2},
    {"across_1g", false, gib1 - kib4, gib1 + kib4, gib1 - mib2, gib1, 3},
    {"across_1g_5level", true, gib1 - kib4, gib1 + kib4, gib1 - mib2, gib1, 4},
    {"across_512g", false, gib512 - 1, gib512 + 1, gib512 - mib2, gib512, 4},
    {"across_512g_5level", true, gib512 - 1, gib512 + 1, gib512 - mib2, gib512, 5},
    {"across_256t_5level", true, tib256 - 1, tib256 + 1, tib256 - mib2, tib256, 6},
    {"above_4g", false, 0x140000000, 0x140000001, 0x140000000, 0x140000000, 2},
    {"empty_on_boundary", false, 2 * mib2, 2 * mib2, 1, 0, 0},
    {"empty_inside_a_page", false, 0x5000, 0x5000, 0, 0, 2},  // still rounded outward
    {"start_above_end", false, 0x800000, 0x400000, 1, 0, 0},
    {"end_zero", false, 0x1000, 0, 1, 0, 0},
};

// The name becomes the suffix of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ranges, IdentityMapRange, ::testing::ValuesIn(range_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class IdentityMap : public PagingTest {};

// Both later calls round to the same 2 MiB page at 0 as the first one. The snapshot covers all 32
// pool pages, so a changed flag in an existing entry or a write to a page not yet taken would
// show.
TEST_F(IdentityMap, MappingTwiceTakesNoPageAndChangesNoEntry)
{
    fresh_map(32);
    identity_map_range(0x1000, 0x2000);
    std::vector<uint8_t> before(area, area + 32 * kib4);
    uint64_t used = boot_table_pool.pool_used;
    identity_map_range(0x1000, 0x2000);
    identity_map_range(0, mib2);
    EXPECT_EQ(boot_table_pool.pool_used, used);
    EXPECT_EQ(std::vector<uint8_t>(area, area + 32 * kib4), before);
}

// The range covers directory entries 1 to 4. The first three hold something in different ways and
// must stay; entry 4 is zero and is the only one filled, with 0x800000 | 0x1e3. A test of the
// present bit alone would overwrite entries 2 and 3.
TEST_F(IdentityMap, PresentLargeOrGlobalDirectoryEntriesAreNeverOverwritten)
{
    fresh_map(32);
    identity_map_range(0, mib2);  // builds the PDPT and PD for the first GiB
    uint64_t pdpt = table(identity_top_table)[0] & walker_address_bits;
    uint64_t *directory = table(table(pdpt)[0] & walker_address_bits);
    // 0x183 lacks the accessed and dirty bits (0x60) of the mapper's own leaves, so an overwrite
    // would be visible as 0x2001e3.
    directory[1] = 0x200000 | 0x183;  // the 32-bit entry's flags
    directory[2] = 0x80;              // large, not present
    directory[3] = 0x100;             // global, not present
    identity_map_range(mib2, 5 * mib2);
    EXPECT_EQ(directory[1], 0x200000u | 0x183u);
    EXPECT_EQ(directory[2], 0x80u);
    EXPECT_EQ(directory[3], 0x100u);
    EXPECT_EQ(directory[4], 4 * mib2 | 0x1e3);
}

TEST_F(IdentityMap, OneGibLeavesAreSkippedAndWrittenOnlyWhenAllowed)
{
    fresh_map(32);
    identity_map_range(0, mib2);
    uint64_t *pdpt = table(table(identity_top_table)[0] & walker_address_bits);
    // The large bit 0x80 makes this PDPT entry a leaf. Code that took it for a pointer to a page
    // directory would write entries into the memory at 1 GiB.
    pdpt[1] = gib1 | 0x83;
    identity_map_range(gib1, gib1 + mib2);
    EXPECT_EQ(pdpt[1], gib1 | 0x83) << "an existing 1 GiB leaf stays";

    // With 1 GiB leaves allowed, a whole aligned GiB takes one PDPT entry and no page directory,
    // so pool_used must not move. The entry for the third GiB becomes 0x80000000 | 0x1e3.
    boot_identity_map.allow_1g_leaves = 1;
    uint64_t used = boot_table_pool.pool_used;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_identity_map, identity_top_table, 2 * gib1, 3 * gib1), 0);
    EXPECT_EQ(pdpt[2], 2 * gib1 | 0x1e3);
    EXPECT_EQ(boot_table_pool.pool_used, used);
}

TEST_F(IdentityMap, AnAddressOffsetShiftsTheVirtualRange)
{
    fresh_map(32);
    // The offset is added to the virtual side only: physical 0 to 2 MiB appears at 1 GiB, so
    // virtual 0x40000010 leads to physical 0x10.
    boot_identity_map.address_offset = gib1;
    ASSERT_EQ(kernel_ident_mapping_init(&boot_identity_map, identity_top_table, 0, mib2), 0);
    walk_result w = walk_page_tables(identity_top_table, false, gib1 + 0x10);
    ASSERT_TRUE(w.mapped);
    EXPECT_EQ(w.physical, 0x10u);
}

// --- pool exhaustion ------------------------------------------------------------------------

struct exhaustion_case {
    bool five_level;
    uint64_t pool_pages;    // the top included
    // The range is mapped upwards, so the only page that can make it is the one just below 512
    // GiB. With four levels a pool of three holds the top, a PDPT and a directory, which completes
    // that page; the fourth page is still one short of the second PDPT and directory.
    uint64_t mapped_pages;  // 2 MiB pages that made it before the pool ran out
};

class IdentityMapExhausted : public PagingTest, public ::testing::WithParamInterface<exhaustion_case> {};

// [512 GiB - 2 MiB, 512 GiB + 2 MiB) needs two PDPTs and two PDs (and a PML4 with five
// levels): too small a pool fails at each level in turn.
TEST_P(IdentityMapExhausted, FailsWithMinus12AndLeavesNoReachableTableHalfLinked)
{
    const exhaustion_case &c = GetParam();
    set_five_level(c.five_level);
    fresh_map(c.pool_pages);
    EXPECT_EQ(kernel_ident_mapping_init(&boot_identity_map, identity_top_table, gib512 - mib2, gib512 + mib2), -12);
    // A failed call gives nothing back, so pool_used ends at the pool's size in every case, even
    // when the last page taken was never linked.
    EXPECT_EQ(boot_table_pool.pool_used, boot_table_pool.pool_size) << "pages taken stay taken";

    // A table linked before it was filled would show up empty.
    for (uint64_t t : reachable_tables(identity_top_table, c.five_level)) {
        // The top table is reachable from the start, so it may be empty when nothing was mapped.
        // Every other reachable table must hold at least one present entry.
        if (t == identity_top_table && c.mapped_pages == 0)
            continue;
        bool any = false;
        for (int i = 0; i < 512; i++)
            any |= table(t)[i] & 1;
        EXPECT_TRUE(any) << "reachable table 0x" << std::hex << t << " is empty";
    }
    std::vector<uint64_t> expected;
    if (c.mapped_pages)
        expected.push_back(gib512 - mib2);
    EXPECT_EQ(mapped_2m_pages(identity_top_table, c.five_level), expected);
}

INSTANTIATE_TEST_SUITE_P(Pools, IdentityMapExhausted,
                         ::testing::Values(exhaustion_case{false, 1, 0}, exhaustion_case{false, 2, 0},
                                           exhaustion_case{false, 3, 1}, exhaustion_case{false, 4, 1},
                                           // With five levels the new PML4 is linked only once
                                           // it is complete, so nothing becomes reachable.
                                           exhaustion_case{true, 2, 0}, exhaustion_case{true, 3, 0},
                                           exhaustion_case{true, 4, 0}, exhaustion_case{true, 5, 0}));

// The pool holds the top and one more page, while the first 2 MiB need both a PDPT and a
// directory. identity_map_range turns the resulting error into a halt, where
// kernel_ident_mapping_init would return it.
TEST_F(IdentityMap, ExhaustionHaltsWithTheExactMessage)
{
    fresh_map(2);
    bool halted = fake_runs_into_halt([] { identity_map_range(0, mib2); });
    EXPECT_TRUE(halted);
    EXPECT_EQ(serial(), halted_with("Error: kernel_ident_mapping_init() failed\n"));
}

// Addresses rise from pool_base by 4 KiB a call: 0x10000, then 0x11000. Once pool_used equals the
// size, the answer is 0, which callers must read as no page, and pool_used stays at 0x2000 instead
// of running past the end.
TEST_F(IdentityMap, TheLastPoolPageIsHandedOutOnceAndThenNone)
{
    table_page_pool pool{0x10000, 2 * kib4, 0};
    EXPECT_EQ(take_table_page(&pool), 0x10000u);
    EXPECT_EQ(take_table_page(&pool), 0x11000u);
    EXPECT_EQ(take_table_page(&pool), 0u);
    EXPECT_EQ(pool.pool_used, 2 * kib4);
}

// --- ranges out of reach -------------------------------------------------------------------

struct reach_case {
    const char *name;
    uint8_t physical_bits;
    bool five_level;
    uint64_t start, end;  // as handed to identity_map_range
    bool refused;
};

class IdentityMapReach : public PagingTest, public ::testing::WithParamInterface<reach_case> {};

// An entry for a page beyond the physical width holds reserved bits, and one beyond the
// canonical half is never used: such a range halts before any table is written, and the
// last 2 MiB page within reach is still mapped.
TEST_P(IdentityMapReach, RangesBeyondReachHaltBeforeAnyTableIsWritten)
{
    const reach_case &c = GetParam();
    // Filling the cached width makes the case's value count, whatever the processor reports. It
    // must be in place before the range is mapped, because the refusal depends on it.
    reachable_physical_bits_cache = c.physical_bits;
    set_five_level(c.five_level);
    fresh_map(32);
    bool halted = fake_runs_into_halt([&] { identity_map_range(c.start, c.end); });
    ASSERT_EQ(halted, c.refused);
    if (c.refused) {
        EXPECT_EQ(serial(), halted_with("Error: identity map refused a range out of the processor's reach\n"));
        // One page is the top that fresh_map took. Together with the scan of all 32 pages this
        // shows that a range which is partly in reach is refused as a whole and not mapped up to
        // the limit.
        EXPECT_EQ(boot_table_pool.pool_used, kib4) << "a table page beyond the top was taken";
        for (uint64_t i = 0; i < 32 * kib4; i++)
            ASSERT_EQ(area[i], 0) << "pool byte 0x" << std::hex << i << " written";
    } else {
        EXPECT_EQ(serial(), "");
        // The end is exclusive, so end - 1 is the last byte that must be reachable.
        for (uint64_t address : {c.start, c.end - 1}) {
            walk_result w = walk_page_tables(identity_top_table, c.five_level, address);
            EXPECT_TRUE(w.mapped && w.physical == address) << std::hex << address;
        }
    }
}

constexpr uint64_t tib1 = 1ull << 40;
// Four levels translate 48-bit addresses, and the lower canonical half is 2^47 bytes, or 128 TiB.
constexpr uint64_t canonical_4level_end = 1ull << 47;

// The limit applies to the range after rounding: tib1 + 1 as an end grows to tib1 + 2 MiB and is
// refused although the start is in reach. The cases near the top of the address space still round
// without wrapping, for example 0xffffffffffc00001 to 0xffffffffffe00000.
const reach_case reach_cases[] = {
    // 40 bits (QEMU's), 4-level paging: the reach ends at 1 TiB.
    {"last_page_below_the_width", 40, false, tib1 - mib2, tib1, false},
    {"at_the_width", 40, false, tib1, tib1 + 1, true},
    {"straddling_the_width", 40, false, tib1 - kib4, tib1 + kib4, true},
    {"rounded_up_across_the_width", 40, false, tib1 - mib2, tib1 + 1, true},
    // 52 bits, 4-level paging: the canonical half ends first, at 128 TiB.
    {"last_page_below_the_canonical_end", 52, false, canonical_4level_end - mib2, canonical_4level_end, false},
    {"at_the_canonical_end", 52, false, canonical_4level_end, canonical_4level_end + mib2, true},
    {"straddling_the_canonical_end", 52, false, canonical_4level_end - kib4, canonical_4level_end + kib4, true},
    {"non_canonical", 52, false, 1ull << 52, (1ull << 52) + 1, true},
    {"canonical_high_half", 52, false, 0xffff800000000000ull, 0xffff800000001000ull, true},
    {"near_the_top_of_the_address_space", 52, false, 0xffffffffffc00000ull, 0xffffffffffc00001ull, true},
    // The architecture's 36 bits without the CPUID leaf.
    {"last_page_below_36_bits", 36, false, (1ull << 36) - mib2, 1ull << 36, false},
    {"at_36_bits", 36, false, 1ull << 36, (1ull << 36) + 1, true},
    // 5-level paging: 128 TiB is canonical now, the physical width is what ends the reach.
    {"above_the_4level_half_5level", 52, true, canonical_4level_end, canonical_4level_end + mib2, false},
    {"last_page_below_the_width_5level", 52, true, (1ull << 52) - mib2, 1ull << 52, false},
    {"at_the_width_5level", 52, true, 1ull << 52, (1ull << 52) + 1, true},
    {"straddling_46_bits_5level", 46, true, (1ull << 46) - kib4, (1ull << 46) + kib4, true},
    {"beyond_46_bits_though_canonical_5level", 46, true, canonical_4level_end, canonical_4level_end + 1, true},
    {"non_canonical_5level", 52, true, 1ull << 57, (1ull << 57) + 1, true},
    {"near_the_top_of_the_address_space_5level", 52, true, 0xfffffffffe000000ull, 0xfffffffffe000001ull, true},
};

INSTANTIATE_TEST_SUITE_P(Reach, IdentityMapReach, ::testing::ValuesIn(reach_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the set-up -----------------------------------------------------------------------------

// The image at 16 MiB, as numbers: nothing in it is read.
constexpr uint64_t image_start = 0x1000000, image_end = 0x2070000;

// Gives identity_map_setup a zero page, a command line and setup_data records at real host
// addresses, so the expected pages depend on where the allocator put them. The records and the
// command line must outlive the call, because the zero page holds only their addresses.
class IdentitySetup : public PagingTest {
  protected:
    zero_page *block = nullptr;
    std::string command_line = "console=ttyS0";
    std::vector<std::vector<uint8_t>> records;

    void SetUp() override
    {
        PagingTest::SetUp();
        block = static_cast<zero_page *>(std::aligned_alloc(kib4, sizeof(zero_page)));
        std::memset(block, 0, sizeof *block);
        // Stores the address of the string's buffer and not its text, so command_line must not be
        // changed after this.
        set_command_line(command_line.c_str());
    }
    void TearDown() override
    {
        std::free(block);
        PagingTest::TearDown();
    }
    void set_command_line(const char *text)
    {
        uint64_t address = reinterpret_cast<uint64_t>(text);
        // The address is split over two 32-bit fields: 0x7f1234567890 becomes 0x34567890 here and
        // 0x7f12 in the extension. A null pointer leaves both at 0.
        block->hdr.cmd_line_ptr = static_cast<uint32_t>(address);
        block->ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    }
    // A setup_data chain in host memory, records in the given order.
    void add_records(std::vector<uint32_t> lengths)
    {
        records.clear();
        for (uint32_t len : lengths)
            records.emplace_back(sizeof(setup_data_record) + len, 0);
        uint64_t next = 0;
        // Links from the last record back to the first, so each successor's address is known when
        // it is needed. With lengths {0, 100} the second record gets next 0, the first gets the
        // address of the second, and setup_data ends up at the first. An empty list leaves
        // setup_data at 0.
        for (size_t i = records.size(); i-- > 0;) {
            auto *r = reinterpret_cast<setup_data_record *>(records[i].data());
            r->next = next;
            r->len = lengths[i];
            next = reinterpret_cast<uint64_t>(r);
        }
        block->hdr.setup_data = next;
    }
    // The 32-bit entry's map in area pages 0-5: the first 4 GiB in 2 MiB pages.
    void build_entry32_map()
    {
        std::memset(area, 0, 6 * kib4);
        // Page 0 is the PML4, page 1 the PDPT and pages 2 to 5 are the four directories. The last
        // directory's entry 511 comes out as 0xffe00183, the 2 MiB just below 4 GiB.
        table(area_page(0))[0] = area_page(1) | 0x7;
        for (uint64_t g = 0; g < 4; g++) {
            table(area_page(1))[g] = area_page(2 + g) | 0x7;
            for (uint64_t i = 0; i < 512; i++)
                table(area_page(2 + g))[i] = (g * gib1 + i * mib2) | 0x183;
        }
    }
    void setup() { identity_map_setup(block, area, image_start, image_end); }
    static uint64_t page_of(const void *p) { return reinterpret_cast<uint64_t>(p) & ~(mib2 - 1); }
    void expect_mapped(uint64_t address)
    {
        walk_result w = walk_page_tables(identity_top_table, five_level(), address);
        EXPECT_TRUE(w.mapped && w.physical == address) << "0x" << std::hex << address << " is not identity-mapped";
    }
};

// CR3 at area page 0 tells the set-up that the map there is already in force, so it extends that
// map. The pool then starts behind the six pages in use, which leaves 26 of the 32 pages, or
// 0x1a000 bytes.
TEST_F(IdentitySetup, KeepsTheEntry32MapAndMapsTheRestBeside)
{
    build_entry32_map();
    std::vector<uint8_t> entry32(area, area + 6 * kib4);
    fake.cr3 = area_page(0);
    add_records({64});
    setup();

    EXPECT_EQ(identity_top_table, area_page(0));
    EXPECT_EQ(boot_table_pool.pool_base, area_page(6));
    EXPECT_EQ(boot_table_pool.pool_size, 0x1a000u);
    EXPECT_EQ(fake.cr3, area_page(0));
    // The 4 GiB map is intact, flags and all.
    for (uint64_t a : {0ull, 0x1000000ull, 0xfffff000ull}) {
        walk_result w = walk_page_tables(identity_top_table, false, a);
        EXPECT_TRUE(w.mapped);
        EXPECT_EQ(w.leaf_entry & 0xfff, 0x183u);
    }
    // Only the four directories must be unchanged byte for byte. The PML4 and PDPT above them may
    // gain entries for host addresses beyond 4 GiB.
    for (uint64_t g = 0; g < 4; g++)
        EXPECT_EQ(0, std::memcmp(area + (2 + g) * kib4, entry32.data() + (2 + g) * kib4, kib4));
    expect_mapped(reinterpret_cast<uint64_t>(block));
    expect_mapped(reinterpret_cast<uint64_t>(command_line.c_str()));
    expect_mapped(reinterpret_cast<uint64_t>(records[0].data()));
    // Unused pool pages are zero; page 32 is not part of the pool.
    for (uint64_t p = 6 + boot_table_pool.pool_used / kib4; p < 32; p++)
        for (uint64_t i = 0; i < 512; i++)
            ASSERT_EQ(table(area_page(p))[i], 0u);
    EXPECT_EQ(area[32 * kib4], junk);
    EXPECT_EQ(active_boot_params, block);
}

TEST_F(IdentitySetup, StartersTablesAreReplacedByOnlyTheListedRanges)
{
    // The starter's own map: anything but area page 0.
    std::vector<uint64_t> starter(1024, 0);
    // 1024 entries are 8 KiB, so a whole 4 KiB table still fits after its start has been aligned
    // up.
    uint64_t starter_top = align_up(reinterpret_cast<uint64_t>(starter.data()), kib4);
    fake.cr3 = starter_top | 0x18;  // flag bits in CR3 are not part of the address
    add_records({0, 100});
    setup();

    EXPECT_EQ(identity_top_table, area_page(0)) << "the pool's first page is the new top";
    EXPECT_EQ(boot_table_pool.pool_base, area_page(0));
    EXPECT_EQ(boot_table_pool.pool_size, 0x20000u);
    EXPECT_EQ(fake.cr3, area_page(0));
    std::vector<uint64_t> want;
    // The image ends inside the page at 0x2000000, so that page counts too and the loop yields
    // nine pages.
    for (uint64_t p = image_start; p < image_end; p += mib2)
        want.push_back(p);
    want.insert(want.end(), {page_of(block), page_of(command_line.c_str()), page_of(records[0].data()),
                             page_of(records[1].data())});
    // The record of length 100 may straddle a 2 MiB boundary.
    uint64_t record_end = reinterpret_cast<uint64_t>(records[1].data()) + 16 + 100 - 1;
    want.push_back(record_end & ~(mib2 - 1));
    // The block, the command line and the records can share a 2 MiB page, while the walker reports
    // each mapped page once and in ascending order.
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(mapped_2m_pages(identity_top_table, false), want);
}

TEST_F(IdentitySetup, NoCommandLineMapsTheFirstTwoMib)
{
    // Any top other than area page 0 makes the set-up build a new map. That matters here: the 4
    // GiB map would cover 2 MiB as well, and the last check could not hold.
    fake.cr3 = 0x7000;
    set_command_line(nullptr);
    setup();
    expect_mapped(0);
    expect_mapped(mib2 - 1);
    EXPECT_FALSE(walk_page_tables(identity_top_table, false, mib2).mapped);
}

// The PML5 sits in page 32, behind the pool, and its entry 0 leads to area page 0. The set-up must
// compare that PML4, not CR3 itself, with area page 0; otherwise it would clear the live 4 GiB map
// and start again.
TEST_F(IdentitySetup, FiveLevelKeepsTheEntry32MapUnderTheSwitchedTop)
{
    set_five_level(true);
    build_entry32_map();
    std::memset(area + 32 * kib4, 0, kib4);
    table(area_page(32))[0] = area_page(0) | 0x67;
    fake.cr3 = area_page(32);
    setup();
    EXPECT_EQ(identity_top_table, area_page(32));
    EXPECT_EQ(boot_table_pool.pool_base, area_page(6));
    expect_mapped(0x80000000);
    expect_mapped(reinterpret_cast<uint64_t>(block));
}

TEST_F(IdentitySetup, FiveLevelFromTheStartersTablesBuildsAPml5)
{
    set_five_level(true);
    // The starter's PML5, whose entry 0 the set-up reads to find the PML4 in force.
    std::vector<uint64_t> starter(1024, 0);
    uint64_t starter_top = align_up(reinterpret_cast<uint64_t>(starter.data()), kib4);
    // Entry 0 leads to 0x9000 and not to area page 0, so this map is not extended and the whole
    // pool serves the new one.
    table(starter_top)[0] = 0x9000 | 0x67;
    fake.cr3 = starter_top;
    setup();
    EXPECT_EQ(identity_top_table, area_page(0));
    EXPECT_EQ(table(area_page(0))[0] >> 58 & 1, 1u);
    expect_mapped(image_start);
    expect_mapped(reinterpret_cast<uint64_t>(block));
    // 64 MiB lies beyond image_end and in none of the listed ranges, so a mapping there would mean
    // that more than those ranges was mapped.
    EXPECT_FALSE(walk_page_tables(identity_top_table, true, 0x4000000).mapped);
}

TEST_F(IdentitySetup, TheEncryptionBitIsInEveryEntryAndOutOfTheAddressMask)
{
    memory_encryption_mask = 1ull << 47;  // above every host address
    // The walker has to drop the same bit from each entry, or it would take it for part of the
    // next table's address.
    walker_encryption_bit = memory_encryption_mask;
    fake.cr3 = 0x5000 | memory_encryption_mask;
    setup();
    // The mask must lose bit 47, giving 0x000f7fffffffffff. With the bit left in, following a
    // table entry would lead to an address 128 TiB too high.
    EXPECT_EQ(physical_address_mask, 0x000fffffffffffffull & ~(1ull << 47));
    EXPECT_EQ(boot_identity_map.leaf_flags, (1ull << 47) | 0x1e3);
    EXPECT_EQ(boot_identity_map.table_flags, (1ull << 47) | 0x63);
    walk_result w = walk_page_tables(identity_top_table, false, image_start);
    ASSERT_TRUE(w.mapped);
    EXPECT_EQ(w.physical, image_start);
    EXPECT_EQ(w.leaf_entry, image_start | 1ull << 47 | 0x1e3);
    EXPECT_EQ(table(identity_top_table)[0] & (1ull << 47), 1ull << 47);
}

// Beside the top and one PDPT, 32 pages leave room for at most 30 directories, so the set-up must
// fail by the 31st GiB.
TEST_F(IdentitySetup, RunningOutOfPagesHaltsWithTheMessage)
{
    fake.cr3 = 0x5000;
    // 40 GiB of image: one page directory each, more than the pool holds.
    bool halted = fake_runs_into_halt([&] { identity_map_setup(block, area, 0, 40 * gib1); });
    EXPECT_TRUE(halted);
    EXPECT_EQ(serial(), halted_with("Error: kernel_ident_mapping_init() failed\n"));
}

}  // namespace
