// The final EFI memory map to the e820 table and its extension record.
#include <cstring>
#include <vector>

#include "efi/boot/exit_boot.h"
#include "tests/fakes/tdx_module.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint32_t descriptor_size = 48;

struct e820_test : efi_test {
    zero_page *block = nullptr;
    std::vector<uint8_t> map;

    void SetUp() override
    {
        efi_test::SetUp();
        block = (zero_page *)fake_low_alloc(sizeof(zero_page));
        std::memset(block, 0, sizeof *block);
        map.clear();
        // Without a table, unaccepted memory is accepted during the conversion.
        fake_tdx_guest_cpuid();
    }
    void add(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attribute = 0)
    {
        efi_memory_descriptor d = {type, 0, start, 0, bytes / 4096, attribute};
        size_t at = map.size();
        map.resize(at + descriptor_size, 0xee);  // stride beyond the descriptor's own size
        std::memcpy(map.data() + at, &d, sizeof d);
    }
    efi_status convert(setup_data_record *extension = nullptr, uint64_t extension_size = 0)
    {
        return efi_map_to_e820(block, (uint64_t)map.data(), (uint32_t)map.size(), descriptor_size, extension,
                               extension_size);
    }
    e820_record entry(int i)
    {
        e820_record r;
        std::memcpy(&r, (uint8_t *)block + 0x2d0 + i * 20, 20);
        return r;
    }
};

TEST_F(e820_test, EveryType)
{
    const uint32_t expected[16] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1};
    for (uint32_t type = 0; type < 16; type++)
        add(type, type * 2 * MiB, MiB);  // gaps keep them apart
    ASSERT_EQ(convert(), EFI_SUCCESS);
    ASSERT_EQ(block->e820_entries, 16);
    for (uint32_t type = 0; type < 16; type++) {
        SCOPED_TRACE(type);
        EXPECT_EQ(entry(type).type, expected[type]);
        EXPECT_EQ(entry(type).addr, type * 2 * MiB);
        EXPECT_EQ(entry(type).size, MiB);
    }
    EXPECT_TRUE(fake_tdx_range_accepted(15 * 2 * MiB, 31 * MiB));
}

TEST_F(e820_test, MergingFollowsTheLastEntryOnly)
{
    add(EfiConventionalMemory, 0, MiB);        // RAM [0, 1 MiB)
    add(EfiConventionalMemory, MiB, MiB);      // continues it
    add(EfiBootServicesData, 2 * MiB, MiB);    // RAM too: continues it
    add(EfiReservedMemoryType, 3 * MiB, MiB);  // splits the run
    add(EfiConventionalMemory, 4 * MiB, MiB);
    add(16, 5 * MiB, MiB);                       // skipped, changes nothing
    add(0x70000000, 9 * MiB, MiB);               // skipped too
    add(EfiUnacceptedMemoryType, 5 * MiB, MiB);  // usable: merges after the skipped ones
    add(EfiConventionalMemory, 0, MiB);          // contiguous with nothing before it: new entry
    ASSERT_EQ(convert(), EFI_SUCCESS);
    ASSERT_EQ(block->e820_entries, 4);
    EXPECT_EQ(entry(0).size, 3 * MiB);
    EXPECT_EQ(entry(1).type, 2u);
    EXPECT_EQ(entry(2).addr, 4 * MiB);
    EXPECT_EQ(entry(2).size, 2 * MiB);
    EXPECT_EQ(entry(3).addr, 0u);
}

TEST_F(e820_test, SoftReservedUnlessNoSoftReserve)
{
    add(EfiConventionalMemory, 0, MiB, EFI_MEMORY_SP);
    add(EfiLoaderData, MiB, MiB, EFI_MEMORY_SP);
    ASSERT_EQ(convert(), EFI_SUCCESS);
    EXPECT_EQ(entry(0).type, (uint32_t)E820_TYPE_SOFT_RESERVED);
    EXPECT_EQ(block->e820_entries, 1);
    opt_nosoftreserve = 1;
    ASSERT_EQ(convert(), EFI_SUCCESS);
    EXPECT_EQ(entry(0).type, 1u);
}

// Entries of alternating types, so that nothing merges across them; the first
// split_entries entries are each given as two descriptors, which merge.
void fill_unmergeable(e820_test &t, int descriptors, int split_entries = 0)
{
    uint64_t address = 0;
    for (int entry = 0, made = 0; made < descriptors; entry++) {
        uint32_t type = entry % 2 ? EfiACPIMemoryNVS : EfiConventionalMemory;
        for (int part = 0; part < (entry < split_entries ? 2 : 1) && made < descriptors; part++, made++) {
            t.add(type, address, MiB);
            address += MiB;
        }
    }
}

TEST_F(e820_test, BeyondTheTableIntoTheExtension)
{
    // A loader's chain already there: the record goes at its tail.
    auto *earlier = (setup_data_record *)fake_low_alloc(sizeof(setup_data_record));
    *earlier = {0, SETUP_DATA_PCI_ROM, 0};
    block->hdr.setup_data = (uint64_t)earlier;

    fill_unmergeable(*this, 130);
    uint64_t size = (130 - E820_EXTENSION_THRESHOLD) * 20 + 16;
    EXPECT_EQ(size, 696u);
    auto *extension = (setup_data_record *)fake_low_alloc(size);
    ASSERT_EQ(convert(extension, size), EFI_SUCCESS);
    EXPECT_EQ(block->e820_entries, 128);
    EXPECT_EQ(extension->type, 1u);
    EXPECT_EQ(extension->len, 40u);
    EXPECT_EQ(extension->next, 0u);
    EXPECT_EQ(earlier->next, (uint64_t)extension);
    e820_record last;
    std::memcpy(&last, extension->data + 20, 20);
    EXPECT_EQ(last.addr, 129 * MiB);
}

TEST_F(e820_test, MergesKeepItInTheTable)
{
    fill_unmergeable(*this, 130, 4);  // 4 merges: 126 entries
    uint64_t size = 696;
    auto *extension = (setup_data_record *)fake_low_alloc(size);
    std::memset(extension, 0, size);
    ASSERT_EQ(convert(extension, size), EFI_SUCCESS);
    EXPECT_EQ(block->e820_entries, 126);
    EXPECT_EQ(block->hdr.setup_data, 0u);
    EXPECT_EQ(extension->type, 0u);
}

TEST_F(e820_test, StopsBeforeAnEntryThatMightNotFit)
{
    fill_unmergeable(*this, 140);
    // Room for 9 entries beyond the table; 12 would have to go there.
    uint64_t size = 9 * 20 + 16;
    auto *extension = (setup_data_record *)fake_low_alloc(size);
    std::memset(extension, 0x5a, size);
    EXPECT_EQ(convert(extension, size), EFI_BUFFER_TOO_SMALL);
    // Nothing written into the record.
    EXPECT_EQ(extension->data[0], 0x5a);
    EXPECT_EQ(block->hdr.setup_data, 0u);
    map.clear();
    fill_unmergeable(*this, 129);
    EXPECT_EQ(convert(nullptr, 0), EFI_BUFFER_TOO_SMALL);
}

}  // namespace
