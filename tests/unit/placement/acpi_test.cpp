/*
 * Checks how the ACPI root pointer is located and how the SRAT's fixed memory ranges are collected
 * from it. The search tests work on a synthetic first MiB and on firmware tables built in test
 * memory; the SRAT tests chain a root pointer, an RSDT or XSDT and an SRAT, then compare the
 * ranges that come out. Distinct range starts reveal which table was followed. Reachability tests
 * set reachable_physical_bits_cache themselves, and tests that compare messages several times
 * clear the fake serial port between steps, since its output accumulates.
 */
#include "placement/acpi.h"

#include <sstream>
#include <vector>

#include "runtime/efi_guid.h"
#include "runtime/reachable.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/reach_end_memory.h"
#include "tests/unit/placement/placement_fixture.h"

namespace {

// QEMU's processor: 40 physical address bits, so 1 TiB is the first address out of reach.
constexpr uint64_t tib = 1ull << 40;
// Bit 47 is set while the bits above it are clear, which 4-level paging does not accept as an
// address.
constexpr uint64_t non_canonical = 1ull << 47;
const char out_of_reach_warning[] = "\n\nACPI table out of the processor's reach: treated as missing\n\n";

constexpr efi_guid acpi_20_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid acpi_10_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Adds bytes modulo 256. A structure is valid when the sum over all its bytes, checksum included,
// is 0.
uint8_t sum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s = (uint8_t)(s + p[i]);
    return s;
}

// A root pointer with both checksums right unless told otherwise.
acpi_rsdp make_rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool bad20 = false, bool bad36 = false)
{
    acpi_rsdp r{};
    memcpy(r.signature, "RSD PTR ", 8);
    memcpy(r.oem_id, "BOCHS ", 6);
    r.revision = revision;
    r.rsdt_address = rsdt;
    r.length = sizeof(r);
    r.xsdt_address = xsdt;
    // The checksum field is still 0 while the sum is taken, so storing the negated sum brings the
    // total to 0: a sum of 0x3a gives 0xc6. This one must be stored before the extended checksum
    // is computed, because the longer sum covers it too.
    r.checksum = (uint8_t)-sum((const uint8_t *)&r, ACPI_RSDP_CHECKSUM_LENGTH);
    r.extended_checksum = (uint8_t)-sum((const uint8_t *)&r, ACPI_RSDP_EXTENDED_CHECKSUM_LENGTH);
    // Breaking the short checksum after both are computed also puts the 36-byte sum off by one.
    // bad36 leaves the 20-byte sum right, so it tests the extended check alone.
    if (bad20)
        r.checksum++;
    if (bad36)
        r.extended_checksum++;
    return r;
}

// --- the classic scan over a synthetic first MiB ----------------------------------------

struct scan_case {
    // One layout of the first MiB. The offsets in placed are physical addresses, and expected is
    // the address the scan must return, or 0 when it must find nothing.
    const char *what;
    uint16_t ebda_segment;
    std::vector<std::pair<uint32_t, acpi_rsdp>> placed;
    uint64_t expected;
};

class AcpiScan : public ::testing::TestWithParam<scan_case> {};

TEST_P(AcpiScan, FindsTheFirstValidRootPointer)
{
    const scan_case &c = GetParam();
    // The first MiB, plus room for a scan of the EBDA's last KiB and a 36-byte sum there.
    std::vector<uint8_t> low(0x110000, 0);
    // The BIOS data area holds the EBDA's real-mode segment, which is the address divided by 16:
    // 0x9fc0 stands for 0x9fc00.
    memcpy(&low[BDA_EBDA_SEGMENT], &c.ebda_segment, 2);
    // Copies are made in list order and are 36 bytes long, so one placed 16 bytes after another
    // overwrites its tail. In the case with 0xe0000 and 0xe0010 the first still fails its 20-byte
    // sum after that, and the scan has to step on to the next boundary.
    for (auto &[at, rsdp] : c.placed)
        memcpy(&low[at], &rsdp, sizeof(rsdp));
    EXPECT_EQ(acpi_scan_bios_areas(low.data()), c.expected) << c.what;
}

// Both have correct sums, so in the cases that use them only their place decides whether they are
// found.
const acpi_rsdp good0 = make_rsdp(0, 0x1234, 0);
const acpi_rsdp good2 = make_rsdp(2, 0x1234, 0x5678);

