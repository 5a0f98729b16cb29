#include "runtime/boot_params.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The table is built from the structure; what it must never do is keep the sentinel, reach
// outside the block or name a byte twice.
TEST(ZeroPageKeepTable, RangesLieInsideTheBlockApartAndSpareTheSentinel)
{
    std::vector<int> owner(ZERO_PAGE_SIZE, -1);
    for (int r = 0; r < ZERO_PAGE_KEEP_COUNT; ++r) {
        const zero_page_range &range = zero_page_keep_table[r];
        ASSERT_GT(range.length, 0u) << r;
        ASSERT_LE((uint64_t)range.offset + range.length, (uint64_t)ZERO_PAGE_SIZE) << r;
        for (uint32_t i = range.offset; i < range.offset + range.length; ++i) {
            EXPECT_EQ(owner[i], -1) << "byte 0x" << std::hex << i << " in ranges " << owner[i] << " and " << r;
            owner[i] = r;
        }
    }
    EXPECT_EQ(owner[ZERO_PAGE_SENTINEL_OFFSET], -1);
    // The setup header and the e820 table are the fields a loader fills most.
    EXPECT_NE(owner[SETUP_HEADER_OFFSET], -1);
    EXPECT_NE(owner[offsetof(zero_page, e820_table) + sizeof(zero_page::e820_table) - 1], -1);
}

// Kept fields whose value reads 0 when it holds more than its table or state allows.
struct bounded_field {
    size_t offset;
    uint8_t most;
};
const bounded_field bounded_fields[] = {
    {offsetof(zero_page, eddbuf_entries), ZERO_PAGE_EDDBUF_MAX},
    {offsetof(zero_page, edd_mbr_sig_buf_entries), ZERO_PAGE_MBR_SIGNATURES_MAX},
    {offsetof(zero_page, secure_boot), ZERO_PAGE_SECURE_BOOT_MAX},
};

class Sanitize : public ::testing::Test {
  protected:
    // Exact-size heap buffers, so the sanitizer catches any access outside them.
    std::vector<uint8_t> block = std::vector<uint8_t>(ZERO_PAGE_SIZE);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(ZERO_PAGE_SIZE, 0xa5);

    void SetUp() override
    {
        // The bytes run 3, 11, 17, 25 and so on. The forced low bit tells a kept byte from a
        // cleared one and also makes the sentinel non-zero, so the pass does its work unless a
        // test clears it.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = (uint8_t)(i * 7 + 3) | 1;  // never zero
    }
    zero_page *page() { return (zero_page *)block.data(); }
    void sanitize() { sanitize_zero_page(page(), scratch.data()); }

    // The kept ranges; of them, the counts and the Secure Boot state read 0 when they
    // hold more than their tables or states allow.
    std::vector<uint8_t> expected_after(const std::vector<uint8_t> &before)
    {
        std::vector<uint8_t> want(ZERO_PAGE_SIZE, 0);
        for (const zero_page_range &f : zero_page_keep_table)
            std::memcpy(want.data() + f.offset, before.data() + f.offset, f.length);
        for (const bounded_field &b : bounded_fields) {
            if (want[b.offset] > b.most)
                want[b.offset] = 0;
        }
        return want;
    }
};

TEST_F(Sanitize, KeepsExactlyTheListedRanges)
{
    std::vector<uint8_t> before = block;
    sanitize();
    std::vector<uint8_t> want = expected_after(before);
    for (size_t i = 0; i < ZERO_PAGE_SIZE; ++i)
        ASSERT_EQ(block[i], want[i]) << "offset 0x" << std::hex << i;

    // The named fields of the usual case, for the reader.
    EXPECT_EQ(page()->sentinel, 0);
    EXPECT_EQ(page()->acpi_rsdp_addr, 0u);
    EXPECT_EQ(page()->ext_cmd_line_ptr, 0u);
    EXPECT_EQ(page()->ext_ramdisk_image, 0u);
    EXPECT_EQ(page()->ext_ramdisk_size, 0u);
    EXPECT_EQ(page()->kbd_status, 0);
    for (uint8_t b : page()->edid_info)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(std::memcmp(&page()->hdr, before.data() + SETUP_HEADER_OFFSET, SETUP_HEADER_SIZE), 0);
    EXPECT_EQ(std::memcmp(&page()->cc_blob_address, before.data() + 0x13c, 4), 0);
}

