// Memory acceptance: the bitmap routines, the acceptance itself, the table on the
// boot-loader road and its creation or adoption on the UEFI road.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efi/lib/memory.h"
#include "guest/ghcb.h"
#include "guest/sev.h"
#include "guest/unaccepted_memory.h"
#include "runtime/console.h"
#include "runtime/efi_facts.h"
#include "runtime/port_io.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/low_memory.h"
#include "tests/fakes/sev_hypervisor.h"
#include "tests/fakes/state_reset.h"
#include "tests/fakes/tdx_module.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
// One bit of the bitmap stands for this much memory in the tests' tables, so one bitmap byte
// covers 16 MiB.
constexpr uint64_t unit = 2 * MiB;

// The serial output without the CR the console puts before each LF.
std::string serial()
{
    std::string text = fake_uart_at(0x3f8)->transmitted;
    std::erase(text, '\r');
    return text;
}

// serial() reads the fake UART at this same port, so the two addresses must agree or the messages
// would be missed.
void console_on()
{
    port_access_set_defaults();
    serial_base = 0x3f8;
}

// What the simulated module has accepted, as merged [start, end) intervals.
std::vector<std::pair<uint64_t, uint64_t>> accepted_intervals()
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Merging looks only at the last interval, so it relies on the pages coming in ascending
    // order.
    for (uint64_t page : tdx_module.accepted_pages) {
        if (!out.empty() && out.back().second == page)
            out.back().second += 0x1000;
        else
            out.push_back({page, page + 0x1000});
    }
    return out;
}

// The set bits of a bitmap as runs (first, count).
std::vector<std::pair<uint64_t, uint64_t>> set_runs(const uint8_t *bitmap, uint64_t bytes)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint64_t bit = 0; bit < bytes * 8; bit++) {
        // Bits are numbered from the lowest bit of each byte: bit 10 is bit 2 of byte 1.
        if (!(bitmap[bit / 8] >> (bit % 8) & 1))
            continue;
        if (!out.empty() && out.back().first + out.back().second == bit)
            out.back().second++;
        else
            out.push_back({bit, 1});
    }
    return out;
}