// The cases sit on the edges of the scanned areas. With the EBDA at 0x9fc00, 0x9fff0 is the last
// 16-byte boundary of its first KiB and is accepted, while 0xa0000 is refused. Likewise 0xe0000
// and 0xffff0 are the first and last boundaries of the BIOS area, and 0xdfff0 lies one step below
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, AcpiScan,
    ::testing::Values(
        scan_case{"nothing anywhere", 0x9fc0, {}, 0},
        // EBDA [0x9fc00, 0xa0000)
        scan_case{"in the EBDA", 0x9fc0, {{0x9fc20, good2}}, 0x9fc20},
        scan_case{"EBDA before the BIOS area", 0x9fc0, {{0xf0000, good0}, {0x9fff0, good0}}, 0x9fff0},
        scan_case{"past the EBDA's first KiB", 0x9fc0, {{0xa0000, good0}}, 0},
        scan_case{"segment 0x40 is not an EBDA", 0x40, {{0x400, good0}}, 0},
        scan_case{"segment 0x41 is", 0x41, {{0x410, good0}}, 0x410},
        scan_case{"segment 0: only the BIOS area", 0, {{0xe0000, good0}}, 0xe0000},
        // BIOS area [0xe0000, 0x100000)
        scan_case{"last boundary of the BIOS area", 0, {{0xffff0, good0}}, 0xffff0},
        scan_case{"not on a 16-byte boundary", 0, {{0xf0008, good0}}, 0},
        scan_case{"below the BIOS area", 0, {{0xdfff0, good0}}, 0},
        scan_case{"bad 20-byte sum passed over", 0, {{0xe0000, make_rsdp(0, 1, 0, true)}, {0xe0010, good0}}, 0xe0010},
        scan_case{"revision 2, bad 36-byte sum", 0, {{0xe0000, make_rsdp(2, 1, 2, false, true)}}, 0},
        scan_case{"revision 1 ignores the 36-byte sum", 0, {{0xe0000, make_rsdp(1, 1, 2, false, true)}}, 0xe0000},
        scan_case{"revision 0 ignores the 36-byte sum", 0, {{0xe0000, make_rsdp(0, 1, 2, false, true)}}, 0xe0000},
        scan_case{"bad EBDA one, good BIOS-area one",
                  0x9fc0,
                  {{0x9fc00, make_rsdp(2, 1, 2, true)}, {0xf5b0, good2}, {0xe1000, good2}},
                  0xe1000}));

TEST(AcpiRsdp, SignatureMustBeExact)
{
    acpi_rsdp r = make_rsdp(0, 1, 0);
    r.signature[7] = 0;  // "RSD PTR\0"
    // The sum covers the checksum byte itself, so the old value must go before the new one is
    // computed. With the sum right again, the signature is the only reason left to refuse this
    // root pointer.
    r.checksum = 0;
    r.checksum = (uint8_t)-sum((const uint8_t *)&r, 20);
    EXPECT_FALSE(acpi_rsdp_is_valid((const uint8_t *)&r));
}

// --- the block's field and the firmware's tables ------------------------------------------

class AcpiFind : public PlacementTest {
  protected:
    // Stands in for physical memory from address 0, so an offset here equals the address the scan
    // returns.
    std::vector<uint8_t> low = std::vector<uint8_t>(0x110000, 0);
    uint8_t *system_table = nullptr;

    // Presents the block as started by 64-bit UEFI, with a system table whose configuration array
    // holds the given entries. The entry count goes at offset 0x68 and the array's address at
    // 0x70; each entry is 24 bytes, a 16-byte GUID followed by an 8-byte table address. Each call
    // allocates new tables and points the block at them, so a test may call it repeatedly.
    void firmware_64(const std::vector<std::pair<efi_guid, uint64_t>> &tables)
    {
        memcpy(&block->efi.loader_tag, "EL64", 4);
        system_table = allocate(0x80);
        // Only the low half is written. A test that has set the high half must clear it before the
        // new table can be found.
        block->efi.system_table_low = address(system_table);
        // Never a null array: that case has its own test.
        uint8_t *array = allocate(24 * tables.size() + 16);
        {
            for (size_t i = 0; i < tables.size(); ++i) {
                memcpy(array + 24 * i, &tables[i].first, 16);
                memcpy(array + 24 * i + 16, &tables[i].second, 8);
            }
        }
        uint64_t count = tables.size(), at = (uint64_t)(uintptr_t)array;
        memcpy(system_table + 0x68, &count, 8);
        memcpy(system_table + 0x70, &at, 8);
    }

