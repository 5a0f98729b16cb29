// The size the image asks a loader for, and the CRC-32 trailer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "image/image_layout.h"
#include "image/mkimage/image_file.h"

namespace {

struct init_case {
    const char *name;
    init_size_inputs in;
};

// The relations of in-place unpacking for a given init_size.
bool relations_hold(const init_size_inputs &in, uint64_t init_size)
{
    if (init_size < in.image_mem_size)
        return false;
    uint64_t d = init_size - in.image_mem_size;
    return d + in.code_offset > std::max(in.output_size, in.kernel_mem_size) &&
           d + in.payload_offset + in.frame_length >= in.output_size + in.margin &&
           init_size >= align_up(in.kernel_mem_size, KERNEL_SEGMENT_ALIGNMENT);
}

const init_case cases[] = {
    // A large kernel that compresses well: the frame's end plus the margin binds.
    {"FrameEndBinds", {0x1070000, 0xfd2c40, 0x2cc, 0xfd2966, 0x4388dbc, 0x3830000, 131181}},
    // A kernel whose memory outgrows its unpacked data: the code after the payload binds.
    {"CodeBindsWhenMemoryOutgrowsData", {0x1070000, 0xfd2c40, 0x2cc, 0xfd2966, 0x4388dbc, 0x45f0000, 131181}},
    // A badly compressible payload: the frame's end plus the margin binds.
    {"MarginBinds", {0x300000, 0x6000, 0x36c, 0x5a00, 0x5b00, 0x5000, 131181}},
    // A kernel with a large bss: its run-time size rounded up to 2 MiB binds.
    {"KernelMemorySizeBinds", {0x76000, 0x6000, 0x36c, 0x5b38, 0x412314, 0x2100000, 131181}},
    // Nothing to unpack above the image: init_size is the image itself.
    {"ImageSizeBinds", {0x400000, 0x300000, 0x100, 0x2ff000, 0x1000, 0x1000, 0x1000}},
};

void PrintTo(const init_case &row, std::ostream *out)
{
    *out << row.name;
}

class InitSize : public testing::TestWithParam<init_case> {};

TEST_P(InitSize, IsTheSmallestPageMultipleThatKeepsTheRelations)
{
    const init_size_inputs &in = GetParam().in;
    uint64_t init_size = choose_init_size(in);
    EXPECT_EQ(init_size % 0x1000, 0u);
    EXPECT_TRUE(relations_hold(in, init_size)) << std::hex << init_size;
    EXPECT_FALSE(relations_hold(in, init_size - 0x1000)) << std::hex << init_size;
}

INSTANTIATE_TEST_SUITE_P(Table, InitSize, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<init_case> &info) { return info.param.name; });

TEST(InitSize, CodeMustLieStrictlyAboveTheUnpackedEnd)
{
    // With D = 0x2000 the code would start exactly at the end of the kernel's memory,
    // the unpacker's last byte: one more page is needed.
    init_size_inputs in = {0x200000, 0x3000, 0x100, 0x2e00, 0x4000, 0x5000, 0};
    EXPECT_EQ(choose_init_size(in), 0x203000u);
}

TEST(Checksum, Crc32MatchesTheStandardCheckValue)
{
    const char *text = "123456789";
    EXPECT_EQ(crc32_ieee(reinterpret_cast<const uint8_t *>(text), 9), 0xcbf43926u);
}

TEST(Checksum, WholeFileCrcIsAllOnes)
{
    std::vector<uint8_t> file(0x1200);
    for (size_t i = 0; i < file.size(); i++)
        file[i] = uint8_t(i * 7 + 3);
    write_image_checksum(&file);
    EXPECT_EQ(crc32_ieee(file.data(), file.size()), 0xffffffffu);
    // Changing the last byte is noticed; nothing else reads the trailer.
    file.back() ^= 1;
    EXPECT_NE(crc32_ieee(file.data(), file.size()), 0xffffffffu);
}

}  // namespace
