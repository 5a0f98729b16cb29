#include "placement/slots.h"

#include <vector>

#include "arch/compiler.h"
#include "placement/acpi.h"
#include "tests/unit/placement/placement_fixture.h"

namespace {

constexpr uint64_t span = 0x4400000;  // 68 MiB, this image's output_span
constexpr uint64_t limit46 = 1ull << 46;

struct slot_case {
    const char *what;
    std::vector<memory_range> regions;
    uint64_t image = span;
    uint64_t minimum = 16 * MiB;
    uint64_t limit = limit46;
    uint64_t pending = 0;
    // Each pair holds an index into avoided_ranges and the range stored there, so a row can also
    // fix the order of the table.
    std::vector<std::pair<int, memory_range>> avoided = {};
    std::vector<memory_range> fixed = {};
    // Left empty, it expects that no position is offered at all.
    std::vector<slot_run> runs = {};
    uint64_t pending_after = 0;
};

class SlotAreas : public PlacementTest, public ::testing::WithParamInterface<slot_case> {};

TEST_P(SlotAreas, Runs)
{
    const slot_case &c = GetParam();
    placement_limit = c.limit;
    pending_gib_pages = c.pending;
    // An avoided range cuts a region in two, and a piece shorter than the image is dropped. With
    // [50 MiB, 60 MiB) avoided in [16 MiB, 512 MiB), the 34 MiB in front cannot hold 68 MiB, so
    // the only run starts at 60 MiB with (452 - 68) / 2 + 1 = 193 positions.
    for (auto &[i, r] : c.avoided)
        avoided_ranges[i] = r;
    for (size_t i = 0; i < c.fixed.size(); ++i)
        fixed_memory_ranges[i] = c.fixed[i];
    // A count of 0 means no restriction. Otherwise only the overlap of a region with a fixed range
    // is offered: RAM [0, 4 GiB) with two fixed ranges gives two runs, and RAM that meets none
    // gives nothing.
    fixed_memory_count = (uint32_t)c.fixed.size();
    for (const memory_range &r : c.regions)
        if (add_region_slots_fixed(&r, c.minimum, c.image))
            break;
    std::vector<slot_run> got(slot_runs, slot_runs + slot_run_count);
    EXPECT_EQ(got, c.runs) << c.what;
    uint64_t total = 0;
    for (auto &r : got)
        total += r.num;
    // The total is kept next to the runs and is the range of the random draw, so it must match
    // their sum.
    EXPECT_EQ(slot_total, total) << c.what;
    // Each whole 1 GiB page kept lowers the count. [1.5 GiB, 5.5 GiB) holds three of them, from 2
    // GiB to 5 GiB, so 5 asked leave 2 for later regions.
    EXPECT_EQ(pending_gib_pages, c.pending_after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlotAreas,
    ::testing::Values(
        // RAM [16 MiB, 116 MiB): (100 - 68) / 2 + 1 positions.
        slot_case{.what = "one region", .regions = {{16 * MiB, 100 * MiB}}, .runs = {{16 * MiB, 17}}},
        slot_case{.what = "exactly the image", .regions = {{16 * MiB, span}}, .runs = {{16 * MiB, 1}}},
        slot_case{.what = "one byte short", .regions = {{16 * MiB, span - 1}}},
        // RAM [0, 640 KiB) and [1 MiB, 16 MiB): all below the minimum.
        slot_case{.what = "below the minimum", .regions = {{0, 640 * KiB}, {1 * MiB, 15 * MiB}}},
        // RAM [1 MiB, 1 GiB): cut at the minimum.
        slot_case{.what = "minimum cuts the region", .regions = {{1 * MiB, 1023 * MiB}}, .runs = {{16 * MiB, 471}}},
        slot_case{.what = "start rounded up to 2 MiB", .regions = {{17 * MiB, 100 * MiB}}, .runs = {{18 * MiB, 16}}},
        // RAM [4 GiB, 6 GiB) above a 4 GiB limit, and [3 GiB, 5 GiB) cut at it.
        slot_case{.what = "above the limit", .regions = {{4 * GiB, 2 * GiB}}, .limit = 4 * GiB},
        slot_case{
            .what = "cut at the limit", .regions = {{3 * GiB, 2 * GiB}}, .limit = 4 * GiB, .runs = {{3 * GiB, 479}}},
        // RAM [16 MiB, 512 MiB), the initrd at [200 MiB, 210 MiB).
        slot_case{.what = "split by an avoided range",
                  .regions = {{16 * MiB, 496 * MiB}},
                  .avoided = {{1, {200 * MiB, 10 * MiB}}},
                  .runs = {{16 * MiB, 59}, {210 * MiB, 118}}},
        slot_case{.what = "piece before too short",
                  .regions = {{16 * MiB, 496 * MiB}},
                  .avoided = {{1, {50 * MiB, 10 * MiB}}},
                  .runs = {{60 * MiB, 193}}},
        slot_case{.what = "end of the range rounded up",
                  .regions = {{16 * MiB, 496 * MiB}},
                  .avoided = {{0, {100 * MiB, 1 * MiB + 1}}},
                  .runs = {{16 * MiB, 9}, {102 * MiB, 172}}},
        slot_case{.what = "two ranges, nearest first",
                  .regions = {{16 * MiB, 496 * MiB}},
                  .avoided = {{3, {300 * MiB, 4 * KiB}}, {1, {100 * MiB, 1 * MiB}}},
                  .runs = {{16 * MiB, 9}, {102 * MiB, 66}, {302 * MiB, 72}}},
        slot_case{.what = "same start: table order",
                  .regions = {{16 * MiB, 496 * MiB}},
                  .avoided = {{4, {100 * MiB, 1 * MiB}}, {5, {100 * MiB, 50 * MiB}}},
                  .runs = {{16 * MiB, 9}, {150 * MiB, 148}}},
        slot_case{.what = "size 0 avoids nothing",
                  .regions = {{16 * MiB, 100 * MiB}},
                  .avoided = {{4, {50 * MiB, 0}}},
                  .runs = {{16 * MiB, 17}}},
        slot_case{.what = "an avoided range covering the region",
                  .regions = {{16 * MiB, 100 * MiB}},
                  .avoided = {{0, {1 * MiB, 1 * GiB}}}},
        // A reservation reaching past the top of the address space ends there.
        slot_case{.what = "avoided end saturates",
                  .regions = {{16 * MiB, 496 * MiB}},
                  .avoided = {{4, {300 * MiB, UINT64_MAX}}},
                  .runs = {{16 * MiB, 109}}},
        // RAM [2^64 - 1 MiB, 2^64): the position would wrap round when rounded up.
        slot_case{.what = "at the top of the address space",
                  .regions = {{UINT64_MAX - MiB + 1, MiB}},
                  .image = 2 * MiB,
                  .limit = UINT64_MAX},
        slot_case{.what = "region end saturates",
                  .regions = {{UINT64_MAX - 64 * MiB + 1, UINT64_MAX}},
                  .image = 2 * MiB,
                  .limit = UINT64_MAX,
                  .runs = {{UINT64_MAX - 64 * MiB + 1, 31}}},
        // RAM [2^64 - 512 MiB, 2^64) under a limit above 2^52, 1 GiB pages asked: no whole
        // page lies inside, though its start rounds up to one at 0.
        slot_case{.what = "GiB pages asked in the last GiB",
                  .regions = {{0ull - 512 * MiB, UINT64_MAX}},
                  .image = 2 * MiB,
                  .limit = UINT64_MAX,
                  .pending = 1,
                  .runs = {{0ull - 512 * MiB, 255}},
                  .pending_after = 1},
        // RAM [1.5 GiB, 5.5 GiB) with 1 GiB pages to keep free.
        slot_case{.what = "two GiB pages kept",
                  .regions = {{1536 * MiB, 4 * GiB}},
                  .image = 64 * MiB,
                  .pending = 2,
                  .runs = {{1536 * MiB, 225}, {4 * GiB, 737}}},
        slot_case{.what = "more pages asked than the region has",
                  .regions = {{1536 * MiB, 4 * GiB}},
                  .image = 64 * MiB,
                  .pending = 5,
                  .runs = {{1536 * MiB, 225}, {5 * GiB, 225}},
                  .pending_after = 2},
        slot_case{.what = "one page kept",
                  .regions = {{1536 * MiB, 4 * GiB}},
                  .image = 64 * MiB,
                  .pending = 1,
                  .runs = {{1536 * MiB, 225}, {3 * GiB, 1249}}},
        slot_case{.what = "no whole page inside",
                  .regions = {{1536 * MiB, 1 * GiB}},
                  .image = 64 * MiB,
                  .pending = 1,
                  .runs = {{1536 * MiB, 481}},
                  .pending_after = 1},
        // RAM [1 GiB, 3 GiB): the page [1 GiB, 2 GiB) kept, nothing before it.
        slot_case{.what = "page at the start",
                  .regions = {{1 * GiB, 2 * GiB}},
                  .image = 64 * MiB,
                  .pending = 1,
                  .runs = {{2 * GiB, 481}}},
        // SRAT: fixed [0, 1 GiB) and [2 GiB, 3 GiB); RAM [0, 4 GiB).
        slot_case{.what = "only fixed memory",
                  .regions = {{0, 4 * GiB}},
                  .fixed = {{0, 1 * GiB}, {2 * GiB, 1 * GiB}},
                  .runs = {{16 * MiB, 471}, {2 * GiB, 479}}},
        slot_case{
            .what = "fixed memory outside every region", .regions = {{0, 1 * GiB}}, .fixed = {{2 * GiB, 1 * GiB}}}));

// Called on its own, the routine keeps every run inside the piece it was given, also at
// the top of the address space.
TEST_F(PlacementTest, RecordSlotRunStaysInsideItsPiece)
{
    struct row {
        const char *what;
        memory_range piece;
        uint64_t image, pending;
        std::vector<slot_run> runs;
        uint64_t pending_after;
    } rows[] = {
        // [2^64 - 512 MiB, 2^64 - 1): the start rounds up to 0.
        {"start in the last GiB", {0ull - 512 * MiB, 512 * MiB - 1}, 2 * MiB, 1, {{0ull - 512 * MiB, 255}}, 1},
        {"start at the last GiB", {0ull - 1 * GiB, 1 * GiB - 1}, 2 * MiB, 1, {{0ull - 1 * GiB, 511}}, 1},
        // [2^64 - 3 GiB, 2^64): its end does not fit in 64 bits; the page after the first is kept.
        {"piece ending at 2^64", {0ull - 3 * GiB, 3 * GiB}, 64 * MiB, 1, {{0ull - 2 * GiB, 992}}, 0},
        {"two pages kept", {0ull - 3 * GiB, 3 * GiB}, 64 * MiB, 2, {{0ull - 1 * GiB, 480}}, 0},
    };
    for (const row &r : rows) {
        slot_run_count = 0;
        slot_total = 0;
        pending_gib_pages = r.pending;
        record_slot_run(&r.piece, r.image);
        std::vector<slot_run> got(slot_runs, slot_runs + slot_run_count);
        EXPECT_EQ(got, r.runs) << r.what;
        EXPECT_EQ(pending_gib_pages, r.pending_after) << r.what;
        for (const slot_run &run : got) {
            EXPECT_GE(run.addr, r.piece.start) << r.what;
            EXPECT_LE(run.addr + (run.num - 1) * 2 * MiB - r.piece.start, r.piece.size - r.image) << r.what;
        }
    }
}

TEST_F(PlacementTest, HundredRunsFillTheTable)
{
    placement_limit = limit46;
    // 150 regions of exactly the image's size, 128 MiB apart.
    int offered = 0;
    for (uint64_t i = 0; i < 150; ++i) {
        memory_range r = {1 * GiB + i * 128 * MiB, span};
        ++offered;
        if (add_region_slots_fixed(&r, 16 * MiB, span))
            break;
    }
    // The call that fills the last entry already returns true, so no extra region is offered to
    // find out. Each region holds exactly one position, which makes runs and total equal.
    EXPECT_EQ(offered, SLOT_RUN_MAX);
    EXPECT_EQ(slot_run_count, (uint32_t)SLOT_RUN_MAX);
    EXPECT_EQ(slot_total, (uint64_t)SLOT_RUN_MAX);
    memory_range better = {8 * GiB, 16 * GiB};
    // This region would hold thousands of positions, but a full table neither replaces a run nor
    // raises the total.
    EXPECT_TRUE(add_region_slots_fixed(&better, 16 * MiB, span));
    EXPECT_EQ(slot_total, (uint64_t)SLOT_RUN_MAX) << "a full table takes nothing more";
}

// Records in the fixture's memory below 4 GiB; the region is built around them.
class SetupDataSlots : public PlacementTest {
  protected:
    setup_data_record *last = nullptr;

    // Appends to the chain the block points to: 16 header bytes, then len bytes of data. The new
    // record's next field stays 0 from the cleared memory and so ends the chain.
    setup_data_record *add_record(uint32_t type, uint32_t len)
    {
        auto *r = (setup_data_record *)allocate(16 + len);
        r->type = type;
        r->len = len;
        if (last)
            last->next = (uint64_t)(uintptr_t)r;
        else
            block->hdr.setup_data = (uint64_t)(uintptr_t)r;
        last = r;
        return r;
    }

    // The record needs 0x18 bytes of data to hold these fields. The offsets count from the start
    // of the record, not of its data.
    void indirect(setup_data_record *r, uint32_t inner_type, uint64_t length, uint64_t addr)
    {
        memcpy((uint8_t *)r + SETUP_INDIRECT_TYPE, &inner_type, 4);
        memcpy((uint8_t *)r + SETUP_INDIRECT_LEN, &length, 8);
        memcpy((uint8_t *)r + SETUP_INDIRECT_ADDR, &addr, 8);
    }

    std::vector<slot_run> runs_of(memory_range region, uint64_t image)
    {
        placement_limit = limit46;
        // The minimum is 0, so only the region's own start bounds the first run. The runs are
        // added to those already in the table.
        add_region_slots_fixed(&region, 0, image);
        return {slot_runs, slot_runs + slot_run_count};
    }
};

uint64_t round_down(uint64_t v, uint64_t a)
{
    return v / a * a;
}

TEST_F(SetupDataSlots, RecordAndItsHeaderAreAvoided)
{
    setup_data_record *r = add_record(5, 8);
    uint64_t a = (uint64_t)(uintptr_t)r;
    uint64_t start = round_down(a, 2 * MiB) - 64 * MiB;
    // With an image as large as the 2 MiB step, positions do not overlap, and the gap between the
    // runs shows exactly which steps the record blocks. The region starts 64 MiB below the
    // record's step, so the first run has 32 positions.
    std::vector<slot_run> got = runs_of({start, 192 * MiB}, 2 * MiB);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].addr, start);
    EXPECT_EQ(got[0].addr + (got[0].num - 1) * 2 * MiB + 2 * MiB, round_down(a, 2 * MiB))
        << "the last position before the record ends at or below it";
    EXPECT_EQ(got[1].addr, align_up(a + 24, 2 * MiB)) << "[a, a + 24) is kept free";
}