    // Passes the synthetic memory in place of the machine's real first MiB.
    uint64_t find() { return acpi_find_rsdp_in(block, low.data()); }

    void bios_area_rsdp_at(uint32_t at)
    {
        acpi_rsdp r = make_rsdp(0, 1, 0);
        memcpy(&low[at], &r, sizeof(r));
    }
};

TEST_F(AcpiFind, BlockFieldWinsEvenOnUefi)
{
    firmware_64({{acpi_20_guid, 0x7fb7e014}});
    bios_area_rsdp_at(0xf0000);
    // No root pointer is placed at this address: the field's value is returned as it stands, ahead
    // of both a configuration table entry and a valid root pointer in the BIOS area.
    block->acpi_rsdp_addr = 0x12345678;
    EXPECT_EQ(find(), 0x12345678u);
}

TEST_F(AcpiFind, ConfigurationTablesInOrderOfPreference)
{
    // The older entry is listed first, so a search that simply took the first ACPI entry would
    // return 0x1000 and fail.
    firmware_64({{acpi_10_guid, 0x1000}, {acpi_20_guid, 0x2000}});
    EXPECT_EQ(find(), 0x2000u) << "the ACPI 2.0 entry comes first whatever the order";
    firmware_64({{acpi_10_guid, 0x1000}});
    EXPECT_EQ(find(), 0x1000u);
    firmware_64({});
    bios_area_rsdp_at(0xf0000);
    EXPECT_EQ(find(), 0xf0000u) << "an empty array: the scan";
}

TEST_F(AcpiFind, UefiWithoutAcpiEntriesScans)
{
    efi_guid other = acpi_20_guid;
    // Changes a single bit in the GUID's last byte, 0x81 to 0x80, so a comparison that stopped
    // short of all 16 bytes would wrongly match.
    other.data4[7] ^= 1;
    firmware_64({{other, 0x3000}});
    bios_area_rsdp_at(0xf0000);
    EXPECT_EQ(find(), 0xf0000u);
}

TEST_F(AcpiFind, BiosMachineScans)
{
    bios_area_rsdp_at(0xf5b0 * 16);
    EXPECT_EQ(find(), 0xf5b00u);
}

TEST_F(AcpiFind, UefiClaimsItCannotBackHalt)
{
    // The tag claims UEFI, but no system table is provided. The search must halt rather than fall
    // back to the scan.
    memcpy(&block->efi.loader_tag, "EL32", 4);
    EXPECT_TRUE(fake_runs_into_halt([&] { find(); }));
    EXPECT_NE(serial().find("\n\nEFI support advertised, but unable to locate system table.\n\n -- System halted"),
              std::string::npos)
        << serial();

    fake_uart_at(0x3f8)->transmitted.clear();
    firmware_64({});
    // The count is 0 here as well, yet this halts, whereas an empty array at a real address leads
    // to the scan. The null address makes the difference, not the number of entries.
    uint64_t null_array = 0;
    memcpy(system_table + 0x70, &null_array, 8);
    memcpy(&block->efi.loader_tag, "EL64", 4);
    EXPECT_TRUE(fake_runs_into_halt([&] { find(); }));
    EXPECT_NE(serial().find("\n\nEFI config table not found.\n\n -- System halted"), std::string::npos) << serial();
}