// A table in memory below 4 GiB whose bitmap ends at a guard page (within the padding to
// the table's 8-byte alignment).
struct table_in_memory {
    low_memory memory;
    // Points into the memory above and is valid only while this object lives, so a test must keep
    // the object as long as active_unaccepted_table refers to it.
    unaccepted_memory_table *table;
    table_in_memory(uint64_t base, uint64_t bitmap_bytes, uint32_t unit_bytes = unit, uint8_t fill = 0)
        : memory(sizeof(unaccepted_memory_table) + bitmap_bytes)
    {
        // The header is 0x18 bytes. With a 64-byte bitmap the start is already aligned and the
        // bitmap touches the guard page. With a 1-byte bitmap, rounding down leaves 7 bytes
        // between them, where an overrun goes unnoticed.
        uintptr_t at = (uintptr_t)(memory.end() - bitmap_bytes - sizeof(unaccepted_memory_table));
        table = (unaccepted_memory_table *)(at & ~(uintptr_t)7);
        *table = {1, unit_bytes, base, bitmap_bytes};
        std::memset(table->unaccepted_bitmap, fill, bitmap_bytes);
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs() const
    {
        return set_runs(table->unaccepted_bitmap, table->bitmap_bytes);
    }
};

// --- bitmap routines --------------------------------------------------------------------

TEST(UnacceptedBitmap, MatchesAReferenceOverRandomRanges)
{
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937_64 random(19);
    // Values on and beside the byte and 64-bit word boundaries, where masks for partial words tend
    // to go wrong. Purely random positions would seldom hit them.
    const uint64_t edges[] = {0, 1, 7, 8, 63, 64, 65, 127, 128, 191, 192};
    // Sizes that end inside a word as well as on one; the bitmap ends at a guard page.
    for (uint64_t bytes : {1, 5, 8, 13, 16, 24, 61}) {
        SCOPED_TRACE(bytes);
        low_memory memory(bytes);
        uint8_t *bitmap = memory.end() - bytes;
        std::memset(bitmap, 0, bytes);
        const uint64_t bits = bytes * 8;
        std::vector<bool> reference(bits);
        // A third of the positions come from the edges. The others run up to 79 bits past the end,
        // so ranges that start or finish outside the bitmap are covered too.
        auto position = [&] { return random() % 3 == 0 ? edges[random() % 11] : random() % (bits + 80); };
        for (int round = 0; round < 3000; round++) {
            uint64_t first = position();
            // Empty ranges are drawn on purpose in a fifth of the rounds, since they must leave
            // every bit alone.
            uint64_t count = random() % 5 == 0 ? 0 : random() % 4 == 0 ? edges[random() % 11] : random() % (bits + 80);
            bool set = random() & 1;
            // The model ignores the part of a range past the end, and the routines must do the
            // same without touching the guard page.
            for (uint64_t bit = first; bit < first + count && bit < bits; bit++)
                reference[bit] = set;
            if (set)
                bits_set_range(bitmap, bytes, (uint32_t)first, (uint32_t)count);
            else
                bits_clear_range(bitmap, bytes, (uint32_t)first, (uint32_t)count);
            // The whole bitmap is compared, not just the range, so a stray write to a neighbouring
            // bit is caught in the round that made it.
            for (uint64_t bit = 0; bit < bits; bit++)
                ASSERT_EQ(bitmap[bit / 8] >> (bit % 8) & 1, reference[bit])
                    << "bit " << bit << " after " << (set ? "set" : "clear") << " " << first << "+" << count;

            // The start may lie at or past the limit. The loops below then do not run and the
            // expected answer is the limit itself.
            uint64_t from = position(), limit = position();
            uint64_t want_set = limit, want_clear = limit;
            for (uint64_t bit = from; bit < limit; bit++)
                if (bit < bits && reference[bit]) {
                    want_set = bit;
                    break;
                }
            for (uint64_t bit = from; bit < limit; bit++)
                if (bit >= bits || !reference[bit]) {  // past the bitmap every bit is clear
                    want_clear = bit;
                    break;
                }
            ASSERT_EQ(find_next_set_bit(bitmap, bytes, limit, from), want_set) << from << " to " << limit;
            ASSERT_EQ(find_next_clear_bit(bitmap, bytes, limit, from), want_clear) << from << " to " << limit;
        }
    }
}

TEST(UnacceptedBitmap, NumberingThroughWordsAndEdges)
{
    uint8_t bitmap[16] = {};
    bits_set_range(bitmap, 16, 60, 10);  // bits 60-63 of word 0, 0-5 of word 1
    // Bits 60 to 63 are the upper half of byte 7, and bits 64 to 69 are the lower six bits of byte
    // 8.
    EXPECT_EQ(bitmap[7], 0xf0);
    EXPECT_EQ(bitmap[8], 0x3f);
    // Reading the same bytes as 64-bit words shows that byte numbering and word numbering agree,
    // so either view of the bitmap gives the same bit.
    uint64_t words[2];
    std::memcpy(words, bitmap, 16);
    EXPECT_EQ(words[0], 0xf000000000000000ull);
    EXPECT_EQ(words[1], 0x3full);
    EXPECT_EQ(find_next_set_bit(bitmap, 16, 61, 61), 61u);  // from equal to limit
    EXPECT_EQ(find_next_set_bit(bitmap, 16, 128, 0), 60u);
    // The search starts just after the last set bit, 69, finds nothing and returns the limit.
    EXPECT_EQ(find_next_set_bit(bitmap, 16, 128, 70), 128u);
    EXPECT_EQ(find_next_clear_bit(bitmap, 16, 128, 60), 70u);
    // A count of zero must change nothing, even where a mask is built from the position. The
    // checks below look for a stray bit and for a lost one.
    bits_clear_range(bitmap, 16, 0, 0);
    bits_set_range(bitmap, 16, 3, 0);
    EXPECT_EQ(bitmap[0], 0);
    EXPECT_EQ(find_next_set_bit(bitmap, 16, 128, 0), 60u);
}

// --- acceptance on each platform --------------------------------------------------------

TEST(AcceptMemoryRange, TdxGuestAcceptsAndAsksCpuidOnce)
{
    fake_tdx_guest_cpuid();
    accept_memory_range(16 * MiB, 20 * MiB);
    // Shorter than a 2 MiB page, so it can only be accepted in 4 KiB pages.
    accept_memory_range(32 * MiB, 32 * MiB + 0x3000);
    EXPECT_EQ(accepted_intervals(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{16 * MiB, 20 * MiB}, {32 * MiB, 32 * MiB + 0x3000}}));
    // The key holds the leaf in its upper 32 bits and the subleaf in the lower. One read for two
    // calls means that the answer is kept after the first.
    EXPECT_EQ(fake.cpuid_reads[0x21ull << 32], 1);
}

