/*
 * Checks how a load address is chosen, from the command line to the final physical and virtual
 * base. The option tests run the parser alone, and the overlap and EFI tests call
 * placement_offer_regions directly and read slot_runs, slot_run_count and slot_total. The
 * PickLoadAddress tests go through pick_random_load_address, which does the whole job and draws
 * from entropy_sequence, physical before virtual. These tables, the limit and the reach are
 * globals that add up or persist between calls, so a test that runs the code twice has to clear or
 * set them again in between.
 */
#include "placement/randomize.h"

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "efi/lib/efi_types.h"
#include "paging/paging_depth.h"
#include "placement/acpi.h"
#include "placement/slots.h"
#include "runtime/console.h"
#include "runtime/efi_facts.h"
#include "runtime/heap.h"
#include "runtime/reachable.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/reach_end_memory.h"
#include "tests/unit/placement/placement_fixture.h"

namespace {

// 68 MiB. The run lengths expected below depend on it: a free piece of 100 MiB holds (100 - 68) /
// 2 + 1 = 17 positions at 2 MiB steps.
constexpr uint64_t span = 0x4400000;  // this image's output_span
constexpr uint64_t limit46 = 1ull << 46;
// (0x3bc00000 - 0x1000000) / 2 MiB = 470 steps, so 471 positions. The last one plus span ends
// exactly at 0x40000000, so a change of span changes this count too.
constexpr uint64_t virtual_positions = 471;  // 0x1000000 .. 0x3bc00000

// --- memory options --------------------------------------------------------------------------

struct option_case {
    const char *cmdline;
    // The defaults describe a command line that changes nothing, so a row names only the effects
    // it expects.
    uint64_t limit = limit46;
    std::vector<memory_range> reserved = {};
    bool overflow = false;
    bool gib_pages = false;
    // Count of 1 GiB pages still to be kept free. It is taken from hugepages= only while the last
    // hugepagesz= before it was 1G.
    uint64_t pending = 0;
    const char *console = "";
};

class MemoryOptions : public PlacementTest, public ::testing::WithParamInterface<option_case> {};

TEST_P(MemoryOptions, Parse)
{
    const option_case &c = GetParam();
    // Parsing only ever lowers the limit in these rows ("mem=2G mem=8G" stays at 2 GiB), so it has
    // to start from the highest value.
    placement_limit = limit46;
    // The parser takes a writable buffer, so it gets a copy and the literal in the table stays
    // intact for the failure messages.
    std::string copy = c.cmdline;
    placement_parse_memory_options(copy.data());
    EXPECT_EQ(placement_limit, c.limit) << c.cmdline;
    // User reservations share avoided_ranges with the image, initrd, command line and boot
    // parameters. They start at AVOIDED_MEMMAP_FIRST and are kept in the order given.
    std::vector<memory_range> got(avoided_ranges + AVOIDED_MEMMAP_FIRST,
                                  avoided_ranges + AVOIDED_MEMMAP_FIRST + memmap_range_count);
    EXPECT_EQ(got, c.reserved) << c.cmdline;
    // Entries past the count must stay at size 0, since size 0 is what marks an entry as avoiding
    // nothing.
    for (int i = AVOIDED_MEMMAP_FIRST + memmap_range_count; i < AVOIDED_RANGE_COUNT; ++i)
        EXPECT_EQ(avoided_ranges[i].size, 0u) << c.cmdline;
    EXPECT_EQ(memmap_overflow != 0, c.overflow) << c.cmdline;
    EXPECT_EQ(gib_page_size_set != 0, c.gib_pages) << c.cmdline;
    EXPECT_EQ(pending_gib_pages, c.pending) << c.cmdline;
    EXPECT_EQ(serial(), c.console) << c.cmdline;
}

// Expected once for the row that gives hugepagesz=1G twice. The setting itself still holds, and
// the count after it is taken.
const char *repeat_warning = "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n";

// Names must match whole ("xmem=" and "memory=" do nothing) and parsing stops at "--". A memmap
// size without a start acts as a limit, so "memmap=1G" equals "mem=1G". Once four ranges are
// stored, any further item sets the overflow flag, even a bare size: "512M" as the fifth item
// leaves the limit at 2^46.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryOptions,
    ::testing::Values(
        option_case{"quiet splash"}, option_case{"  \t mem=1G", 1 * GiB}, option_case{"mem=8G mem=2G", 2 * GiB},
        option_case{"mem=2G mem=8G", 2 * GiB}, option_case{"mem=nopentium"}, option_case{"mem"}, option_case{"mem="},
        // "mem=0" limits nothing, and what follows still counts.
        option_case{"mem=0 memmap=100M#1G", limit46, {{1 * GiB, 100 * MiB}}},
        option_case{"mem=1G -- mem=512M", 1 * GiB}, option_case{"-- mem=1G"}, option_case{"xmem=1G memory=1G"},
        option_case{"memmap=1G", 1 * GiB}, option_case{"memmap=100M#0", 100 * MiB},
        // A start with size 0: stored, but it avoids nothing.
        option_case{"memmap=0#1G", limit46, {{1 * GiB, 0}}},
        option_case{"memmap=100M$0x40000000", limit46, {{1 * GiB, 100 * MiB}}},
        option_case{"memmap=64K!4G", limit46, {{4 * GiB, 64 * KiB}}}, option_case{"memmap=1G@2G"},
        option_case{"memmap=exactmap,100M#1G"},
        option_case{"memmap=100M#1G,exactmap,200M#2G", limit46, {{1 * GiB, 100 * MiB}}},
        option_case{"memmap=xyz,100M#1G"}, option_case{"memmap=100M#1G,512M", 512 * MiB, {{1 * GiB, 100 * MiB}}},
        option_case{"memmap=1M#1G,1M#2G,1M#3G,1M#4G",
                    limit46,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}}},
        // A fifth range, in the same option or a later one, cannot be kept: no physical choice.
        option_case{"memmap=1M#1G,1M#2G,1M#3G,1M#4G,1M#5G",
                    limit46,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}},
                    true},
        option_case{"memmap=1M#1G,1M#2G,1M#3G,1M#4G,512M",
                    limit46,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}},
                    true},
        option_case{"memmap=1M#1G,1M#2G memmap=1M#3G,1M#4G memmap=1M#5G",
                    limit46,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}},
                    true},
        option_case{"hugepagesz=1G hugepages=4", limit46, {}, false, true, 4},
        option_case{"hugepages=4 hugepagesz=1G", limit46, {}, false, true, 0},
        option_case{"hugepagesz=1G hugepages=0x10", limit46, {}, false, true, 16},
        option_case{"hugepagesz=1G hugepagesz=1G hugepages=2", limit46, {}, false, true, 2, repeat_warning},
        option_case{"hugepagesz=1G hugepagesz=2M hugepages=3"}, option_case{"hugepagesz=2M hugepages=3"},
        option_case{"hugepagesz=1G default_hugepages=5 xhugepages=6", limit46, {}, false, true, 0}));