// Out of reach is missing: the system table gives its own halt, the array (the system
// table's or the loader's record's) the configuration tables' one; never an exception.
TEST_F(AcpiFind, FirmwareTablesOutOfReachAreMissing)
{
    reachable_physical_bits_cache = 40;
    const char no_system_table[] = "EFI support advertised, but unable to locate system table.";
    const char no_config_table[] = "EFI config table not found.";
    // A zero in an address column keeps what firmware_64 built. The last row gives the system
    // table an array within reach, so its halt must come from the array named by the loader's
    // record.
    struct row {
        const char *what;
        uint64_t system_table, system_array, record_array;
        const char *message;
    } rows[] = {
        {"system table at 1 TiB", tib, 0, 0, no_system_table},
        {"system table non-canonical", non_canonical, 0, 0, no_system_table},
        {"its array at 1 TiB", 0, tib, 0, no_config_table},
        {"its array non-canonical", 0, non_canonical, 0, no_config_table},
        {"the record's array at 1 TiB", 0, 0x1000, tib, no_config_table},
    };
    for (const row &r : rows) {
        fake_uart_at(0x3f8)->transmitted.clear();
        firmware_64({{acpi_20_guid, 0x2000}});
        // Undoes the previous row: firmware_64 leaves the high half alone, and the setup_data
        // record would otherwise carry over.
        block->efi.system_table_high = 0;
        block->hdr.setup_data = 0;
        if (r.system_table) {
            // 1 TiB splits into a low half of 0 and a high half of 0x100, so the reach check has
            // to use both halves.
            block->efi.system_table_low = (uint32_t)r.system_table;
            block->efi.system_table_high = (uint32_t)(r.system_table >> 32);
        }
        if (r.system_array)
            memcpy(system_table + 0x70, &r.system_array, 8);
        if (r.record_array) {
            // A setup_data record has a 16-byte header, with the type at offset 8 and the payload
            // length at 12. The array's address sits at offset 0x10 of the payload, that is, at
            // byte 32 of the record.
            uint8_t *record = allocate(16 + 0x18);
            uint32_t type = SETUP_DATA_EFI_TABLES, len = 0x18;
            memcpy(record + 8, &type, 4);
            memcpy(record + 12, &len, 4);
            memcpy(record + 16 + 0x10, &r.record_array, 8);
            block->hdr.setup_data = address(record);
        }
        EXPECT_TRUE(fake_runs_into_halt([&] { find(); })) << r.what;
        EXPECT_NE(serial().find("\n\n" + std::string(r.message) + "\n\n -- System halted"), std::string::npos)
            << r.what << serial();
    }
}

// --- the SRAT's fixed memory ---------------------------------------------------------------

struct srat_entry {
    uint8_t type;
    uint8_t length;
    uint64_t base;
    uint64_t size;
    uint32_t flags;
};

constexpr uint32_t enabled = 1, hot_pluggable = 2;

class AcpiSrat : public PlacementTest {
  protected:
    acpi_rsdp *rsdp = nullptr;

    // Fills in only the signature and the length, the first 8 bytes of the header. The length
    // counts the header too.
    uint8_t *table(const char sig[4], size_t length)
    {
        uint8_t *t = allocate(length);
        memcpy(t, sig, 4);
        uint32_t l = (uint32_t)length;
        memcpy(t + 4, &l, 4);
        return t;
    }

    uint8_t *srat(const std::vector<srat_entry> &entries)
    {
        // A zero-length entry still takes its two bytes here, so that the next one follows it.
        auto room = [](const srat_entry &e) { return e.length ? e.length : 2; };
        size_t length = ACPI_SRAT_SUBTABLES_OFFSET;
        for (auto &e : entries)
            length += room(e);
        uint8_t *t = table("SRAT", length);
        uint8_t *p = t + ACPI_SRAT_SUBTABLES_OFFSET;
        for (auto &e : entries) {
            p[0] = e.type;
            p[1] = e.length;
            // The flags end at byte 32, so a shorter entry gets only its type and length bytes.
            // Writing the other fields would spill into the next entry.
            if (e.length >= 32) {
                memcpy(p + 8, &e.base, 8);
                memcpy(p + 16, &e.size, 8);
                memcpy(p + 28, &e.flags, 4);
            }
            p += room(e);
        }
        return t;
    }

    uint8_t *rsdt(const std::vector<uint32_t> &entries)
    {
        uint8_t *t = table("RSDT", 36 + 4 * entries.size());
        // data() may be null for an empty vector, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (!entries.empty())
            memcpy(t + 36, entries.data(), 4 * entries.size());
        return t;
    }

    // Unlike the RSDT's, these entries are 8 bytes wide, so they can name tables above 4 GiB.
    uint8_t *xsdt(const std::vector<uint64_t> &entries)
    {
        uint8_t *t = table("XSDT", 36 + 8 * entries.size());
        if (!entries.empty())
            memcpy(t + 36, entries.data(), 8 * entries.size());
        return t;
    }

    // Only the fields the walk reads: neither sums nor signature are checked here.
    uint64_t root_pointer(uint8_t revision, const uint8_t *rsdt_table, const uint8_t *xsdt_table)
    {
        rsdp = (acpi_rsdp *)allocate(sizeof(acpi_rsdp));
        rsdp->revision = revision;
        rsdp->rsdt_address = rsdt_table ? address(rsdt_table) : 0;
        rsdp->xsdt_address = (uint64_t)(uintptr_t)xsdt_table;
        return (uint64_t)(uintptr_t)rsdp;
    }

