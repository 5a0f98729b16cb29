// The unpacker moves segments in table order inside the buffer of unpacked data; these
// layouts show which orders lose data and which only look alarming.
#include <gtest/gtest.h>

#include "image/mkimage/kernel_check.h"

namespace {

struct move {
    uint64_t source;       // p_offset
    uint64_t destination;  // p_paddr - KERNEL_PHYS_START
    uint64_t size;         // p_filesz
};

struct moves_case {
    const char *name;
    std::vector<move> moves;
    uint64_t file_size;   // the relocation lists follow at this offset
    const char *message;  // nullptr: accepted
};

const uint64_t lists = 0x40;

const moves_case cases[] = {
    // The usual kernel: each segment 2 MiB above its place, moving down in order.
    {"DownInOrder", {{0x200000, 0, 0x1000}, {0x400000, 0x200000, 0x1000}}, 0x401000, nullptr},
    // Segment 0 moves up onto segment 1's file data before segment 1 has moved.
    {"UpOntoLaterSource",
     {{0x1000, 0x1800, 0x1000}, {0x2000, 0x200000, 0x1000}},
     0x3000,
     "segment 1: its file data is overwritten by the move of segment 0 before it is moved"},
    // Ending exactly where the later source starts touches nothing.
    {"UpToLaterSourceStart", {{0x1000, 0x1000 + 0x800, 0x800}, {0x2000, 0x200000, 0x1000}}, 0x3000, nullptr},
    // Overwriting a source that has already moved is harmless.
    {"OntoEarlierSource", {{0x200000, 0x300000, 0x1000}, {0x400000, 0x200000, 0x1000}}, 0x401000, nullptr},
    // A segment already at its place writes nothing, even over a later segment's source.
    {"InPlaceOverlappingLaterSource", {{0, 0, 0x2000}, {0x1000, 0x200000, 0x2000}}, 0x3000, nullptr},
    // The lists are read after every move.
    {"OntoRelocationLists",
     {{0x200000, 0, 0x1000}, {0x400000, 0x400ff8, 0x10}},
     0x401000,
     "segment 1: its move overwrites the relocation lists after the ELF file (place the segment's file data at or "
     "above its load offset)"},
    {"EndingAtRelocationLists", {{0x200000, 0, 0x1000}, {0x400000, 0x400ff0, 0x10}}, 0x401000, nullptr},
    {"BeyondRelocationLists", {{0x200000, 0, 0x1000}, {0x400000, 0x401000 + lists, 0x10}}, 0x401000, nullptr},
    // A segment without file data moves nothing.
    {"EmptySegment", {{0x3000, 0x1000, 0}, {0x1000, 0x200000, 0x1000}}, 0x3000, nullptr},
};

void PrintTo(const moves_case &row, std::ostream *out)
{
    *out << row.name;
}

class SegmentMoves : public testing::TestWithParam<moves_case> {};

TEST_P(SegmentMoves, LoseDataOnlyWhenRefused)
{
    kernel_layout layout = {};
    unsigned index = 0;
    for (const move &m : GetParam().moves)
        layout.loads.push_back({index++, m.source, 0, m.destination + 0x1000000, m.size, m.size});
    std::string error;
    bool accepted = check_segment_moves(layout, GetParam().file_size, lists, &error);
    if (GetParam().message) {
        EXPECT_FALSE(accepted);
        EXPECT_EQ(error, GetParam().message);
    } else {
        EXPECT_TRUE(accepted) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SegmentMoves, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<moves_case> &info) { return info.param.name; });

struct size_case {
    uint64_t mem_size;
    uint64_t output_size;
    bool accepted;
};

void PrintTo(const size_case &row, std::ostream *out)
{
    *out << std::hex << "memory 0x" << row.mem_size << ", unpacked 0x" << row.output_size;
}

class KernelSize : public testing::TestWithParam<size_case> {};

TEST_P(KernelSize, FitsTheMappingAreaAfterRoundingTo2MiB)
{
    kernel_layout layout = {};
    layout.mem_size = GetParam().mem_size;
    std::string error;
    EXPECT_EQ(check_kernel_size(layout, GetParam().output_size, &error), GetParam().accepted) << error;
    if (!GetParam().accepted) {
        EXPECT_EQ(error.rfind("too large: ", 0), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelSize,
                         testing::Values(size_case{0x3f000000, 0x1000, true},   // span ends at 1 GiB
                                         size_case{0x3f000001, 0x1000, false},  // rounds up past it
                                         size_case{0x1000, 0x3f000000, true},   // the unpacked data counts too
                                         size_case{0x1000, 0x3f000001, false}));

}  // namespace