// An SEV-SNP guest at VMPL 0 whose CPUID reports coherent caching (validated pages are
// not touched).
struct SnpGuest : ::testing::Test {
    sev_hypervisor hv;
    std::vector<uint64_t> validated;
    void SetUp() override
    {
        sev_hypervisor_install(&hv);
        // The highest extended leaf has to be reported as at least 0x8000001f before that leaf may
        // be relied on.
        fake_cpuid_set(0x80000000, 0, {0x8000001f, 0, 0, 0});
        fake_cpuid_set(0x8000001f, 0, {0x1b, 1u << 31, 0, 0});
        fake.msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_SNP;
        fake.msrs[MSR_GHCB] = 0x1234000;
        // Stands in for the PVALIDATE instruction: it checks that pages are being validated and
        // not released, records the address in order and returns 0 for success.
        fake.on_pvalidate = [this](uint64_t address, uint32_t, uint32_t validate, bool *) -> uint32_t {
            EXPECT_EQ(validate, 1u);
            validated.push_back(address);
            return 0;
        };
    }
};

TEST_F(SnpGuest, EveryPageBecomesPrivateAndValidated)
{
    accept_memory_range(16 * MiB, 16 * MiB + 0x3000);
    // The hypervisor is told page numbers, not addresses: 16 MiB divided by 4096 is 0x1000. The 1
    // beside each is the private state.
    EXPECT_EQ(hv.page_states, (std::vector<std::pair<uint64_t, unsigned>>{{0x1000, 1}, {0x1001, 1}, {0x1002, 1}}));
    // Validation works on addresses, so the same three pages appear here as bytes.
    EXPECT_EQ(validated, (std::vector<uint64_t>{16 * MiB, 16 * MiB + 0x1000, 16 * MiB + 0x2000}));
    EXPECT_TRUE(tdx_module.calls.empty());
}

// CPUID leaf 0x21 answering "IntelTDX    " settles it: the SEV leaves and the SEV status
// register (which this fixture does not preset) are never read.
TEST(AcceptMemoryRange, ATdxGuestNeverAsksAboutSnp)
{
    fake_tdx_guest_cpuid();
    fake_cpuid_set(0x80000000, 0, {0x8000001f, 0, 0, 0});
    fake_cpuid_set(0x8000001f, 0, {0x1b, 1u << 31, 0, 0});
    accept_memory_range(16 * MiB, 18 * MiB);
    EXPECT_TRUE(fake_tdx_range_accepted(16 * MiB, 18 * MiB));
    EXPECT_EQ(fake.cpuid_reads[0x80000000ull << 32], 0);
    EXPECT_EQ(fake.cpuid_reads[0x8000001full << 32], 0);
}