    std::vector<memory_range> collect(uint64_t root, bool use_rsdt = false)
    {
        // The collector gets a bare pointer with no size, so the buffer must have room for the
        // maximum from the start. It is then cut down to the count returned, and a result of no
        // ranges becomes an empty vector.
        std::vector<memory_range> out(ACPI_FIXED_MEMORY_MAX);
        uint32_t n = acpi_collect_srat_ranges(root, use_rsdt, out.data());
        out.resize(n);
        return out;
    }
};

TEST_F(AcpiSrat, KeepsOnlyFixedNonEmptyMemoryAffinity)
{
    uint8_t *s = srat({
        {0, 16, 0, 0, 0},                                    // processor affinity
        {1, 40, 0, 640 * KiB, enabled},                      // RAM [0, 640 KiB)
        {1, 40, 1 * MiB, 3 * GiB, enabled | hot_pluggable},  // hot-pluggable: left out
        {1, 40, 4 * GiB, 0, enabled},                        // zero length: left out
        {1, 40, 4 * GiB, 2 * GiB, 0},                        // disabled but fixed: kept
        {1, 24, 8 * GiB, 1 * GiB, 0},                        // too short to hold the flags: skipped
        {2, 24, 0, 0, 0},                                    // another type
        {1, 40, UINT64_MAX - 4095, 4096, enabled},           // at the very top
    });
    uint64_t root = root_pointer(0, rsdt({address(s)}), nullptr);
    // The ranges keep the table's order. The last one ends at exactly 2^64, so start plus size
    // wraps to 0; it must still be reported unchanged.
    std::vector<memory_range> want = {{0, 640 * KiB}, {4 * GiB, 2 * GiB}, {UINT64_MAX - 4095, 4096}};
    EXPECT_EQ(collect(root), want);
}

TEST_F(AcpiSrat, ZeroLengthSubtableDiscardsEverything)
{
    // A walk that advances by the length byte could never get past the middle entry. The table is
    // distrusted as a whole: even the valid range before that entry is dropped.
    uint8_t *s = srat({{1, 40, 0, 1 * GiB, 0}, {1, 0, 0, 0, 0}, {1, 40, 2 * GiB, 1 * GiB, 0}});
    EXPECT_TRUE(collect(root_pointer(0, rsdt({address(s)}), nullptr)).empty());
}

TEST_F(AcpiSrat, EntryPastTheTablesEndIsNotRead)
{
    uint8_t *s = srat({{1, 40, 1 * GiB, 1 * GiB, 0}, {1, 40, 2 * GiB, 1 * GiB, 0}});
    // The 32 bytes left inside the table hold the second entry's base, size and flags. It must be
    // refused because its declared 40 bytes do not fit, even though each field the collector needs
    // could be read.
    uint32_t length = ACPI_SRAT_SUBTABLES_OFFSET + 40 + 32;  // the second entry's last 8 bytes outside
    memcpy(s + 4, &length, 4);
    const std::vector<memory_range> want = {{1 * GiB, 1 * GiB}};
    EXPECT_EQ(collect(root_pointer(0, rsdt({address(s)}), nullptr)), want);
}

TEST_F(AcpiSrat, RootTableChoice)
{
    // The two SRATs differ in their range's start, 1 GiB against 2 GiB, so the result shows which
    // root table was walked.
    uint8_t *via_rsdt = srat({{1, 40, 1 * GiB, 1 * GiB, 0}});
    uint8_t *via_xsdt = srat({{1, 40, 2 * GiB, 1 * GiB, 0}});
    uint8_t *r = rsdt({address(via_rsdt)});
    uint8_t *x = xsdt({(uint64_t)(uintptr_t)via_xsdt});
    const std::vector<memory_range> from_rsdt = {{1 * GiB, 1 * GiB}}, from_xsdt = {{2 * GiB, 1 * GiB}};

    EXPECT_EQ(collect(root_pointer(2, r, x)), from_xsdt) << "revision 2 with an XSDT";
    EXPECT_EQ(collect(root_pointer(2, r, x), true), from_rsdt) << "acpi=rsdt";
    EXPECT_EQ(collect(root_pointer(1, r, x)), from_rsdt) << "revision 1 has no XSDT";
    EXPECT_EQ(collect(root_pointer(2, r, nullptr)), from_rsdt) << "XSDT address 0";
    // A revision 0 root pointer does not fall back to its XSDT address when the RSDT address is
    // missing.
    EXPECT_TRUE(collect(root_pointer(0, nullptr, x)).empty()) << "RSDT address 0";
}