// A loader that copied the image's first bytes leaves 0xff padding in these kept fields.
TEST_F(Sanitize, KeptCountsAndStateBeyondTheirRangeReadUnset)
{
    for (const bounded_field &r : bounded_fields) {
        for (unsigned stored : {0u, 1u, (unsigned)r.most, r.most + 1u, 0xffu}) {
            SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << r.offset << " value " << stored);
            SetUp();
            block[r.offset] = (uint8_t)stored;
            sanitize();
            EXPECT_EQ(block[r.offset], stored <= r.most ? stored : 0u);
        }
    }
    // With the sentinel clear the block is the loader's, counts and all.
    SetUp();
    block[ZERO_PAGE_SENTINEL_OFFSET] = 0;
    for (const bounded_field &r : bounded_fields)
        block[r.offset] = 0xff;
    sanitize();
    for (const bounded_field &r : bounded_fields)
        EXPECT_EQ(block[r.offset], 0xff);
}

TEST_F(Sanitize, ScratchGarbageDoesNotLeak)
{
    std::vector<uint8_t> before = block;
    std::memset(scratch.data(), 0xff, scratch.size());
    sanitize();
    EXPECT_EQ(block, expected_after(before));
}

TEST_F(Sanitize, SecondPassChangesNothing)
{
    sanitize();
    std::vector<uint8_t> once = block;
    sanitize();  // sentinel now 0
    EXPECT_EQ(block, once);
    // A zero sentinel makes the pass return early, so it is set by hand to force a real one. It
    // lies outside the kept ranges and is cleared again, so the whole block can still equal once.
    block[ZERO_PAGE_SENTINEL_OFFSET] = 1;  // the rule itself applied again
    sanitize();
    EXPECT_EQ(block, once);
}

TEST_F(Sanitize, ClearSentinelLeavesBlockAlone)
{
    block[ZERO_PAGE_SENTINEL_OFFSET] = 0;
    std::vector<uint8_t> before = block;
    sanitize();
    EXPECT_EQ(block, before);
    EXPECT_NE(page()->acpi_rsdp_addr, 0u);
}

// The fields a sanitised block keeps, by their names and places in the published zero-page
// layout, written out rather than taken from the structure: a range cut short or moved
// would drop a field the kernel reads (efi_info's last word is the EFI map's high half).
struct published_field {
    const char *name;
    uint32_t offset, size;
};
const published_field kept_fields[] = {
    {"screen_info", 0x000, 64},      {"apm_bios_info", 0x040, 20},   {"tboot_addr", 0x058, 8},
    {"ist_info", 0x060, 16},         {"hd0_info", 0x080, 16},        {"hd1_info", 0x090, 16},
    {"sys_desc_table", 0x0a0, 16},   {"olpc_ofw_header", 0x0b0, 16}, {"cc_blob_address", 0x13c, 4},
    {"efi_info", 0x1c0, 32},         {"alt_mem_k", 0x1e0, 4},        {"scratch", 0x1e4, 4},
    {"e820_entries", 0x1e8, 1},      {"eddbuf_entries", 0x1e9, 1},   {"edd_mbr_sig_buf_entries", 0x1ea, 1},
    {"secure_boot", 0x1ec, 1},       {"hdr", 0x1f1, 0x7b},           {"edd_mbr_sig_buffer", 0x290, 64},
    {"e820_table", 0x2d0, 128 * 20}, {"eddbuf", 0xd00, 6 * 82},
};

TEST_F(Sanitize, KeepsEveryPublishedFieldWholeAndNothingElse)
{
    std::vector<const char *> owner(ZERO_PAGE_SIZE, nullptr);
    for (const published_field &f : kept_fields)
        for (uint32_t i = f.offset; i < f.offset + f.size; ++i)
            owner[i] = f.name;
    // The largest values a loader can mean, so the kept counts and state survive as they are.
    page()->eddbuf_entries = 6;
    page()->edd_mbr_sig_buf_entries = 16;
    page()->secure_boot = 3;
    std::vector<uint8_t> before = block;
    ASSERT_NE(block[ZERO_PAGE_SENTINEL_OFFSET], 0);
    sanitize();
    for (const published_field &f : kept_fields) {
        uint32_t cleared = 0;
        for (uint32_t i = f.offset; i < f.offset + f.size; ++i)
            cleared += block[i] != before[i];
        EXPECT_EQ(cleared, 0u) << f.name << " (0x" << std::hex << f.offset << ", " << std::dec << f.size
                               << " bytes) lost bytes";
    }
    for (uint32_t i = 0; i < ZERO_PAGE_SIZE; ++i) {
        if (!owner[i]) {
            ASSERT_EQ(block[i], 0) << "byte 0x" << std::hex << i << " outside the kept fields survived";
        }
    }
}