TEST_F(SetupDataSlots, IndirectRecordKeepsTheRangeItNames)
{
    setup_data_record *r = add_record(SETUP_DATA_INDIRECT, 0x18);
    uint64_t a = (uint64_t)(uintptr_t)r;
    uint64_t named = align_up(a, 2 * MiB) + 32 * MiB;
    indirect(r, 5, 3 * MiB, named);
    uint64_t start = round_down(a, 2 * MiB) - 64 * MiB;
    std::vector<slot_run> got = runs_of({start, 256 * MiB}, 2 * MiB);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].addr, align_up(a + 16 + 0x18, 2 * MiB));
    EXPECT_EQ(got[1].addr + got[1].num * 2 * MiB, named);
    // The named 3 MiB end in the middle of a step, so the next position is 4 MiB after their
    // start.
    EXPECT_EQ(got[2].addr, named + 4 * MiB);

    // Resetting the two counters is enough to start over, since new runs overwrite the old entries
    // from index 0.
    slot_run_count = 0;
    slot_total = 0;
    indirect(r, SETUP_DATA_INDIRECT, 3 * MiB, named);
    // Only the record's own bytes are still avoided, which leaves one gap and two runs.
    EXPECT_EQ(runs_of({start, 256 * MiB}, 2 * MiB).size(), 2u) << "an indirect record naming one names nothing";
}

}  // namespace