TEST_F(AcpiSrat, RootTableWalk)
{
    uint8_t *facp = table("FACP", 64);
    uint8_t *s = srat({{1, 40, 1 * GiB, 1 * GiB, 0}});
    const std::vector<memory_range> want = {{1 * GiB, 1 * GiB}};
    EXPECT_EQ(collect(root_pointer(0, rsdt({0, address(facp), address(s)}), nullptr)), want)
        << "zero entries and other tables are passed over";
    EXPECT_TRUE(collect(root_pointer(0, rsdt({address(facp)}), nullptr)).empty()) << "no SRAT";
    EXPECT_TRUE(collect(root_pointer(0, rsdt({}), nullptr)).empty()) << "no entry at all";
    uint8_t *x = xsdt({0, (uint64_t)(uintptr_t)s});
    EXPECT_EQ(collect(root_pointer(2, nullptr, x)), want) << "8-byte entries";
}

TEST_F(AcpiSrat, TableLimit)
{
    low_memory big(ACPI_SRAT_SUBTABLES_OFFSET + 40 * 2048 + 4096);
    ASSERT_NE(big.base, nullptr);
    // Rewrites the table in place with n ranges of 1 MiB, one every 2 MiB. The gaps keep
    // neighbouring ranges from touching, and the zeroed flags make each of them fixed memory.
    auto build = [&](uint32_t n) {
        memset(big.base, 0, big.size);
        uint8_t *s = big.base;
        memcpy(s, "SRAT", 4);
        uint32_t length = ACPI_SRAT_SUBTABLES_OFFSET + 40 * n;
        memcpy(s + 4, &length, 4);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t *p = s + ACPI_SRAT_SUBTABLES_OFFSET + 40 * i;
            p[0] = 1;
            p[1] = 40;
            uint64_t base = i * 2 * MiB, size = MiB;
            memcpy(p + 8, &base, 8);
            memcpy(p + 16, &size, 8);
        }
        return s;
    };
    uint8_t *r = rsdt({big.address_of(build(2047))});
    uint64_t root = root_pointer(0, r, nullptr);
    std::vector<memory_range> got = collect(root);
    ASSERT_EQ(got.size(), 2047u);
    EXPECT_EQ(got[2046].start, 2046 * 2 * MiB);
    // The root pointer and RSDT made for the first table still lead here, since the new table
    // occupies the same memory.
    build(2048);
    EXPECT_TRUE(collect(root).empty()) << "a 2048th range leaves no restriction at all";
}

// A root pointer, root table or SRAT the processor cannot reach is a missing one: no
// restriction, said once. A root-table entry out of reach is passed over like a zero one.
TEST_F(AcpiSrat, TablesOutOfReachAreMissing)
{
    reachable_physical_bits_cache = 40;
    uint8_t *s = srat({{1, 40, 1 * GiB, 1 * GiB, 0}});
    const std::vector<memory_range> found = {{1 * GiB, 1 * GiB}};
    // Each row gives a root pointer address and the ranges expected from it. The one at tib - 8
    // begins within reach but ends outside, so checking only its first byte would not be enough.
    struct row {
        const char *what;
        uint64_t root;
        bool use_rsdt;
        std::vector<memory_range> ranges;
    } rows[] = {
        {"root pointer at 1 TiB", tib, false, {}},
        {"root pointer non-canonical", non_canonical, false, {}},
        {"root pointer across 1 TiB", tib - 8, false, {}},
        {"XSDT at 1 TiB", root_pointer(2, rsdt({address(s)}), (const uint8_t *)(uintptr_t)tib), false, {}},
        {"XSDT non-canonical", root_pointer(2, nullptr, (const uint8_t *)(uintptr_t)non_canonical), false, {}},
        {"acpi=rsdt passes over an XSDT at 1 TiB", root_pointer(2, rsdt({address(s)}), (const uint8_t *)(uintptr_t)tib),
         true, found},
        {"an entry at 1 TiB before the SRAT", root_pointer(2, nullptr, xsdt({tib, (uint64_t)(uintptr_t)s})), false,
         found},
    };
    for (const row &r : rows) {
        fake_uart_at(0x3f8)->transmitted.clear();
        EXPECT_EQ(collect(r.root, r.use_rsdt), r.ranges) << r.what;
        // The acpi=rsdt row must stay silent, because the XSDT out of reach is never consulted
        // there. The row with an entry at 1 TiB does warn, although the SRAT after it is still
        // found.
        EXPECT_EQ(serial(), r.use_rsdt ? "" : out_of_reach_warning) << r.what;
    }
}

