#include "runtime/reachable.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/processor.h"
#include "runtime/boot_params.h"
#include "runtime/cmdline.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/reach_end_memory.h"

namespace {

void set_extended_leaves(uint32_t max_leaf, uint32_t address_sizes_eax)
{
    fake_cpuid_set(0x80000000u, 0, {max_leaf, 0, 0, 0});
    fake_cpuid_set(0x80000008u, 0, {address_sizes_eax, 0, 0, 0});
}

TEST(Reachable, PhysicalWidthComesFromCpuidOnceWithAFallbackWithoutTheLeaf)
{
    struct Case {
        const char *what;
        uint32_t max_leaf, eax;
        uint32_t bits;
    } cases[] = {
        {"QEMU's 40 bits (linear width 48 in bits 8-15 ignored)", 0x8000000a, 0x3028, 40},
        {"46 bits", 0x80000008, 0x302e, 46},
        {"no leaf 0x80000008: the architecture's 36", 0x80000007, 0x3028, 36},
        {"a leaf that says 0", 0x80000008, 0, 36},
        {"more than an entry can hold", 0x80000008, 0x3039, 52},
    };
    for (const Case &c : cases) {
        reachable_physical_bits_cache = 0;
        set_extended_leaves(c.max_leaf, c.eax);
        EXPECT_EQ(reachable_physical_bits(), c.bits) << c.what;
        fake.cpuid_reads.clear();
        EXPECT_EQ(reachable_physical_bits(), c.bits) << c.what;
        EXPECT_TRUE(fake.cpuid_reads.empty()) << "asked again: " << c.what;
    }
}

TEST(Reachable, TheEndIsTheLowerOfThePhysicalWidthAndTheCanonicalHalf)
{
    struct Case {
        uint8_t bits;
        bool five_level;
        uint64_t end;
    } cases[] = {
        {40, false, 1ull << 40}, {52, false, 1ull << 47},  // 4-level paging: 1 << 47 is not canonical
        {52, true, 1ull << 52},  {48, true, 1ull << 48},  {36, true, 1ull << 36},
    };
    for (const Case &c : cases) {
        reachable_physical_bits_cache = c.bits;
        fake.cr4 = c.five_level ? CR4_LA57 : 0;
        EXPECT_EQ(reachable_end(), c.end) << int(c.bits) << " bits, five-level " << c.five_level;
    }
}

TEST(Reachable, RangesMustEndWithinReachWithoutWrapping)
{
    reachable_physical_bits_cache = 40;
    const uint64_t end = 1ull << 40;
    struct Case {
        uint64_t start, size;
        bool reachable;
    } cases[] = {
        {0, 0, true},
        {0, end, true},                // the whole reach
        {end - 16, 16, true},          // up to the last byte
        {end - 16, 17, false},         // one byte beyond
        {end, 0, false},               // the first address beyond, even empty
        {end - 1, UINT64_MAX, false},  // a size that wraps
        {UINT64_MAX - 1, 4, false},    // the top of the address space
        {1ull << 47, 0x800, false},    // non-canonical as well
    };
    for (const Case &c : cases)
        EXPECT_EQ(reachable_range(c.start, c.size), c.reachable) << std::hex << c.start << " + " << c.size;
}

// A command line beyond reach counts as none: it is never read, and the lookups find no
// command line at all.
TEST(Reachable, ACommandLineOutOfReachIsNone)
{
    reachable_physical_bits_cache = 40;
    static char text[] = "earlyprintk=serial nokaslr";
    zero_page page{};
    active_boot_params = &page;
    struct Case {
        uint32_t ext, low;
        bool counts;
    } cases[] = {
        {0, 0, false},             // none at all: nothing unreachable either
        {0x100, 0x21000, false},   // 1 TiB
        {0x8000, 0x21000, false},  // 1 << 47, non-canonical
        {0xff, 0xfffff800, true},  // the last 2 KiB below 1 TiB
        {0xff, 0xfffff801, false},
    };
    for (const Case &c : cases) {
        page.ext_cmd_line_ptr = c.ext;
        page.hdr.cmd_line_ptr = c.low;
        uint64_t raw = (uint64_t)c.ext << 32 | c.low;
        EXPECT_EQ(boot_cmdline_address(), c.counts ? raw : 0) << std::hex << raw;
        EXPECT_EQ(boot_cmdline_unreachable_address(), c.counts || raw == 0 ? 0 : raw) << std::hex << raw;
    }
    page.ext_cmd_line_ptr = 0x100;
    page.hdr.cmd_line_ptr = (uint32_t)(uintptr_t)text;
    EXPECT_EQ(cmdline_find_flag("nokaslr"), -1) << "as without a command line";
    active_boot_params = nullptr;
}

// The last CMDLINE_MAX_SIZE bytes below the end of reach, without a NUL: a command line that
// counts, read up to the end of reach as up to a NUL, never at the end itself (the guard
// page there faults). The lookups' 64 KiB window would run far past it.
TEST(Reachable, ACommandLineWithoutItsNulEndsAtTheEndOfReach)
{
    reach_end_memory memory(4096);
    if (!memory.base)
        GTEST_SKIP() << "no memory right below 2^46 on this host";
    reachable_physical_bits_cache = reach_end_memory::physical_bits;
    char *line = (char *)memory.end() - CMDLINE_MAX_SIZE;
    const uint64_t address = reach_end_memory::address(line);
    auto fill = [&](const char *head, const char *tail) {
        memset(line, 'x', CMDLINE_MAX_SIZE);
        memcpy(line, head, strlen(head));
        memcpy(memory.end() - strlen(tail), tail, strlen(tail));
    };
    struct Case {
        const char *head, *tail, *option;
        int32_t flag;       // cmdline_find_flag_in
        const char *value;  // cmdline_find_value_in, null: -1
    } cases[] = {
        {"earlyprintk=serial nokaslr ", "", "nokaslr", 20, nullptr},
        {"earlyprintk=serial nokaslr ", "", "earlyprintk", 0, "serial"},
        // Words that end at the end of reach end there, as at a NUL.
        {"", " quiet", "quiet", CMDLINE_MAX_SIZE - 4, nullptr},
        {"", " acpi=rsdt", "acpi", 0, "rsdt"},
        {"", " quiet", "quietx", 0, nullptr},
    };
    for (const Case &c : cases) {
        fill(c.head, c.tail);
        EXPECT_EQ(cmdline_find_flag_in(address, c.option), c.flag) << c.head << "|" << c.tail;
        char buffer[16] = "#";
        EXPECT_EQ(cmdline_find_value_in(address, c.option, buffer, sizeof buffer),
                  c.value ? (int32_t)strlen(c.value) : -1)
            << c.head << "|" << c.tail;
        EXPECT_STREQ(buffer, c.value ? c.value : "") << c.head << "|" << c.tail;
    }
    EXPECT_EQ(cmdline_scan_end(address), reach_end_memory::reach_end);
    EXPECT_EQ(cmdline_scan_end(0x21000), 0x31000u) << "the window, when it ends first";
}

// The walk stops at a record it cannot reach, before reading it, and says where.
TEST(Reachable, ASetupDataChainStopsAtARecordOutOfReach)
{
    alignas(8) static uint8_t storage[2][32] = {};
    setup_data_record *first = (setup_data_record *)storage[0];
    setup_data_record *second = (setup_data_record *)storage[1];
    const uint64_t beyond[] = {1ull << 47, (1ull << 47) - 8, UINT64_MAX & ~7ull};
    for (uint64_t next : beyond) {
        zero_page page{};
        page.hdr.setup_data = (uintptr_t)first;
        *first = {(uintptr_t)second, SETUP_DATA_EFI_TABLES, 0};
        *second = {next, SETUP_DATA_CC_BLOB, 16};
        setup_data_walk walk;
        std::vector<uint32_t> seen;
        for (setup_data_record *r = setup_data_first(&walk, &page); r; r = setup_data_next(&walk))
            seen.push_back(r->type);
        EXPECT_EQ(seen, (std::vector<uint32_t>{SETUP_DATA_EFI_TABLES, SETUP_DATA_CC_BLOB})) << std::hex << next;
        EXPECT_EQ(walk.unreachable, next);
        EXPECT_EQ(setup_data_unreachable_record(&page), next);
    }
    zero_page none{};
    EXPECT_EQ(setup_data_unreachable_record(&none), 0u);
}

// A record whose header lies within reach but whose data runs past the end is refused
// too, once its len is known: real memory right below 2^46, with the reach set there.
TEST(Reachable, ASetupDataRecordWhoseDataRunsOutOfReachEndsTheChain)
{
    const uint64_t end = 1ull << 46;
    void *m = mmap((void *)(end - 4096), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED)
        GTEST_SKIP() << "no memory right below 2^46 on this host";
    reachable_physical_bits_cache = 46;
    setup_data_record *record = (setup_data_record *)(end - 32);
    for (uint32_t len : {16u, 17u}) {
        *record = {0, SETUP_DATA_CC_BLOB, len};
        zero_page page{};
        page.hdr.setup_data = (uintptr_t)record;
        setup_data_walk walk;
        EXPECT_EQ(setup_data_first(&walk, &page), len == 16 ? record : nullptr) << len;
        EXPECT_EQ(walk.unreachable, len == 16 ? 0 : end - 32) << len;
    }
    munmap(m, 4096);
}

}  // namespace
