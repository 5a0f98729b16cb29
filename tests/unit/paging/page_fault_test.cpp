#include "paging/page_fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/sev.h"
#include "runtime/reachable.h"
#include "tests/fakes/arch_fake.h"
#include "tests/unit/paging/page_walker.h"
#include "tests/unit/paging/paging_fixture.h"

extern "C" uint8_t _head[];

namespace {

class PageFault : public PagingTest {
  protected:
    exception_frame frame{};

    void SetUp() override
    {
        PagingTest::SetUp();
        fresh_map(32);
        // The report prints rip relative to _head, so a fixed distance of 0x1a2b gives the same
        // text wherever the test binary is loaded.
        frame.rip = reinterpret_cast<uint64_t>(_head) + 0x1a2b;
    }
    // Runs the handler for a fault at address; true when it halted.
    bool fault(uint64_t address, uint64_t error_code)
    {
        // The handler takes the address from CR2, not from an argument, so it has to be in place
        // before the call.
        fake.cr2 = address;
        frame.error_code = error_code;
        return fake_runs_into_halt([&] { on_page_fault(&frame, error_code); });
    }
};

struct mapped_fault_case {
    uint64_t error_code;
    uint64_t address;
};

class PageFaultMaps : public PageFault, public ::testing::WithParamInterface<mapped_fault_case> {};

TEST_P(PageFaultMaps, NotPresentKernelFaultsMapExactlyTheirTwoMibPageAndReturn)
{
    const mapped_fault_case &c = GetParam();
    EXPECT_FALSE(fault(c.address, c.error_code));
    // 0x12345678 rounds down to 0x12200000, and the list must hold that page alone; 0x1ffffff
    // gives 0x1e00000, with no spill into the page after it.
    EXPECT_EQ(mapped_2m_pages(identity_top_table, false), std::vector<uint64_t>{c.address & ~(mib2 - 1)});
    walk_result w = walk_page_tables(identity_top_table, false, c.address);
    EXPECT_TRUE(w.mapped);
    EXPECT_EQ(w.physical, c.address);
    EXPECT_EQ(serial(), "");
}

// Write (bit 1) and instruction fetch (bit 4) play no part.
INSTANTIATE_TEST_SUITE_P(ErrorCodes, PageFaultMaps,
                         ::testing::Values(mapped_fault_case{0x0, 0x12345678},         // read
                                           mapped_fault_case{0x2, 0x1ffffff},          // write, last byte of a page
                                           mapped_fault_case{0x10, 0x100000000},       // fetch at 4 GiB
                                           mapped_fault_case{0x12, 0x7fffffe00000}));  // top of 47 bits

struct report_case {
    uint64_t error_code;
    uint64_t address;
};

class PageFaultReports : public PageFault, public ::testing::WithParamInterface<report_case> {};

TEST_P(PageFaultReports, OtherFaultsPrintTheReportAndStop)
{
    const report_case &c = GetParam();
    EXPECT_TRUE(fault(c.address, c.error_code));
    char expected[256];
    // Both numbers are padded to 16 digits and the lines end in CR LF; the error code has no 0x
    // prefix.
    std::snprintf(expected, sizeof expected,
                  "Unexpected page-fault:\r\nError Code: %016llx\r\nCR2: 0x%016llx\r\n"
                  "RIP relative to _head: 0x0000000000001a2b\r\n",
                  (unsigned long long)c.error_code, (unsigned long long)c.address);
    EXPECT_EQ(serial(), expected + halted_with("Stopping.\n"));
    EXPECT_TRUE(mapped_2m_pages(identity_top_table, false).empty()) << "nothing mapped for a refused fault";
}

INSTANTIATE_TEST_SUITE_P(ErrorCodes, PageFaultReports,
                         ::testing::Values(report_case{0x1, 0x1000},           // protection, read
                                           report_case{0x3, 0xdeadbeef},       // write to a read-only page
                                           report_case{0x4, 0x400000},         // user mode
                                           report_case{0x8, 0x600000},         // reserved bit
                                           report_case{0x1b, 0x123456789abc},  // all of them and more
                                           // Not present, but no 2 MiB page can express it: the
                                           // last page of the address space (its end wraps) and
                                           // a canonical high-half address.
                                           report_case{0x0, 0xffffffffffe01000}, report_case{0x2, 0xffff800000000000}));

// On a processor with 40 physical address bits (QEMU's) the last 2 MiB page below 1 TiB is
// mapped; a page at 1 TiB would get an entry with a reserved bit and fault again, so it is
// refused with the report. Under 5-level paging 2^47 is canonical, but still beyond 40 bits.
TEST_F(PageFault, APageBeyondThePhysicalAddressWidthIsReportedNotMapped)
{
    reachable_physical_bits_cache = 40;
    const uint64_t tib = 1ull << 40;
    EXPECT_FALSE(fault(tib - 1, 0));
    EXPECT_EQ(mapped_2m_pages(identity_top_table, false), std::vector<uint64_t>{tib - mib2});
    for (bool five : {false, true}) {
        set_five_level(five);
        fresh_map(32);
        for (uint64_t address : {tib, tib + 0x1234, uint64_t{1} << 47}) {
            fake_uart_at(0x3f8)->transmitted.clear();
            EXPECT_TRUE(fault(address, 0)) << std::hex << address;
            EXPECT_EQ(serial().rfind("Unexpected page-fault:\r\n", 0), 0u) << serial();
            EXPECT_TRUE(mapped_2m_pages(identity_top_table, five).empty()) << std::hex << address;
        }
    }
}

TEST_F(PageFault, RunningOutOfTablePagesHaltsWithTheMappingMessage)
{
    // Replaces the 32-page map from SetUp with a pool that holds just the top, so the first lower
    // table cannot be had.
    fresh_map(1);
    EXPECT_TRUE(fault(0x5000000, 0));
    EXPECT_EQ(serial(), halted_with("Error: kernel_ident_mapping_init() failed\n"));
}

TEST_F(PageFault, FiveLevelFaultsMapThroughThePml5)
{
    set_five_level(true);
    // SetUp built a four-level top, so the map is made anew once the depth has changed.
    fresh_map(32);
    EXPECT_FALSE(fault(0x3000000000000, 0));  // 768 TiB: PML5 entry 6
    walk_result w = walk_page_tables(identity_top_table, true, 0x3000000000000);
    EXPECT_TRUE(w.mapped);
    EXPECT_EQ(w.physical, 0x3000000000000u);
}

// --- page attributes ------------------------------------------------------------------------

class PageAttributes : public PagingTest {
  protected:
    uint8_t *buffer = nullptr;  // real memory: the routine reads the page it changes
    uint64_t address = 0;