// Tables that begin within reach but whose length runs past its end (real memory right
// below 2^46, a guard page at 2^46): none of their bytes beyond it is read.
TEST_F(AcpiSrat, TablesRunningPastTheEndOfReachAreMissing)
{
    reach_end_memory high(4096);
    if (!high.base)
        GTEST_SKIP() << "no memory right below 2^46 on this host";
    reachable_physical_bits_cache = reach_end_memory::physical_bits;
    // Clears and writes just the header, because a table here may claim more bytes than the memory
    // below the guard page can hold.
    auto header = [](uint8_t *at, const char sig[4], uint32_t length) {
        memset(at, 0, ACPI_TABLE_HEADER_LENGTH);
        memcpy(at, sig, 4);
        memcpy(at + 4, &length, 4);
    };
    uint8_t *end = high.end();
    uint8_t *low_srat = srat({{1, 40, 1 * GiB, 1 * GiB, 0}});
    const std::vector<memory_range> found = {{1 * GiB, 1 * GiB}};

    // An SRAT whose one entry lies whole below the end, but whose length claims 40 bytes more.
    uint8_t *high_srat = end - (ACPI_SRAT_SUBTABLES_OFFSET + 40);
    // Claims two 40-byte entries where only one fits below the end. Reading the second would hit
    // the guard page.
    header(high_srat, "SRAT", ACPI_SRAT_SUBTABLES_OFFSET + 80);
    memset(high_srat + ACPI_SRAT_SUBTABLES_OFFSET, 0, 40);
    high_srat[ACPI_SRAT_SUBTABLES_OFFSET] = 1;
    high_srat[ACPI_SRAT_SUBTABLES_OFFSET + 1] = 40;
    uint8_t *x = xsdt({reach_end_memory::address(high_srat)});
    EXPECT_TRUE(collect(root_pointer(2, nullptr, x)).empty()) << "SRAT";
    EXPECT_EQ(serial(), out_of_reach_warning);

    // An XSDT with one entry below the end and a length that claims a second one.
    uint8_t *high_xsdt = end - (ACPI_TABLE_HEADER_LENGTH + 8) - ACPI_SRAT_SUBTABLES_OFFSET - 40 - 8;
    // The length claims 0x1000 entries, 32 KiB in all, which carries the table past the end of
    // reach. The single real entry leads to a good SRAT in low memory, so walking the table before
    // checking its length would find a range.
    header(high_xsdt, "XSDT", ACPI_TABLE_HEADER_LENGTH + 8 * 0x1000);
    uint64_t entry = (uint64_t)(uintptr_t)low_srat;
    memcpy(high_xsdt + ACPI_TABLE_HEADER_LENGTH, &entry, 8);
    fake_uart_at(0x3f8)->transmitted.clear();
    EXPECT_TRUE(collect(root_pointer(2, nullptr, high_xsdt)).empty()) << "XSDT";
    EXPECT_EQ(serial(), out_of_reach_warning);
    // With only the length corrected, the same table at the same address is accepted: lying close
    // to the end is no reason to refuse it.
    uint32_t whole = ACPI_TABLE_HEADER_LENGTH + 8;
    memcpy(high_xsdt + 4, &whole, 4);
    EXPECT_EQ(collect(root_pointer(2, nullptr, high_xsdt)), found) << "the same XSDT, its length right";

    // A revision-0 root pointer in the last 20 bytes is read whole; a revision-2 one there
    // would need its XSDT address from beyond the end.
    acpi_rsdp *last = (acpi_rsdp *)(end - ACPI_RSDP_CHECKSUM_LENGTH);
    // Only the first 20 bytes of the structure exist here. Clearing sizeof(acpi_rsdp) or touching
    // xsdt_address would write beyond the end.
    memset(last, 0, ACPI_RSDP_CHECKSUM_LENGTH);
    last->rsdt_address = address(rsdt({address(low_srat)}));
    fake_uart_at(0x3f8)->transmitted.clear();
    EXPECT_EQ(collect((uint64_t)(uintptr_t)last), found) << "revision 0";
    EXPECT_EQ(serial(), "");
    // The revision byte lies within the 20 bytes. Changing it alone makes the structure longer, so
    // the root pointer that has just worked is now out of reach.
    last->revision = 2;
    EXPECT_TRUE(collect((uint64_t)(uintptr_t)last).empty()) << "revision 2";
    EXPECT_EQ(serial(), out_of_reach_warning);
}

