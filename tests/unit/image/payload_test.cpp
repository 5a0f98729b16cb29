// The payload frame: its fixed header, the walk over its blocks, and the in-place margin,
// checked against the zstd library's own bound and by decompressing in place with it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "image/mkimage/payload.h"

namespace {

// Several 128 KiB blocks of each kind: incompressible, repetitive, zeros.
std::vector<uint8_t> mixed_input(size_t size)
{
    std::vector<uint8_t> data(size);
    std::mt19937 random(7);
    for (size_t i = 0; i < size; i++) {
        size_t region = (i / 100000) % 3;
        data[i] = region == 0 ? uint8_t(random()) : region == 1 ? uint8_t("kernel text "[i % 12]) : 0;
    }
    return data;
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &input)
{
    std::vector<uint8_t> frame;
    std::string error;
    EXPECT_TRUE(zstd_compress_payload(input, PAYLOAD_COMPRESSION_LEVEL, &frame, &error)) << error;
    return frame;
}

TEST(PayloadFrame, HeaderIsFixedWhateverTheInputSize)
{
    // The library shrinks the window to a small input when it knows the size; the frame
    // must still announce 2^27 and carry no content size.
    for (size_t size : {size_t(1), size_t(4096), size_t(700000)}) {
        std::vector<uint8_t> frame = compress(mixed_input(size));
        ASSERT_GE(frame.size(), 6u);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 6),
                  (std::vector<uint8_t>{0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88}))
            << size;
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    }
}

TEST(PayloadFrame, WalkAgreesWithTheLibrary)
{
    std::vector<uint8_t> input = mixed_input(1500000);
    std::vector<uint8_t> frame = compress(input);
    zstd_frame_info info;
    std::string error;
    ASSERT_TRUE(zstd_frame_walk(frame.data(), frame.size(), &info, &error)) << error;
    EXPECT_EQ(info.frame_length, ZSTD_findFrameCompressedSize(frame.data(), frame.size()));
    EXPECT_EQ(info.frame_length, frame.size());
    EXPECT_EQ(info.window_size, uint64_t(1) << 27);
    EXPECT_EQ(info.block_size_max, 128u * 1024);
    EXPECT_TRUE(info.has_checksum);
    EXPECT_FALSE(info.has_content_size);
    EXPECT_GE(info.block_count, input.size() / (128 * 1024));
    EXPECT_EQ(zstd_in_place_margin(info), ZSTD_decompressionMargin(frame.data(), frame.size()));
}

TEST(PayloadFrame, DecompressesInPlaceAtTheMargin)
{
    // The frame ends exactly margin bytes above the end of the output, as init_size
    // arranges in the image, and the output grows up over the frame.
    std::vector<uint8_t> input = mixed_input(1500000);
    std::vector<uint8_t> frame = compress(input);
    zstd_frame_info info;
    std::string error;
    ASSERT_TRUE(zstd_frame_walk(frame.data(), frame.size(), &info, &error)) << error;
    size_t margin = zstd_in_place_margin(info);
    std::vector<uint8_t> buffer(input.size() + margin);
    uint8_t *frame_copy = buffer.data() + buffer.size() - frame.size();
    std::memcpy(frame_copy, frame.data(), frame.size());
    size_t produced = ZSTD_decompress(buffer.data(), input.size(), frame_copy, frame.size());
    ASSERT_FALSE(ZSTD_isError(produced)) << ZSTD_getErrorName(produced);
    ASSERT_EQ(produced, input.size());
    EXPECT_EQ(std::memcmp(buffer.data(), input.data(), input.size()), 0);
}

TEST(PayloadFrame, TrailerFollowsTheFrame)
{
    std::vector<uint8_t> frame = compress(mixed_input(5000));
    std::vector<uint8_t> payload = payload_with_trailer(frame, 0x4388dbc);
    ASSERT_EQ(payload.size(), frame.size() + 4);
    EXPECT_EQ(std::vector<uint8_t>(payload.end() - 4, payload.end()), (std::vector<uint8_t>{0xbc, 0x8d, 0x38, 0x04}));
    // Decoding stops at the frame's end; the trailer is not part of it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(payload.data(), payload.size()), frame.size());
}

TEST(PayloadFrame, SameInputSameBytes)
{
    std::vector<uint8_t> input = mixed_input(300000);
    EXPECT_EQ(compress(input), compress(input));
}

struct broken_frame {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *message;
};

void PrintTo(const broken_frame &row, std::ostream *out)
{
    *out << row.name;
}

class BrokenFrame : public testing::TestWithParam<broken_frame> {};

TEST_P(BrokenFrame, WalkRefusesIt)
{
    zstd_frame_info info;
    std::string error;
    EXPECT_FALSE(zstd_frame_walk(GetParam().bytes.data(), GetParam().bytes.size(), &info, &error));
    EXPECT_EQ(error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFrame,
    testing::Values(
        broken_frame{"WrongMagic", {0x28, 0xb5, 0x2f, 0xfe, 0x04, 0x88, 1, 0, 0}, "not a zstd frame"},
        broken_frame{"ReservedBit", {0x28, 0xb5, 0x2f, 0xfd, 0x0c, 0x88}, "zstd frame header has its reserved bit set"},
        broken_frame{"NoWindowByte", {0x28, 0xb5, 0x2f, 0xfd, 0x04}, "zstd frame header truncated"},
        broken_frame{"NoBlock", {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88, 1}, "zstd block header truncated"},
        // A last raw block of 2 bytes with only one present.
        broken_frame{"ShortBlock", {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88, 0x11, 0, 0, 0xaa}, "zstd block truncated"},
        broken_frame{
            "ReservedBlockType", {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88, 0x07, 0, 0}, "zstd block of the reserved type"},
        // A raw block of 128 KiB + 1 in a frame whose blocks are at most 128 KiB.
        broken_frame{"OversizedBlock",
                     {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88, 0x09, 0x00, 0x10},
                     "zstd block larger than the frame's largest block"},
        broken_frame{
            "NoChecksum", {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88, 0x01, 0, 0, 1, 2}, "zstd content checksum truncated"}),
    [](const testing::TestParamInfo<broken_frame> &info) { return info.param.name; });

}  // namespace