TEST(AcceptMemoryRange, FailuresHaltWithTheirMessage)
{
    struct row {
        const char *what;
        bool tdx;
        const char *message;
    } rows[] = {
        {"TDX refuses", true, "\n\nTDX: Failed to accept memory\n\n -- System halted"},
        {"neither TDX nor SEV-SNP", false, "\n\nCannot accept memory: unknown platform\n\n\n -- System halted"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The platform answer is kept between calls, so each row has to start from a reset state
        // or it would see the platform of the row before.
        fake_machine_reset();
        test_state_reset_all();
        console_on();
        if (r.tdx)
            fake_tdx_guest_cpuid();
        // The low bits of an entry give the page size, 1 for 2 MiB and 0 for 4 KiB. Both are
        // refused, because falling back to small pages would otherwise let the acceptance succeed.
        tdx_module.refused_accepts = {16 * MiB | 1, 16 * MiB};
        EXPECT_TRUE(fake_runs_into_halt([] { accept_memory_range(16 * MiB, 18 * MiB); }));
        EXPECT_EQ(serial(), r.message);
        // The halt must come with no page accepted, whichever of the two reasons caused it.
        EXPECT_TRUE(accepted_intervals().empty());
    }
}

// --- the UEFI road's recording during the e820 conversion -------------------------------

TEST(RecordUnacceptedRange, WholeUnitsInsideTheTableAreLeftToTheKernel)
{
    using intervals = std::vector<std::pair<uint64_t, uint64_t>>;
    // Whole units inside the table are marked, and the rest is accepted at once. From 4 GiB + 1
    // MiB to 4 GiB + 6 MiB, the first 1 MiB is accepted and units 1 and 2 are marked. A range
    // under two units is accepted in full, even when it starts on a boundary and contains a whole
    // unit.
    struct row {
        const char *what;
        uint64_t start, end;
        intervals accepted;
        intervals bits;  // (first, count)
    } rows[] = {
        // The table covers [4 GiB, 5 GiB) in 2 MiB units.
        {"5 MiB from 1 MiB above a boundary",
         4 * GiB + MiB,
         4 * GiB + 6 * MiB,
         {{4 * GiB + MiB, 4 * GiB + 2 * MiB}},
         {{1, 2}}},
        {"5 MiB from a boundary", 4 * GiB, 4 * GiB + 5 * MiB, {{4 * GiB + 4 * MiB, 4 * GiB + 5 * MiB}}, {{0, 2}}},
        {"3 MiB, fewer than two units", 4 * GiB + MiB, 4 * GiB + 4 * MiB, {{4 * GiB + MiB, 4 * GiB + 4 * MiB}}, {}},
        {"3 MiB from a boundary", 4 * GiB, 4 * GiB + 3 * MiB, {{4 * GiB, 4 * GiB + 3 * MiB}}, {}},
        {"starts below the table", 4 * GiB - 4 * MiB, 4 * GiB + 4 * MiB, {{4 * GiB - 4 * MiB, 4 * GiB}}, {{0, 2}}},
        {"wholly below the table", 2 * GiB, 2 * GiB + 8 * MiB, {{2 * GiB, 2 * GiB + 8 * MiB}}, {}},
        {"runs past the coverage", 5 * GiB - 4 * MiB, 5 * GiB + 4 * MiB, {{5 * GiB, 5 * GiB + 4 * MiB}}, {{510, 2}}},
        {"wholly beyond the coverage", 6 * GiB, 6 * GiB + 8 * MiB, {{6 * GiB, 6 * GiB + 8 * MiB}}, {}},
        {"the whole coverage", 4 * GiB, 5 * GiB, {}, {{0, 512}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_machine_reset();
        test_state_reset_all();
        fake_tdx_guest_cpuid();
        // 64 bytes are 512 bits, and at 2 MiB each they cover exactly 1 GiB. Unit 510 therefore
        // starts 4 MiB before the end.
        table_in_memory t(4 * GiB, 64);
        active_unaccepted_table = t.table;
        record_unaccepted_range(r.start, r.end);
        // Together the two checks account for the whole range: what was not accepted now must be
        // marked, and a unit must never be both, since accepting it again later would be refused.
        EXPECT_EQ(accepted_intervals(), r.accepted);
        EXPECT_EQ(t.runs(), r.bits);
    }
}

TEST(RecordUnacceptedRange, WithoutATableEverythingIsAcceptedAtOnce)
{
    // With no bitmap there is nowhere to leave work for the kernel, so the full 64 MiB must be
    // accepted here.
    fake_tdx_guest_cpuid();
    record_unaccepted_range(4 * GiB, 4 * GiB + 64 * MiB);
    EXPECT_EQ(accepted_intervals(), (std::vector<std::pair<uint64_t, uint64_t>>{{4 * GiB, 4 * GiB + 64 * MiB}}));
}

// --- the boot-loader road ---------------------------------------------------------------

TEST(AcceptPendingMemory, MarkedUnitsOverlappingTheRegionAreAcceptedAndCleared)
{
    using intervals = std::vector<std::pair<uint64_t, uint64_t>>;
    // Units are found by dividing the distance from the table's base by 2 MiB. The region from 16
    // to 84 MiB covers units 8 to 41, which leaves 0 to 7 and 42 to 511 marked. A region from 17
    // to 19 MiB only touches units 8 and 9, yet both are accepted whole, because one bit cannot
    // describe half a unit.
    struct row {
        const char *what;
        uint64_t base, bitmap_bytes;
        intervals marked;  // (first, count)
        uint64_t start, size;
        intervals accepted;
        intervals left;
    } rows[] = {
        {"all marked, 68 MiB from 16 MiB",
         0,
         64,
         {{0, 512}},
         16 * MiB,
         68 * MiB,
         {{16 * MiB, 84 * MiB}},
         {{0, 8}, {42, 470}}},
        {"runs apart, unmarked units skipped",
         0,
         8,
         {{8, 2}, {11, 1}, {13, 3}},
         16 * MiB,
         16 * MiB,
         {{16 * MiB, 20 * MiB}, {22 * MiB, 24 * MiB}, {26 * MiB, 32 * MiB}},
         {}},
        {"partly covered units are accepted whole",
         0,
         8,
         {{0, 64}},
         17 * MiB,
         2 * MiB,
         {{16 * MiB, 20 * MiB}},
         {{0, 8}, {10, 54}}},
        {"region below the table", 4 * GiB, 8, {{0, 64}}, 16 * MiB, 64 * MiB, {}, {{0, 64}}},
        {"region beyond the coverage", 0, 1, {{0, 8}}, 8 * MiB, 56 * MiB, {{8 * MiB, 16 * MiB}}, {{0, 4}}},
        {"table starting inside the region",
         64 * MiB,
         8,
         {{0, 64}},
         16 * MiB,
         52 * MiB,
         {{64 * MiB, 68 * MiB}},
         {{2, 62}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_machine_reset();
        test_state_reset_all();
        fake_tdx_guest_cpuid();
        table_in_memory t(r.base, r.bitmap_bytes);
        // Marks are set through the routine under test above, so an error there can show up here
        // as well.
        for (auto [first, count] : r.marked)
            bits_set_range(t.table->unaccepted_bitmap, r.bitmap_bytes, (uint32_t)first, (uint32_t)count);
        active_unaccepted_table = t.table;
        accept_pending_memory(r.start, r.size);
        EXPECT_EQ(accepted_intervals(), r.accepted);
        // Bits must be cleared along with the acceptance. One left set would have the same memory
        // accepted twice.
        EXPECT_EQ(t.runs(), r.left);
        // A second pass finds nothing left to accept (the module would refuse it).
        size_t accepts = tdx_module.accepts.size();
        accept_pending_memory(r.start, r.size);
        EXPECT_EQ(tdx_module.accepts.size(), accepts);
    }
}

TEST(AcceptPendingMemory, OneCallForARunOfUnits)
{
    fake_tdx_guest_cpuid();
    table_in_memory t(0, 64, unit, 0xff);
    active_unaccepted_table = t.table;
    accept_pending_memory(16 * MiB, 68 * MiB);
    // Units 8 to 41 in one range: 2 MiB pages from 16 MiB, none refused.
    ASSERT_EQ(tdx_module.accepts.size(), 34u);
    EXPECT_EQ(tdx_module.accepts.front().address, 16 * MiB);
    // The last 2 MiB page starts at 82 MiB and ends at 84 MiB, the end of the region.
    EXPECT_EQ(tdx_module.accepts.back().address, 82 * MiB);
}

TEST(AcceptPendingMemory, NoTableNothingAccepted)
{
    // The platform could accept memory, so the empty call list is due to the missing table alone.
    fake_tdx_guest_cpuid();
    accept_pending_memory(16 * MiB, 64 * MiB);
    EXPECT_TRUE(tdx_module.calls.empty());
}

// The boot parameter block and firmware tables a loader running under UEFI leaves.
struct FindTable : ::testing::Test {
    // Must stay the first member: the pointers below are initialised from its base, and members
    // are initialised in the order they are declared.
    low_memory memory{0x4000};
    zero_page *block = (zero_page *)memory.base;
    uint8_t *system_table = memory.base + 0x1000;
    uint8_t *config = memory.base + 0x2000;
    table_in_memory table{0, 8};

    void SetUp() override
    {
        std::memset(memory.base, 0, memory.size);
        active_boot_params = block;
        console_on();
    }
    // Writes the boot parameters and the firmware tables in the width the tag names. When ours is
    // false the second entry gets the unrelated identifier but still points at the table, so only
    // the identifier can decide.
    void firmware(const char tag[4], bool ours, bool with_system_table = true)
    {
        std::memcpy(&block->efi.loader_tag, tag, 4);
        // The rest of the block stays zero from SetUp, which is enough because the memory lies
        // below 4 GiB. Zero here means there is no system table.
        block->efi.system_table_low = with_system_table ? memory.address_of(system_table) : 0;
        efi_guid other = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
        efi_guid guid = UNACCEPTED_MEMORY_TABLE_GUID;
        uint32_t table_address = memory.address_of(table.table);
        uint32_t config_address = memory.address_of(config);
        // The entry size and the width of the count and array fields differ between the two kinds.
        // The wanted entry is second, so a search that steps by the wrong size misses it.
        if (std::memcmp(tag, "EL32", 4) == 0) {
            efi_config_entry32 entries[2] = {{other, 0x1234}, {ours ? guid : other, table_address}};
            std::memcpy(config, entries, sizeof entries);
            uint32_t count = 2;
            std::memcpy(system_table + EFI_SYSTEM_TABLE32_TABLE_COUNT, &count, 4);
            std::memcpy(system_table + EFI_SYSTEM_TABLE32_TABLES, &config_address, 4);
        } else {
            efi_config_entry64 entries[2] = {{other, 0x1234}, {ours ? guid : other, table_address}};
            std::memcpy(config, entries, sizeof entries);
            uint64_t count = 2, array = config_address;
            std::memcpy(system_table + EFI_SYSTEM_TABLE64_TABLE_COUNT, &count, 8);
            std::memcpy(system_table + EFI_SYSTEM_TABLE64_TABLES, &array, 8);
        }
    }
};

TEST_F(FindTable, FoundThroughEitherFirmwareKind)
{
    for (const char *tag : {"EL64", "EL32"}) {
        SCOPED_TRACE(tag);
        // Cleared so that the second round cannot pass on the pointer found by the first.
        active_unaccepted_table = nullptr;
        firmware(tag, true);
        EXPECT_TRUE(find_unaccepted_memory_table());
        EXPECT_EQ(active_unaccepted_table, table.table);
    }
    EXPECT_EQ(serial(), "");
}

TEST_F(FindTable, AbsentWithoutMessageOrWithTheWarning)
{
    // The first row has a complete set of tables and still must find nothing, because the tag
    // decides whether they are looked at. Only a missing system table under a valid tag deserves a
    // warning.
    struct row {
        const char *what;
        const char *tag;
        bool ours, with_system_table;
        const char *message;
    } rows[] = {
        {"not started through UEFI", "    ", true, true, ""},
        {"no table of ours", "EL64", false, true, ""},
        {"no system table", "EL64", true, false, "\n\nEFI config table not found.\n\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_uart_at(0x3f8)->transmitted.clear();
        firmware(r.tag, r.ours, r.with_system_table);
        EXPECT_FALSE(find_unaccepted_memory_table());
        EXPECT_EQ(active_unaccepted_table, nullptr);
        EXPECT_EQ(serial(), r.message);
    }
}

// A table that cannot be read halts before anything is accepted or unpacked.
TEST_F(FindTable, UnusableTablesHalt)
{
    // The version is checked apart from the unit and has its own message. The unit must be a
    // nonzero power of two, which is why 3 MiB is refused although it is a multiple of whole
    // pages.
    struct row {
        const char *what;
        uint32_t version, unit_bytes;
        const char *message;
    } rows[] = {
        {"version 2", 2, unit, "\n\nUnknown version of unaccepted memory table\n\n\n -- System halted"},
        {"version 0", 0, unit, "\n\nUnknown version of unaccepted memory table\n\n\n -- System halted"},
        {"unit 0", 1, 0, "\n\nInvalid unaccepted memory table\n\n\n -- System halted"},
        {"unit 3 MiB", 1, 3 * MiB, "\n\nInvalid unaccepted memory table\n\n\n -- System halted"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_uart_at(0x3f8)->transmitted.clear();
        firmware("EL64", true);
        // Both fields are written in each row because the table belongs to the fixture and keeps
        // the values of the row before.
        table.table->table_version = r.version;
        table.table->unit_bytes = r.unit_bytes;
        EXPECT_TRUE(fake_runs_into_halt([] { find_unaccepted_memory_table(); }));
        EXPECT_EQ(serial(), r.message);
        // A refused table must not become the active one, not even just before the halt.
        EXPECT_EQ(active_unaccepted_table, nullptr);
    }
}

// --- the UEFI road: the table before ExitBootServices -----------------------------------

struct InstallTable : efi_both_layouts {
    memory_map_record *snapshot = nullptr;
    uint32_t count = 0;

    void map(std::vector<efi_memory_descriptor> descriptors)
    {
        // A descriptor is 40 bytes, so firmware with a larger stride leaves 8 bytes between
        // entries. Code that stepped by the structure's size would misread the second entry.
        const uint64_t stride = 48;  // beyond the descriptor's own size
        snapshot = (memory_map_record *)fake_low_alloc(sizeof(memory_map_record) + descriptors.size() * stride);
        // The filler turns those gaps into nonsense values, so reading them by mistake gives a
        // visibly wrong result instead of zeros.
        std::memset(snapshot, 0xee, sizeof(memory_map_record) + descriptors.size() * stride);
        snapshot->memory_map_size = descriptors.size() * stride;
        snapshot->descriptor_size = stride;
        for (size_t i = 0; i < descriptors.size(); i++)
            std::memcpy(snapshot->descriptors + i * stride, &descriptors[i], sizeof descriptors[i]);
        count = (uint32_t)descriptors.size();
    }
    efi_status install()
    {
        efi_status status = 0;
        run([&] { status = install_unaccepted_memory_table(count, snapshot); });
        return status;
    }
    // Looks through the fake firmware's own list instead of calling the library's search, so the
    // check does not depend on that code.
    void *installed()
    {
        efi_guid guid = UNACCEPTED_MEMORY_TABLE_GUID;
        for (auto &[g, table] : firmware.config_tables)
            if (std::memcmp(&g, &guid, 16) == 0)
                return table;
        return nullptr;
    }
};

// The length is stored in 4 KiB pages and the division drops a remainder, so bytes should be a
// multiple of 4096.
efi_memory_descriptor region(uint32_t type, uint64_t start, uint64_t bytes)
{
    return {type, 0, start, 0, bytes / 4096, 0};
}

TEST_P(InstallTable, NoUnacceptedMemoryNoTable)
{
    map({region(EfiConventionalMemory, 0, 640 << 10), region(EfiConventionalMemory, MiB, GiB)});
    EXPECT_EQ(install(), EFI_SUCCESS);
    EXPECT_EQ(active_unaccepted_table, nullptr);
    EXPECT_TRUE(firmware.pool.empty());
    EXPECT_EQ(installed(), nullptr);
}

TEST_P(InstallTable, CreatedToSpanTheUnacceptedRegions)
{
    // The base is the lowest unaccepted address rounded down to a unit, and the bitmap reaches the
    // highest end. Type 15 is unaccepted memory and 7 is conventional. Two regions from 0 to 4.5
    // GiB need 2304 units, so 288 bytes, with the usable gap between them included. A start at 4
    // GiB + 1 MiB and 39 MiB of length make 20 units, which round up to 3 bytes.
    struct row {
        const char *what;
        std::vector<efi_memory_descriptor> map;
        uint64_t base, bitmap_bytes;
    } rows[] = {
        {"4 GiB to 5 GiB",
         {region(EfiConventionalMemory, MiB, GiB), region(EfiUnacceptedMemoryType, 4 * GiB, GiB)},
         4 * GiB,
         64},
        {"two regions", {region(15, 0, 512 * MiB), region(7, GiB, GiB), region(15, 4 * GiB, 512 * MiB)}, 0, 288},
        {"unaligned start, 3 bytes", {region(15, 4 * GiB + MiB, 39 * MiB)}, 4 * GiB, 3},
        {"one page", {region(15, 5 * GiB + 0x3000, 0x1000)}, 5 * GiB, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_firmware_reset(GetParam());
        // Cleared so that the comparison with the installed table can only succeed through this
        // row's own installation.
        active_unaccepted_table = nullptr;
        map(r.map);
        ASSERT_EQ(install(), EFI_SUCCESS);
        auto *table = (unaccepted_memory_table *)installed();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(active_unaccepted_table, table);
        EXPECT_EQ(table->table_version, 1u);
        EXPECT_EQ(table->unit_bytes, unit);
        EXPECT_EQ(table->base_address, r.base);
        // The table states the unrounded size, while the allocation below is rounded up to whole
        // words.
        EXPECT_EQ(table->bitmap_bytes, r.bitmap_bytes);
        fake_pool_block *block = fake_pool_block_at(table);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->type, (uint32_t)EfiACPIReclaimMemory);
        // Whole u64 words, all clear (pool memory comes back filled).
        uint64_t rounded = (r.bitmap_bytes + 7) / 8 * 8;
        // The header takes 0x18 bytes. A 3-byte bitmap is given 8, so that block has 32 bytes.
        EXPECT_EQ(block->size, 0x18 + rounded);
        for (uint64_t i = 0; i < rounded; i++)
            ASSERT_EQ(table->unaccepted_bitmap[i], 0) << i;
    }
}

TEST_P(InstallTable, AnExistingTableIsAdoptedUnchanged)
{
    table_in_memory existing(2 * GiB, 16);
    // Byte 3 holds bits 24 to 31, so 0x81 marks units 24 and 31. These must survive the adoption.
    existing.table->unaccepted_bitmap[3] = 0x81;
    fake_firmware_add_config_table(efi_guid UNACCEPTED_MEMORY_TABLE_GUID, existing.table);
    // The map would call for a table based at 4 GiB. The existing one does not cover that region,
    // and it must still be kept as it is.
    map({region(EfiUnacceptedMemoryType, 4 * GiB, GiB)});
    EXPECT_EQ(install(), EFI_SUCCESS);
    EXPECT_EQ(active_unaccepted_table, existing.table);
    EXPECT_TRUE(firmware.pool.empty());
    EXPECT_EQ(existing.table->base_address, 2 * GiB);
    EXPECT_EQ(existing.table->bitmap_bytes, 16u);
    EXPECT_EQ(existing.runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{24, 1}, {31, 1}}));
}

TEST_P(InstallTable, AnExistingTableThatCannotBeReadIsRefused)
{
    struct row {
        const char *what;
        uint32_t version, unit_bytes;
    } rows[] = {{"version 2", 2, unit}, {"unit 0", 1, 0}, {"unit 6 MiB", 1, 6 * MiB}};
    // On this road a bad version and a bad unit share one message and return a status, whereas the
    // boot-loader road halts with a message for each.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_firmware_reset(GetParam());
        table_in_memory existing(2 * GiB, 16);
        existing.table->table_version = r.version;
        existing.table->unit_bytes = r.unit_bytes;
        fake_firmware_add_config_table(efi_guid UNACCEPTED_MEMORY_TABLE_GUID, existing.table);
        map({region(EfiUnacceptedMemoryType, 4 * GiB, GiB)});
        // The unreadable table is neither adopted nor replaced: the pool stays empty although the
        // map has unaccepted memory.
        EXPECT_EQ(install(), EFI_UNSUPPORTED);
        EXPECT_EQ(active_unaccepted_table, nullptr);
        EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
        EXPECT_TRUE(firmware.pool.empty());
    }
}

TEST_P(InstallTable, FirmwareFailuresAreReportedAndLeaveNoTable)
{
    struct row {
        const char *service;
        const char *message;
        bool released;
    } rows[] = {
        {"AllocatePool", "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n", false},
        {"InstallConfigurationTable", "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.service);
        fake_firmware_reset(GetParam());
        active_unaccepted_table = nullptr;
        map({region(EfiUnacceptedMemoryType, 4 * GiB, GiB)});
        fake_firmware_fail_next(r.service, {EFI_OUT_OF_RESOURCES});
        EXPECT_EQ(install(), EFI_OUT_OF_RESOURCES);
        // The pointer must stay null after a failed installation, or it would refer to a block
        // that has been freed.
        EXPECT_EQ(active_unaccepted_table, nullptr);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(fake_console_text(), r.message);
        // A failed allocation leaves no block at all. A failed installation comes after the
        // allocation, so one block exists and has to be freed.
        EXPECT_EQ(firmware.pool.size(), r.released ? 1u : 0u);
        if (r.released) {
            EXPECT_TRUE(firmware.pool[0].freed);
        }
    }
}

// After ExitBootServices the e820 conversion records each unaccepted descriptor of the
// final map into the table made from the snapshot: its units are the kernel's to accept.
TEST_P(InstallTable, TheFinalMapIsRecordedAndNothingAcceptedAtBoot)
{
    fake_tdx_guest_cpuid();
    map({region(EfiConventionalMemory, MiB, GiB), region(EfiUnacceptedMemoryType, 4 * GiB, GiB)});
    // The table has to exist before the recording. Without it the whole range would be accepted
    // during boot.
    ASSERT_EQ(install(), EFI_SUCCESS);
    // The range starts and ends on unit boundaries, so no edges are left to accept and all 512
    // units are marked.
    record_unaccepted_range(4 * GiB, 5 * GiB);
    EXPECT_TRUE(tdx_module.calls.empty());
    EXPECT_EQ(set_runs(active_unaccepted_table->unaccepted_bitmap, 64),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, 512}}));
}

EFI_BOTH_LAYOUTS(InstallTable);

}  // namespace