// --- the options ------------------------------------------------------------------------

class AcpiSratOptions : public AcpiSrat {
  protected:
    uint64_t firmware_root = 0, option_root = 0;

    void SetUp() override
    {
        AcpiSrat::SetUp();
        // Each path ends at its own range: 1 GiB through the block's root pointer, 2 GiB through
        // the option's RSDT and 3 GiB through the option's XSDT. The start collected therefore
        // tells which options took effect.
        firmware_root = root_pointer(0, rsdt({address(srat({{1, 40, 1 * GiB, 1 * GiB, 0}}))}), nullptr);
        uint8_t *r = rsdt({address(srat({{1, 40, 2 * GiB, 1 * GiB, 0}}))});
        uint8_t *x = xsdt({(uint64_t)(uintptr_t)srat({{1, 40, 3 * GiB, 1 * GiB, 0}})});
        option_root = root_pointer(2, r, x);
        block->acpi_rsdp_addr = firmware_root;
    }

    // The start of the one range collected, 0 when none.
    uint64_t collected_start()
    {
        uint32_t n = collect_srat_fixed_memory();
        // More than one range yields UINT64_MAX, which matches no expected start and so fails the
        // comparison.
        return n == 1 ? fixed_memory_ranges[0].start : n == 0 ? 0 : UINT64_MAX;
    }

    // Gives bare digits without 0x, so that the cases can add a prefix or leading zeros
    // themselves.
    std::string hex(uint64_t v) { return (std::stringstream() << std::hex << v).str(); }
};

TEST_F(AcpiSratOptions, Table)
{
    const std::string option = hex(option_root);
    // An option value of up to 18 characters is used, the length of 0x plus 16 digits. At 19 it is
    // ignored with a warning and the block's root pointer serves instead. A value that is not a
    // number, or is 0, falls back in the same way but without the warning.
    const struct {
        std::string cmdline;
        uint64_t start;
        bool warns;
    } cases[] = {
        {"quiet", 1 * GiB, false},  // the block's root pointer
        {"acpi=off", 0, false},
        {"acpi=offx", 1 * GiB, false},
        {"acpi_rsdp=" + option, 3 * GiB, false},  // its XSDT
        {"acpi=rsdt acpi_rsdp=" + option, 2 * GiB, false},
        {"acpi_rsdp=0x" + option, 3 * GiB, false},
        {"acpi_rsdp=" + std::string(18 - option.size(), '0') + option, 3 * GiB, false},  // 18 characters
        {"acpi_rsdp=" + std::string(19 - option.size(), '0') + option, 1 * GiB, true},   // 19
        {"acpi_rsdp=xyz", 1 * GiB, false},
        {"acpi_rsdp=0", 1 * GiB, false},
    };
    for (const auto &c : cases) {
        fake_uart_at(0x3f8)->transmitted.clear();
        set_cmdline(c.cmdline.c_str());
        EXPECT_EQ(collected_start(), c.start) << c.cmdline;
        EXPECT_EQ(serial() == "\n\nacpi_rsdp= value too long; ignoring\n\n", c.warns) << c.cmdline << serial();
    }
}

// The block's root pointer out of reach: no restriction with the warning; acpi=off never
// looks at it.
TEST_F(AcpiSratOptions, BlockRootPointerOutOfReach)
{
    reachable_physical_bits_cache = 40;
    block->acpi_rsdp_addr = tib;
    set_cmdline("quiet");
    EXPECT_EQ(collect_srat_fixed_memory(), 0u);
    EXPECT_EQ(serial(), out_of_reach_warning);
    fake_uart_at(0x3f8)->transmitted.clear();
    // The block still holds the address out of reach, so the empty output shows that the option is
    // tested before the root pointer is examined.
    set_cmdline("acpi=off");
    EXPECT_EQ(collect_srat_fixed_memory(), 0u);
    EXPECT_EQ(serial(), "");
}

TEST_F(AcpiSratOptions, NoRootPointerAnywhere)
{
    // Zero means absent both in the block's field and in the option, so there is no table to read
    // and the count is 0.
    block->acpi_rsdp_addr = 0;
    set_cmdline("acpi_rsdp=0");
    EXPECT_EQ(collect_srat_fixed_memory(), 0u);
}

}  // namespace
