// The lists derived from the fixture's relocation sites (fixtures/kernel.S names each
// site and the list it belongs to) and their encoding at the end of the unpacked data.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture_kernels.h"
#include "image/mkimage/relocation_lists.h"
#include "image/mkimage/unpacked_data.h"

namespace {

int32_t entry(uint64_t vaddr)
{
    return int32_t(uint32_t(vaddr));
}

std::vector<int32_t> read_backward(const std::vector<uint8_t> &bytes, size_t *cursor)
{
    std::vector<int32_t> list;
    for (;;) {
        int32_t value;
        *cursor -= 4;
        std::memcpy(&value, bytes.data() + *cursor, 4);
        if (value == 0)
            return list;
        list.push_back(value);
    }
}

TEST(RelocationLists, FixtureSitesLandInTheirLists)
{
    unpacked_kernel unpacked;
    std::string error;
    ASSERT_TRUE(prepare_unpacked_data(fixture_kernel("kernel"), &unpacked, &error)) << error;
    // Absolute 64/32 fields, PC-relative fields between kernel places, R_X86_64_NONE and
    // the relocation in .debug_info are in no list.
    EXPECT_EQ(unpacked.lists.add64, (std::vector<int32_t>{entry(0xffffffff81000092), entry(0xffffffff81200000)}));
    EXPECT_EQ(unpacked.lists.add32,
              (std::vector<int32_t>{entry(0xffffffff81000083), entry(0xffffffff81200010), entry(0xffffffff81200014)}));
    EXPECT_EQ(unpacked.lists.inverse32,
              (std::vector<int32_t>{entry(0xffffffff81200018), entry(0xffffffff81200020), entry(0xffffffff81200024)}));
    // Every entry, sign-extended and biased, is the field's offset from the output.
    EXPECT_EQ(int64_t(unpacked.lists.add64[1]) + 0x7f000000, 0x200000);
}

TEST(RelocationLists, ReadBackwardFromTheEndOfTheUnpackedData)
{
    unpacked_kernel unpacked;
    std::string error;
    ASSERT_TRUE(prepare_unpacked_data(fixture_kernel("kernel"), &unpacked, &error)) << error;
    size_t cursor = unpacked.data.size();
    std::vector<int32_t> add32 = read_backward(unpacked.data, &cursor);
    std::vector<int32_t> inverse32 = read_backward(unpacked.data, &cursor);
    std::vector<int32_t> add64 = read_backward(unpacked.data, &cursor);
    std::sort(add32.begin(), add32.end());
    std::sort(inverse32.begin(), inverse32.end());
    std::sort(add64.begin(), add64.end());
    EXPECT_EQ(add32, unpacked.lists.add32);
    EXPECT_EQ(inverse32, unpacked.lists.inverse32);
    EXPECT_EQ(add64, unpacked.lists.add64);
    // The reader stops exactly at the end of the ELF file.
    EXPECT_EQ(cursor, fixture_kernel("kernel").size());
}

TEST(RelocationLists, EncodingInMemoryOrder)
{
    relocation_lists lists;
    lists.add64 = {-0x7f000000 + 8};
    lists.inverse32 = {};
    lists.add32 = {-0x7f000000 + 0x10, -0x7f000000 + 0x20};
    std::vector<uint8_t> bytes = encode_relocation_lists(lists);
    std::vector<int32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    EXPECT_EQ(words, (std::vector<int32_t>{0, -0x7f000000 + 8, 0, 0, -0x7f000000 + 0x10, -0x7f000000 + 0x20}));
}

TEST(RelocationLists, NoEntriesAreThreeTerminators)
{
    // A kernel without 32-bit relocations: read backward, the first entry is already 0.
    std::vector<uint8_t> bytes = encode_relocation_lists(relocation_lists{});
    EXPECT_EQ(bytes, std::vector<uint8_t>(12, 0));
    relocation_lists only64;
    only64.add64 = {-0x7f000000};
    std::vector<uint8_t> with64 = encode_relocation_lists(only64);
    ASSERT_EQ(with64.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(with64.end() - 8, with64.end()), std::vector<uint8_t>(8, 0));
}

}  // namespace