// The stored count is one byte and can claim 255 entries, but the table holds 128. 128 passes
// through while 129 and 255 both read as 128, so a loop up to the result stays inside the table.
TEST(ZeroPageE820Count, ClampedToTheTable)
{
    struct row {
        uint8_t stored;
        uint32_t want;
    } rows[] = {{0, 0}, {1, 1}, {127, 127}, {128, 128}, {129, 128}, {255, 128}};
    zero_page page{};
    for (const row &r : rows) {
        page.e820_entries = r.stored;
        EXPECT_EQ(zero_page_e820_count(&page), r.want) << (int)r.stored;
    }
}

TEST(SetupData, WalksTheChainInOrder)
{
    zero_page page{};
    setup_data_walk walk;
    // walk is uninitialised until setup_data_first sets it up, so that call comes before
    // setup_data_next even for an empty chain.
    EXPECT_EQ(setup_data_first(&walk, &page), nullptr);
    EXPECT_EQ(setup_data_next(&walk), nullptr) << "an ended walk stays ended";

    // Three records, one with no data; 8-byte aligned storage.
    alignas(8) uint8_t storage[3][32] = {};
    setup_data_record *records[3];
    const uint32_t types[3] = {SETUP_DATA_EFI_TABLES, SETUP_DATA_CC_BLOB, SETUP_DATA_INDIRECT};
    const uint32_t lengths[3] = {8, 0, 16};
    for (int i = 0; i < 3; ++i) {
        records[i] = (setup_data_record *)storage[i];
        records[i]->type = types[i];
        records[i]->len = lengths[i];
    }
    // Linked out of storage order, as a loader may.
    page.hdr.setup_data = (uintptr_t)records[2];
    records[2]->next = (uintptr_t)records[0];
    records[0]->next = (uintptr_t)records[1];
    records[1]->next = 0;

    std::vector<uint32_t> seen;
    for (setup_data_record *r = setup_data_first(&walk, &page); r; r = setup_data_next(&walk))
        seen.push_back(r->type);
    EXPECT_EQ(seen, (std::vector<uint32_t>{SETUP_DATA_INDIRECT, SETUP_DATA_EFI_TABLES, SETUP_DATA_CC_BLOB}));
}

// Chains a loader wrote wrongly end instead of looping, and no record is handed out twice.
TEST(SetupData, LoopedAndOverlongChainsEnd)
{
    constexpr uint32_t pool = SETUP_DATA_MAX_RECORDS + 2;
    struct row {
        const char *what;
        uint32_t length;  // records 0..length-1 linked in order
        int32_t back_to;  // the last record's next: this record, or -1 for 0
        uint32_t handed_out;
    } rows[] = {
        {"one record pointing at itself", 1, 0, 1},
        {"two records pointing at each other", 2, 0, 2},
        {"a tail of three into a loop of four", 7, 3, 7},
        {"a loop through the last record only", 5, 4, 5},
        {"exactly the bound", SETUP_DATA_MAX_RECORDS, -1, SETUP_DATA_MAX_RECORDS},
        {"one past the bound", SETUP_DATA_MAX_RECORDS + 1, -1, SETUP_DATA_MAX_RECORDS},
        {"a loop longer than the bound", pool, 0, SETUP_DATA_MAX_RECORDS},
    };
    static setup_data_record records[pool];
    for (const row &r : rows) {
        // Links of the records in use are rewritten for each row, so a loop left by an earlier row
        // is not followed. The type doubles as the index, which makes seen a list of the records
        // visited.
        for (uint32_t i = 0; i < r.length; ++i) {
            records[i].type = i;
            records[i].next = i + 1 < r.length ? (uintptr_t)&records[i + 1] : 0;
        }
        // Closes the loop over the straight links. With length 7 and back_to 3, records 0 to 2
        // lead into 3, 4, 5, 6 and back to 3; the walk has to end after seven records, before 3
        // comes out again.
        if (r.back_to >= 0)
            records[r.length - 1].next = (uintptr_t)&records[r.back_to];
        zero_page page{};
        page.hdr.setup_data = (uintptr_t)&records[0];
        setup_data_walk walk;
        std::vector<uint32_t> seen;
        for (setup_data_record *record = setup_data_first(&walk, &page); record; record = setup_data_next(&walk))
            seen.push_back(record->type);
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < r.handed_out; ++i)
            want.push_back(i);
        EXPECT_EQ(seen, want) << r.what;
        EXPECT_EQ(setup_data_next(&walk), nullptr) << r.what;
    }
}

}  // namespace