    void SetUp() override
    {
        PagingTest::SetUp();
        buffer = static_cast<uint8_t *>(std::aligned_alloc(kib4, 4 * kib4));
        address = reinterpret_cast<uint64_t>(buffer) + kib4;
    }
    void TearDown() override
    {
        std::free(buffer);
        PagingTest::TearDown();
    }
    // Walks the four-level tables by hand and returns the entry itself, so a test can see it even
    // when it is not present. The PDPT and the directory must exist, and no encryption bit may be
    // in use, since bit 47 would stay in the masked address.
    uint64_t *directory_entry()
    {
        uint64_t pdpt = table(identity_top_table)[(address >> 39) & 511] & walker_address_bits;
        uint64_t pd = table(pdpt)[(address >> 30) & 511] & walker_address_bits;
        return &table(pd)[(address >> 21) & 511];
    }
};

TEST_F(PageAttributes, TheFirstChangeSplitsTheLeafIntoFiveHundredTwelvePages)
{
    fresh_map(32);
    identity_map_range(address, address + 1);
    uint64_t used = boot_table_pool.pool_used;
    // Building the map may have written CR3; clearing the list means that a write seen later comes
    // from the attribute change.
    fake.cr3_writes.clear();

    ASSERT_EQ(mark_page_unencrypted(address), 0);  // no encryption: split only
    EXPECT_EQ(boot_table_pool.pool_used, used + kib4);
    uint64_t base = address & ~(mib2 - 1);
    for (uint64_t i = 0; i < 512; i++) {
        walk_result w = walk_page_tables(identity_top_table, false, base + i * kib4);
        ASSERT_TRUE(w.mapped);
        ASSERT_EQ(w.leaf_level, 1);
        ASSERT_EQ(w.physical, base + i * kib4);
        // In a 4 KiB entry bit 7 is no size bit but part of the PAT selection, so the split has to
        // drop it: 0x1e3 becomes 0x163.
        ASSERT_EQ(w.leaf_entry & 0xfff, 0x163u) << "the leaf flags without the large bit";
    }
    EXPECT_EQ(*directory_entry() & 0xfff, 0x63u);
    EXPECT_TRUE(fake.cache_events.empty()) << "no encryption bit changes: nothing flushed";
    EXPECT_FALSE(fake.cr3_writes.empty()) << "the TLB is flushed";

    // The page itself loses its present bit; its neighbours keep theirs; no new table.
    ASSERT_EQ(mark_page_not_present(address), 0);
    EXPECT_EQ(boot_table_pool.pool_used, used + kib4);
    EXPECT_FALSE(walk_page_tables(identity_top_table, false, address).mapped);
    EXPECT_EQ(walk_page_tables(identity_top_table, false, address - kib4).leaf_entry & 0xfff, 0x163u);
    EXPECT_EQ(walk_page_tables(identity_top_table, false, address + kib4).leaf_entry & 0xfff, 0x163u);
    EXPECT_TRUE(fake.cache_events.empty());
}

TEST_F(PageAttributes, EncryptionChangesFlushThePageAndFlipOnlyThatBit)
{
    memory_encryption_mask = 1ull << 47;
    walker_encryption_bit = memory_encryption_mask;
    // All of this comes before the map is built, so that its entries carry the bit.
    // identity_map_setup, which takes the bit out of the mask, is not run here.
    physical_address_mask &= ~memory_encryption_mask;
    fresh_map(32);
    identity_map_range(address, address + 1);

    ASSERT_EQ(mark_page_unencrypted(address), 0);
    // One mfence, then a clflush for each 64-byte line: 4096 / 64 = 64, so 65 events, the last
    // line starting at address + 0xfc0.
    ASSERT_EQ(fake.cache_events.size(), 65u);
    EXPECT_EQ(fake.cache_events[0], "mfence");
    char first[32], last[32];
    std::snprintf(first, sizeof first, "clflush 0x%llx", (unsigned long long)address);
    std::snprintf(last, sizeof last, "clflush 0x%llx", (unsigned long long)(address + kib4 - 64));
    EXPECT_EQ(fake.cache_events[1], first);
    EXPECT_EQ(fake.cache_events[64], last);
    walk_result w = walk_page_tables(identity_top_table, false, address);
    EXPECT_EQ(w.leaf_entry, address | 0x163) << "the encryption bit is cleared";
    EXPECT_EQ(walk_page_tables(identity_top_table, false, address + kib4).leaf_entry,
              (address + kib4) | 0x163 | 1ull << 47);

    uint64_t used = boot_table_pool.pool_used;
    fake.cache_events.clear();
    ASSERT_EQ(mark_page_encrypted(address), 0);
    EXPECT_EQ(boot_table_pool.pool_used, used) << "a split page takes no second table";
    EXPECT_EQ(fake.cache_events.size(), 65u);
    EXPECT_EQ(walk_page_tables(identity_top_table, false, address).leaf_entry, address | 0x163 | 1ull << 47);
}

TEST_F(PageAttributes, NoPageForTheSplitFailsAndChangesNothing)
{
    fresh_map(3);  // top, PDPT, PD: nothing left
    identity_map_range(address, address + 1);
    uint64_t before = *directory_entry();
    EXPECT_EQ(change_page_attributes(address, 0, 2), -12);
    // A failed split must leave the directory entry alone, so the 2 MiB leaf is still in force.
    EXPECT_EQ(*directory_entry(), before);
}

TEST_F(PageAttributes, ADirectoryEntryWithNoTableFails)
{
    fresh_map(32);
    // The 2 MiB neighbour in the same GiB is mapped, so the walk reaches the directory,
    // whose entry for the address is empty.
    uint64_t neighbour = (address & (gib1 - 1)) < gib1 - mib2 ? address + mib2 : address - mib2;
    // The neighbour lies below only when the address is in the last 2 MiB of its GiB, from offset
    // 0x3fe00000 up, where a step upward would land in another directory.
    identity_map_range(neighbour, neighbour + 1);
    EXPECT_EQ(change_page_attributes(address, 0, 2), -12);
    EXPECT_EQ(*directory_entry(), 0u);
}

}  // namespace