// --- the whole choice -------------------------------------------------------------------------

class PickLoadAddress : public PlacementTest {
  protected:
    // 26 MiB, above the output at 16 MiB. With init_size 0x5000000 (80 MiB) the image's avoided
    // range is [26 MiB, 96 MiB): from the input to the end of the output buffer.
    uint64_t input = 0x1a00000;
    uint64_t output = 16 * MiB;
    uint64_t virtual_base = 16 * MiB;

    void SetUp() override
    {
        PlacementTest::SetUp();
        // The command line is copied into heap memory before it is parsed, so without a heap each
        // pick with a command line to parse would halt.
        boot_heap_init();
        block->hdr.init_size = 0x5000000;
    }

    // Both output and virtual_base are passed by address and overwritten, so a test that picks
    // again must set output back first if the starting value matters.
    void pick() { pick_random_load_address(input, 0x123, &output, span, &virtual_base); }
};

TEST_F(PickLoadAddress, NoCommandLineOrNokaslrChangesNothing)
{
    // The null case comes first because nothing here takes a command line out of the block once
    // one is set. Both cases must print the same message, draw no entropy and leave the flag
    // clear.
    for (const char *cmdline : {(const char *)nullptr, "quiet nokaslr"}) {
        fake_machine_reset();
        if (cmdline)
            set_cmdline(cmdline);
        add_e820(0, 1 * GiB);
        pick();
        EXPECT_EQ(output, 16 * MiB);
        EXPECT_EQ(virtual_base, 16 * MiB);
        EXPECT_EQ(block->hdr.loadflags & LOADFLAG_RANDOMIZED, 0);
        EXPECT_EQ(entropy_purposes, "");
        EXPECT_EQ(serial(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
    }
}

TEST_F(PickLoadAddress, ChoosesAmongUsableMemory)
{
    set_cmdline("console=ttyS0");
    // RAM [0, 640 KiB), [1 MiB, 2 GiB) (the fixture's memory lies there); reserved
    // [2 GiB, 3 GiB); RAM [3 GiB, 3 GiB + 100 MiB)
    add_e820(0, 640 * KiB);
    add_e820(1 * MiB, 2 * GiB - 1 * MiB);
    add_e820(2 * GiB, 1 * GiB, E820_TYPE_RESERVED);
    add_e820(3 * GiB, 100 * MiB);
    // The initrd takes [768 MiB, 784 MiB), in the middle of the large RAM region, so positions on
    // both sides of it have to be cut correctly.
    block->hdr.ramdisk_image = 0x30000000;
    block->ext_ramdisk_image = 0;
    block->hdr.ramdisk_size = 0x1000000;

    // Position 0 of all, then the last virtual position.
    entropy_sequence = {0, virtual_positions - 1};
    // The physical draw takes the 0 and the virtual draw the 470. The [16 MiB, 26 MiB) left below
    // the image is smaller than the span, so position 0 is at 96 MiB.
    pick();
    EXPECT_EQ(block->hdr.loadflags & LOADFLAG_RANDOMIZED, LOADFLAG_RANDOMIZED);
    EXPECT_EQ(entropy_purposes, "Physical,Virtual");
    EXPECT_EQ(virtual_base, 0x3bc00000u);
    EXPECT_EQ(output, 96 * MiB) << "the lowest position: right after the image's buffer [16 MiB, 96 MiB)";
    EXPECT_EQ(serial(), "");

    // The avoided ranges as the data model gives them.
    EXPECT_EQ(avoided_ranges[AVOIDED_IMAGE], (memory_range{input, 16 * MiB + 0x5000000 - input}));
    EXPECT_EQ(avoided_ranges[AVOIDED_INITRD], (memory_range{0x30000000, 0x1000000}));
    // 13 characters of "console=ttyS0" and the terminating zero.
    EXPECT_EQ(avoided_ranges[AVOIDED_CMDLINE], (memory_range{block->hdr.cmd_line_ptr, 14}));
    EXPECT_EQ(avoided_ranges[AVOIDED_BOOT_PARAMS], (memory_range{(uint64_t)(uintptr_t)block, 4096}));

    // Every position, each once: none overlaps what must survive, all lie in RAM.
    uint64_t total = slot_total;
    // Keeps the loop below from passing without testing anything.
    ASSERT_GT(total, 100u);
    for (uint64_t r = 0; r < total; ++r) {
        uint64_t a = placement_slot_address(r);
        SCOPED_TRACE(::testing::Message() << std::hex << "address 0x" << a);
        EXPECT_EQ(a % (2 * MiB), 0u);
        // 16 MiB is the lower bound because it was the output on entry. The whole span must fit,
        // so a start near the end of RAM fails even if the start itself is in RAM.
        bool in_low = a >= 16 * MiB && a + span <= 2 * GiB;
        bool in_high = a >= 3 * GiB && a + span <= 3 * GiB + 100 * MiB;
        EXPECT_TRUE(in_low || in_high);
        for (int i = 0; i < AVOIDED_RANGE_COUNT; ++i) {
            const memory_range &v = avoided_ranges[i];
            // An entry of size 0 has to be skipped: if its start fell inside the span, the
            // half-open overlap test would report a clash with nothing.
            if (v.size) {
                EXPECT_FALSE(a < v.start + v.size && v.start < a + span) << "avoided " << i;
            }
        }
    }
}

TEST_F(PickLoadAddress, ChoiceIsUniformOverPositions)
{
    // Reserves [600 MiB, 601 MiB), which splits the second RAM region. Three regions therefore
    // give the four runs asserted below.
    set_cmdline("memmap=1M#600M");
    // RAM [16 MiB, 116 MiB), [512 MiB, 1 GiB) with a reservation, [3 GiB, 3 GiB + 80 MiB).
    add_e820(16 * MiB, 100 * MiB);
    add_e820(512 * MiB, 512 * MiB);
    add_e820(3 * GiB, 80 * MiB);
    input = output = 16 * MiB;  // an image range of size 0: nothing of it to avoid
    // The image's range runs from input to output + init_size, so with input equal to output this
    // makes it empty.
    block->hdr.init_size = 0;
    pick();
    std::vector<slot_run> runs(slot_runs, slot_runs + slot_run_count);
    ASSERT_EQ(runs.size(), 4u);
    uint64_t total = slot_total;

    // A fixed sequence of 64-bit draws: each position's count within a chi-square bound.
    std::mt19937_64 draws(12);
    // Unlike the loops that pass numbers below slot_total, this passes full 64-bit draws, so
    // placement_slot_address must itself bring them into range without favouring a position.
    const int n = 200000;
    std::map<uint64_t, int> counts;
    for (int i = 0; i < n; ++i)
        counts[placement_slot_address(draws())]++;
    // A position that was never hit has no entry in the map and would add nothing to the sum
    // below, so its absence has to be caught here.
    EXPECT_EQ(counts.size(), total) << "every position is reachable";
    double expected = (double)n / total, chi2 = 0;
    for (auto &[a, k] : counts)
        chi2 += (k - expected) * (k - expected) / expected;
    // total - 1 degrees of freedom (about 280): far above the 99.9% quantile only when biased.
    EXPECT_LT(chi2, total + 5 * std::sqrt(2.0 * total)) << "chi-square over " << total << " positions";
}

TEST_F(PickLoadAddress, NoSuitableMemoryKeepsTheOutput)
{
    set_cmdline("quiet");
    add_e820(0, 640 * KiB);
    add_e820(1 * MiB, 64 * MiB, E820_TYPE_RESERVED);
    // With no slots the physical side draws nothing and the virtual base takes the 5, giving 26
    // MiB. A stray physical draw would use up the 5 and move the base to 30 MiB.
    entropy_sequence = {5, 7};
    output = 18 * MiB;
    pick();
    EXPECT_EQ(output, 18 * MiB);
    EXPECT_EQ(virtual_base, 16 * MiB + 5 * 2 * MiB) << "the virtual base is still chosen";
    EXPECT_EQ(block->hdr.loadflags & LOADFLAG_RANDOMIZED, LOADFLAG_RANDOMIZED);
    EXPECT_EQ(entropy_purposes, "Virtual");
    EXPECT_EQ(serial(),
              "\n\nInvalid physical address chosen!\n\n\n\n\nPhysical KASLR disabled: no suitable memory region!\n\n");
}

TEST_F(PickLoadAddress, LimitsAndOverflowGiveUpThePhysicalChoice)
{
    // The lowest position ends at 16 + 68 = 84 MiB, above the 64 MiB limit, and a fifth memmap
    // range cannot be stored. Neither case prints the "Invalid physical address chosen!" line that
    // the test above expects.
    for (const char *cmdline : {"mem=64M", "memmap=1M#1G,1M#2G,1M#3G,1M#4G,1M#5G"}) {
        fake_machine_reset();
        placement_state_reset();
        // The two resets also undo what SetUp prepared, so the block pointer, the serial port and
        // the heap must be put back before pick runs.
        active_boot_params = block;
        serial_base = 0x3f8;
        boot_heap_init();
        set_cmdline(cmdline);
        // The e820 table lives in the block, which the resets do not rebuild here, so the second
        // turn would otherwise add to the first turn's entries.
        block->e820_entries = 0;
        add_e820(1 * MiB, 1 * GiB);
        output = 16 * MiB;
        entropy_sequence = {3};
        pick();
        EXPECT_EQ(output, 16 * MiB) << cmdline;
        EXPECT_EQ(virtual_base, 16 * MiB + 3 * 2 * MiB) << cmdline;
        EXPECT_EQ(entropy_purposes, "Virtual") << cmdline;
        EXPECT_EQ(serial(), "\n\nPhysical KASLR disabled: no suitable memory region!\n\n") << cmdline;
    }
}

TEST_F(PickLoadAddress, MemLimitAndHugePagesHold)
{
    // A page to keep free must be a whole aligned GiB inside usable RAM. The limit cuts the region
    // to [1 MiB, 1 GiB), which contains none, so the request must not take positions away.
    set_cmdline("mem=1G hugepagesz=1G hugepages=1");
    // RAM [1 MiB, 3 GiB): below 1 GiB only, and [0, 1 GiB) is no whole page inside it.
    add_e820(1 * MiB, 3 * GiB - 1 * MiB);
    // 64 GiB, far above the RAM offered. The minimum is capped at 512 MiB, so positions below 1
    // GiB remain possible.
    input = output = 0x1000000000;
    block->hdr.init_size = 0;
    pick();
    ASSERT_GT(slot_total, 0u);
    for (uint64_t r = 0; r < slot_total; ++r)
        EXPECT_LE(placement_slot_address(r) + span, 1 * GiB);

    placement_state_reset();
    active_boot_params = block;
    boot_heap_init();
    set_cmdline("hugepagesz=1G hugepages=1");
    // RAM [2 GiB, 4 GiB), above the fixture's block: the first whole page is kept free.
    block->e820_entries = 0;
    add_e820(2 * GiB, 2 * GiB);
    pick();
    ASSERT_GT(slot_total, 0u);
    for (uint64_t r = 0; r < slot_total; ++r) {
        uint64_t a = placement_slot_address(r);
        EXPECT_GE(a, 3 * GiB) << std::hex << a << ": the page [2 GiB, 3 GiB) is kept";
    }
    // The request for one page was met by [2 GiB, 3 GiB), so the count went from 1 to 0 and [3
    // GiB, 4 GiB) stayed available.
    EXPECT_EQ(pending_gib_pages, 0u);
}

TEST_F(PickLoadAddress, CommandLineCopyThatCannotBeMadeHalts)
{
    set_cmdline("quiet");
    // Takes away the heap that SetUp made, so the first allocation fails.
    heap_start = heap_limit = nullptr;
    EXPECT_TRUE(fake_runs_into_halt([&] { pick(); }));
    EXPECT_EQ(serial(), "\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted");
}

TEST_F(PickLoadAddress, MinimumFollowsTheEntryOutput)
{
    set_cmdline("quiet");
    add_e820(1 * MiB, 2 * GiB);
    // 769 MiB. Without the cap the lowest aligned position would be 770 MiB. With it, draw 0 gives
    // 512 MiB.
    input = output = 0x30100000;  // above 512 MiB: the minimum is capped there
    block->hdr.init_size = 0;
    entropy_sequence = {0, 0};
    pick();
    EXPECT_EQ(output, 512 * MiB);
}

TEST_F(PickLoadAddress, LimitFollowsThePagingDepth)
{
    const uint64_t top46 = 1ull << 46;
    for (uint32_t five_level : {0u, 1u}) {
        placement_state_reset();
        active_boot_params = block;
        boot_heap_init();
        // Set after the state reset and before pick, which derives the physical limit from it.
        five_level_paging = five_level;
        set_cmdline("quiet");
        block->e820_entries = 0;
        // RAM [2^46 - 256 MiB, 2^46 + 256 MiB)
        add_e820(top46 - 256 * MiB, 512 * MiB);
        // The pick of the turn before has moved the output, and the minimum is taken from it.
        output = 16 * MiB;
        pick();
        uint64_t highest = 0;
        for (uint64_t r = 0; r < slot_total; ++r)
            highest = std::max(highest, placement_slot_address(r) + span);
        // With four levels the region is cut at 2^46 and the last position starts 68 MiB below
        // that. With five levels the upper 256 MiB count as well. Having no slots at all leaves 0
        // and fails too.
        EXPECT_EQ(highest, five_level ? top46 + 256 * MiB : top46) << "five-level " << five_level;
    }
    // The loop ends with the flag at 1, and it is a global that later tests would see.
    five_level_paging = 0;
}

// --- overlapping e820 entries ----------------------------------------------------------------

struct e820_overlap_case {
    const char *what;
    std::vector<e820_record> table;
    std::vector<slot_run> runs;
};

// GoogleTest finds this through the type's namespace and uses it to show the parameter. Without it
// a failure would print the raw bytes of the struct.
void PrintTo(const e820_overlap_case &c, std::ostream *out)
{
    *out << c.what;
}

class E820Overlaps : public PlacementTest, public ::testing::WithParamInterface<e820_overlap_case> {};

// Order in the table must not matter, and an end that overflows must not wrap: a reservation of
// UINT64_MAX bytes from 300 MiB still hides the rest, leaving [16 MiB, 300 MiB) with (284 - 68) /
// 2 + 1 = 109 positions.
TEST_P(E820Overlaps, ReservedWinsAndRamCountsOnce)
{
    const e820_overlap_case &c = GetParam();
    for (const e820_record &r : c.table)
        add_e820(r.addr, r.size, r.type);
    // pick_random_load_address is not involved here, so the limit has to be set by hand.
    placement_limit = limit46;
    placement_offer_regions(block, 16 * MiB, span);
    std::vector<slot_run> got(slot_runs, slot_runs + slot_run_count);
    // Pieces are not joined. For RAM [16 MiB, 216 MiB) and [116 MiB, 316 MiB), the first entry
    // gives 67 positions and the second keeps [216 MiB, 316 MiB) with 17. Positions across 216 MiB
    // are not offered.
    EXPECT_EQ(got, c.runs) << c.what;
    uint64_t total = 0;
    for (const slot_run &r : got)
        total += r.num;
    // The draw is made over slot_total, so it must equal the sum of the runs or some positions
    // would be unreachable or out of range.
    EXPECT_EQ(slot_total, total) << c.what;
}

// Positions of the 68 MiB span in a free piece of N MiB: (N - 68) / 2 + 1.
INSTANTIATE_TEST_SUITE_P(
    Table, E820Overlaps,
    ::testing::Values(
        // RAM [16 MiB, 116 MiB), reserved [116 MiB, 128 MiB), RAM [128 MiB, 228 MiB).
        e820_overlap_case{"well-formed",
                          {{16 * MiB, 100 * MiB, 1}, {116 * MiB, 12 * MiB, 2}, {128 * MiB, 100 * MiB, 1}},
                          {{16 * MiB, 17}, {128 * MiB, 17}}},
        // RAM [0, 1 GiB) with reserved [256 MiB, 768 MiB) inside it, in either order.
        e820_overlap_case{
            "reserved inside RAM", {{0, 1 * GiB, 1}, {256 * MiB, 512 * MiB, 2}}, {{16 * MiB, 87}, {768 * MiB, 95}}},
        e820_overlap_case{
            "reserved listed first", {{256 * MiB, 512 * MiB, 2}, {0, 1 * GiB, 1}}, {{16 * MiB, 87}, {768 * MiB, 95}}},
        // Every type but RAM wins: ACPI data over the start, unusable memory over the end.
        e820_overlap_case{
            "ACPI over the start", {{16 * MiB, 500 * MiB, 1}, {0, 100 * MiB, E820_TYPE_ACPI}}, {{100 * MiB, 175}}},
        e820_overlap_case{"unusable over the end",
                          {{16 * MiB, 500 * MiB, 1}, {300 * MiB, 1 * GiB, E820_TYPE_UNUSABLE}},
                          {{16 * MiB, 109}}},
        e820_overlap_case{"reserved covering the RAM", {{16 * MiB, 100 * MiB, 1}, {0, 1 * GiB, 2}}, {}},
        // RAM [0, 2 GiB) with reserved [256 MiB, 512 MiB) and [384 MiB, 768 MiB).
        e820_overlap_case{"overlapping reserved ranges",
                          {{0, 2 * GiB, 1}, {256 * MiB, 256 * MiB, 2}, {384 * MiB, 384 * MiB, 4}},
                          {{16 * MiB, 87}, {768 * MiB, 607}}},
        e820_overlap_case{"reserved reaching past the top",
                          {{16 * MiB, 500 * MiB, 1}, {300 * MiB, UINT64_MAX, 2}},
                          {{16 * MiB, 109}}},
        e820_overlap_case{
            "reserved of size 0 hides nothing", {{16 * MiB, 100 * MiB, 1}, {50 * MiB, 0, 2}}, {{16 * MiB, 17}}},
        e820_overlap_case{"touching reserved hides nothing",
                          {{16 * MiB, 100 * MiB, 1}, {116 * MiB, 1 * MiB, 2}, {0, 16 * MiB, 2}},
                          {{16 * MiB, 17}}},
        // RAM listed twice, and RAM [16 MiB, 216 MiB) overlapping RAM [116 MiB, 316 MiB).
        e820_overlap_case{"RAM listed twice", {{16 * MiB, 100 * MiB, 1}, {16 * MiB, 100 * MiB, 1}}, {{16 * MiB, 17}}},
        e820_overlap_case{"RAM inside RAM", {{16 * MiB, 500 * MiB, 1}, {100 * MiB, 100 * MiB, 1}}, {{16 * MiB, 217}}},
        e820_overlap_case{"RAM overlapping RAM",
                          {{16 * MiB, 200 * MiB, 1}, {116 * MiB, 200 * MiB, 1}},
                          {{16 * MiB, 67}, {216 * MiB, 17}}},
        // The later RAM entry keeps only what neither the earlier one nor the reserved range hides.
        e820_overlap_case{"RAM twice around reserved",
                          {{0, 1 * GiB, 1}, {256 * MiB, 512 * MiB, 2}, {0, 1 * GiB, 1}},
                          {{16 * MiB, 87}, {768 * MiB, 95}}}));

// --- the EFI memory map --------------------------------------------------------------------------

class EfiMapRegions : public PlacementTest {
  protected:
    // A reader that stepped by the struct's own 40 bytes would misread the second descriptor
    // onwards, so maps with several entries check the stride.
    uint32_t descriptor_size = 48;  // firmware descriptors are larger than the published layout

    // Builds a map in low memory and points the block at it. The "EL64" tag is what makes the map
    // count. Each call also appends an e820 entry, which would show up as a run at 4 GiB if it
    // were used.
    void map(const std::vector<efi_memory_descriptor> &descriptors)
    {
        memcpy(&block->efi.loader_tag, "EL64", 4);
        uint8_t *m = allocate(descriptor_size * descriptors.size());
        for (size_t i = 0; i < descriptors.size(); ++i)
            memcpy(m + i * descriptor_size, &descriptors[i], sizeof(efi_memory_descriptor));
        block->efi.map_address_low = address(m);
        block->efi.map_address_high = 0;
        block->efi.map_descriptor_size = descriptor_size;
        block->efi.map_bytes = (uint32_t)(descriptor_size * descriptors.size());
        // An e820 table that must not be used instead.
        add_e820(4 * GiB, 4 * GiB);
    }

    // Adds to whatever slot_runs already holds. A second call in one test gives its own result
    // only if the tables were cleared or the first call stored nothing.
    std::vector<slot_run> runs()
    {
        placement_limit = limit46;
        placement_offer_regions(block, 16 * MiB, span);
        return {slot_runs, slot_runs + slot_run_count};
    }

    // The map counts 4 KiB pages, so 100 MiB becomes 25600. The default attribute carries neither
    // EFI_MEMORY_SP nor EFI_MEMORY_MORE_RELIABLE, the two bits these tests add.
    static efi_memory_descriptor d(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attribute = 0xf)
    {
        return {type, 0, start, 0, bytes / 4096, attribute};
    }
};

TEST_F(EfiMapRegions, ConventionalAndUnacceptedOnly)
{
    map({d(7, 16 * MiB, 100 * MiB),                      // conventional: 17 positions
         d(4, 256 * MiB, 256 * MiB),                     // boot-services data
         d(15, 1 * GiB, 100 * MiB),                      // unaccepted
         d(7, 2 * GiB, 100 * MiB, 0xf | EFI_MEMORY_SP),  // soft-reserved
         d(0xf | 8, 3 * GiB, 100 * MiB)});               // type 15 with bit 3 kept: 15 already
    // Runs follow the order of the map. The boot-services range would have given 95 positions and
    // the soft-reserved one 17 if they had been let through.
    const std::vector<slot_run> want = {{16 * MiB, 17}, {1 * GiB, 17}, {3 * GiB, 17}};
    EXPECT_EQ(runs(), want);
}

TEST_F(EfiMapRegions, MoreReliableMemoryExcludesTheRest)
{
    // One descriptor with the more reliable attribute is enough to drop ordinary conventional
    // memory, although the latter comes first and lies lower.
    map({d(7, 16 * MiB, 100 * MiB), d(7, 1 * GiB, 100 * MiB, 0xf | EFI_MEMORY_MORE_RELIABLE)});
    const std::vector<slot_run> want = {{1 * GiB, 17}};
    EXPECT_EQ(runs(), want);
}

// Descriptors that overlap: memory that takes no part wins, usable memory counts once.
TEST_F(EfiMapRegions, OverlapsHideAndCountOnce)
{
    // A range of an excluded type hides usable memory beneath it: boot-services data over [0, 512
    // MiB) leaves (512 - 68) / 2 + 1 = 223 positions. Ordinary memory passed over for more
    // reliable memory does not hide, or the last row would offer nothing.
    struct row {
        const char *what;
        std::vector<efi_memory_descriptor> descriptors;
        std::vector<slot_run> runs;
    } rows[] = {
        // Conventional [0, 1 GiB) with reserved [256 MiB, 768 MiB) inside it, in either order.
        {"reserved inside", {d(7, 0, 1 * GiB), d(0, 256 * MiB, 512 * MiB)}, {{16 * MiB, 87}, {768 * MiB, 95}}},
        {"reserved first", {d(0, 256 * MiB, 512 * MiB), d(7, 0, 1 * GiB)}, {{16 * MiB, 87}, {768 * MiB, 95}}},
        {"boot-services data inside", {d(7, 0, 1 * GiB), d(4, 0, 512 * MiB)}, {{512 * MiB, 223}}},
        {"soft-reserved inside", {d(7, 0, 1 * GiB), d(7, 0, 512 * MiB, 0xf | EFI_MEMORY_SP)}, {{512 * MiB, 223}}},
        {"listed twice", {d(7, 16 * MiB, 100 * MiB), d(15, 16 * MiB, 100 * MiB)}, {{16 * MiB, 17}}},
        // Memory that is not more reliable takes no part, so it hides nothing either.
        {"reliable inside the rest",
         {d(7, 0, 2 * GiB), d(7, 1 * GiB, 100 * MiB, 0xf | EFI_MEMORY_MORE_RELIABLE)},
         {{1 * GiB, 17}}},
    };
    for (const row &r : rows) {
        placement_state_reset();
        active_boot_params = block;
        block->e820_entries = 0;
        // Rewinds the bump area to just after the block, so each row builds its map in the same
        // place.
        free_area = memory.base + sizeof(zero_page);
        map(r.descriptors);
        EXPECT_EQ(runs(), r.runs) << r.what;
    }
}

TEST_F(EfiMapRegions, DescriptorSizeZeroOffersNothing)
{
    descriptor_size = 0;
    map({d(7, 16 * MiB, 100 * MiB)});
    // map() computed 0 bytes from the zero size. A nonzero length makes the descriptor size the
    // only reason to refuse: dividing by it would fault, and stepping by it would never advance.
    block->efi.map_bytes = 48;
    EXPECT_TRUE(runs().empty());
}

// A map whose descriptor size is below the descriptor's 40 bytes, at the end of readable
// memory: reading its last descriptor whole would pass the map's end.
TEST_F(EfiMapRegions, DescriptorSizeBelowTheLayoutOffersNothing)
{
    low_memory guarded(4096);
    ASSERT_TRUE(guarded.base);
    efi_memory_descriptor one = d(7, 16 * MiB, 100 * MiB);
    // The map ends exactly where readable memory ends, one byte short of a descriptor, so reading
    // the struct whole would touch the byte beyond.
    uint8_t *m = guarded.end() - 39;
    memcpy(m, &one, 39);
    memcpy(&block->efi.loader_tag, "EL64", 4);
    block->efi.map_address_low = guarded.address_of(m);
    block->efi.map_descriptor_size = 39;
    block->efi.map_bytes = 39;
    EXPECT_TRUE(runs().empty());
    // The same descriptor whole is offered.
    memcpy(guarded.end() - 40, &one, 40);
    // The refused map stored no runs, so the count of 1 below comes from this call alone.
    block->efi.map_address_low = guarded.address_of(guarded.end() - 40);
    block->efi.map_descriptor_size = 40;
    block->efi.map_bytes = 40;
    EXPECT_EQ(runs().size(), 1u);
}

// A map the processor cannot reach is no map: nothing is offered (not the e820 table
// either), and it is said. A map of no descriptors is never read, wherever it lies.
TEST_F(EfiMapRegions, MapOutOfReachIsNoMap)
{
    // Sets the reach to 40 bits, which makes 1 TiB the first address out of reach.
    reachable_physical_bits_cache = 40;
    const char warning[] = "\n\nEFI memory map out of the processor's reach: ignoring it\n\n";
    struct row {
        const char *what;
        uint64_t address;
        uint32_t bytes;
        const char *serial;
    } rows[] = {
        {"at 1 TiB", 1ull << 40, 48, warning},
        {"non-canonical", 1ull << 47, 48, warning},
        {"its last descriptor across 1 TiB", (1ull << 40) - 96, 144, warning},
        {"no descriptors at 1 TiB", 1ull << 40, 0, ""},
    };
    for (const row &r : rows) {
        // The warning is compared exactly for each row, so the output of the row before must go.
        fake_uart_at(0x3f8)->transmitted.clear();
        map({d(7, 16 * MiB, 100 * MiB)});
        // Only the address and length of a good map are replaced, so nothing else can be the
        // reason for refusal. In the third row 144 bytes are three descriptors: two end at 1 TiB
        // and the third lies beyond it.
        block->efi.map_address_low = (uint32_t)r.address;
        block->efi.map_address_high = (uint32_t)(r.address >> 32);
        block->efi.map_bytes = r.bytes;
        EXPECT_TRUE(runs().empty()) << r.what;
        EXPECT_EQ(serial(), r.serial) << r.what;
    }
}

// Real memory right below 2^46, the guard page at 2^46: a map that ends there is read
// whole, one that claims a descriptor more is not read at all.
TEST_F(EfiMapRegions, MapEndingAtTheEndOfReach)
{
    reach_end_memory high(4096);
    if (!high.base)
        GTEST_SKIP() << "no memory right below 2^46 on this host";
    // Matches the reach to the address where this memory ends, so the check is made exactly at the
    // boundary.
    reachable_physical_bits_cache = reach_end_memory::physical_bits;
    map({d(7, 16 * MiB, 100 * MiB)});
    efi_memory_descriptor one = d(7, 16 * MiB, 100 * MiB);
    // One 48-byte descriptor flush with the end: its last byte is the last one in reach, and that
    // must still be accepted.
    uint8_t *m = high.end() - descriptor_size;
    memcpy(m, &one, sizeof one);
    block->efi.map_address_low = (uint32_t)reach_end_memory::address(m);
    block->efi.map_address_high = (uint32_t)(reach_end_memory::address(m) >> 32);
    const std::vector<slot_run> want = {{16 * MiB, 17}};
    EXPECT_EQ(runs(), want);
    // Clears just the slot tables, so the run found above cannot be mistaken for a result of the
    // second call.
    slot_run_count = 0;
    slot_total = 0;
    // Claims 96 bytes from 48 below the end. The first descriptor is readable, yet the map must be
    // refused as a whole.
    block->efi.map_bytes = 2 * descriptor_size;
    EXPECT_TRUE(runs().empty());
}

TEST_F(EfiMapRegions, E820WhenNoEfiTag)
{
    map({d(7, 16 * MiB, 100 * MiB)});
    // Any tag other than "EL64" here means the EFI map is ignored, however well formed. The e820
    // entry [4 GiB, 8 GiB) then gives (4096 - 68) / 2 + 1 = 2015 positions.
    memcpy(&block->efi.loader_tag, "EL66", 4);
    const std::vector<slot_run> want = {{4 * GiB, 2015}};
    EXPECT_EQ(runs(), want);
}

// --- the virtual base ------------------------------------------------------------------------

TEST(VirtualBase, EveryPositionFromTheLinkAddress)
{
    EXPECT_EQ(placement_virtual_base(0, span), 0x1000000u);
    EXPECT_EQ(placement_virtual_base(virtual_positions - 1, span), 0x3bc00000u);
    // The random value is reduced modulo the number of positions, so 471 comes back to the first.
    EXPECT_EQ(placement_virtual_base(virtual_positions, span), 0x1000000u);
    EXPECT_EQ(placement_virtual_base(UINT64_MAX, span), 0x1000000u + (UINT64_MAX % virtual_positions) * 2 * MiB);
    // 0x1000000 + 0x3f000000 is exactly 0x40000000, so only the lowest base fits and any draw
    // gives it.
    EXPECT_EQ(placement_virtual_base(12345, 0x3f000000), 0x1000000u) << "a span filling the area: one position";
    // One byte more and no base fits. An unsigned subtraction would turn that into a huge count of
    // positions, so the lowest base is expected instead.
    EXPECT_EQ(placement_virtual_base(12345, 0x3f000001), 0x1000000u) << "a span too large does not wrap";
}

}  // namespace
