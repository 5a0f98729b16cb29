#include "runtime/efi_facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/reachable.h"
#include "runtime/status.h"
#include "tests/fakes/low_memory.h"
#include "tests/fakes/reach_end_memory.h"

namespace {

constexpr efi_guid acpi_20_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid acpi_10_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// Differs from acpi_10_guid only in the last digit of its first field, so a comparison that
// skipped that field would confuse the two.
constexpr efi_guid smbios_guid = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// Differs from acpi_20_guid in its last byte only.
constexpr efi_guid near_acpi_20_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x82}};

// memcpy lets the target be a plain byte address with no alignment or type requirement.
void put_u32(uint8_t *at, uint32_t v)
{
    memcpy(at, &v, 4);
}
void put_u64(uint8_t *at, uint64_t v)
{
    memcpy(at, &v, 8);
}

// A block, a system table, a configuration array and setup_data records, all in memory
// below 4 GiB as the 32-bit fields require.
class EfiFacts : public ::testing::Test {
  protected:
    zero_page block{};
    // Four pages: the system table is in the first, records grow from the second, and entries are
    // placed back from the end of the last. The tests use little enough that these do not meet.
    low_memory memory{4 * 4096};
    uint8_t *system_table = nullptr;
    uint8_t *records = nullptr;
    size_t records_used = 0;
    uint8_t *last_record = nullptr;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with
        // pointers derived from a null base.
        ASSERT_NE(memory.base, nullptr);
        system_table = memory.base;
        records = memory.base + 4096;
    }

    // Copies exactly four bytes, so the NUL of a literal such as "EL64" is left out and a bare
    // four-character array will do.
    void set_tag(const char tag[4]) { memcpy(&block.efi.loader_tag, tag, 4); }

    void use_system_table(const char tag[4])
    {
        set_tag(tag);
        // The address is kept as two 32-bit halves; the high one is 0 because the memory lies
        // below 4 GiB.
        block.efi.system_table_low = memory.address_of(system_table);
        block.efi.system_table_high = 0;
    }

    // count: the 64-bit field's high half is garbage, only the low 32 bits count.
    void system_table_64(uint64_t array, uint32_t count)
    {
        // In the 64-bit system table the number of entries is at 0x68 and the array address at
        // 0x70.
        put_u64(system_table + 0x68, 0xdead000000000000ull | count);
        put_u64(system_table + 0x70, array);
    }

    void system_table_32(uint32_t array, uint32_t count)
    {
        // With 32-bit pointers the same two fields move to 0x40 and 0x44 and are 4 bytes each.
        put_u32(system_table + 0x40, count);
        put_u32(system_table + 0x44, array);
    }

    // Appends a record to the chain; the tables address goes at data offset 0x10.
    void add_record(uint32_t type, uint32_t len, uint64_t tables)
    {
        // A record is the address of the next one at 0, its type at 8, the length of its data at
        // 12 and the data from 16. The memset leaves the next address 0, which ends the chain
        // until another record is added.
        uint8_t *r = records + records_used;
        memset(r, 0, 16 + len);
        put_u32(r + 8, type);
        put_u32(r + 12, len);
        // The address fills data bytes 0x10 to 0x17, so a record shorter than 0x18 has no room for
        // it.
        if (len >= 0x18)
            put_u64(r + 16 + 0x10, tables);
        if (last_record)
            put_u64(last_record, address(r));
        else
            block.hdr.setup_data = address(r);
        last_record = r;
        // Rounded up so that the next header starts on an 8-byte boundary: length 0x18 takes 40
        // bytes, and 0x19 would take 48.
        records_used += (16 + len + 7) / 8 * 8;
    }

    // Entries placed to end right before the guard page: reading one more faults.
    uint8_t *entries_64(const efi_guid *guids, const uint64_t *tables, uint32_t count)
    {
        // An entry is a 16-byte GUID and an 8-byte address, so four entries start 96 bytes before
        // the end.
        uint8_t *array = memory.end() - 24 * count;
        for (uint32_t i = 0; i < count; ++i) {
            memcpy(array + 24 * i, &guids[i], 16);
            put_u64(array + 24 * i + 16, tables[i]);
        }
        return array;
    }

    uint8_t *entries_32(const efi_guid *guids, const uint32_t *tables, uint32_t count)
    {
        // With a 4-byte address an entry is 20 bytes without padding: entry 2 starts at 40 and its
        // address is at 56.
        uint8_t *array = memory.end() - 20 * count;
        for (uint32_t i = 0; i < count; ++i) {
            memcpy(array + 20 * i, &guids[i], 16);
            put_u32(array + 20 * i + 16, tables[i]);
        }
        return array;
    }

    static uint64_t address(const void *p) { return (uint64_t)(uintptr_t)p; }
};

// The near misses differ from a valid tag in one byte, in letter case, or by mixing the two valid
// endings, so all four bytes have to be compared.
TEST_F(EfiFacts, KindFromTheFourTagBytes)
{
    struct row {
        const char tag[4];
        int kind;
    } rows[] = {
        {{'E', 'L', '6', '4'}, BOOT_EFI_64},   {{'E', 'L', '3', '2'}, BOOT_EFI_32},
        {{'E', 'L', '6', 0}, BOOT_EFI_NONE},   {{'E', 'L', '6', '5'}, BOOT_EFI_NONE},
        {{'E', 'L', '3', '4'}, BOOT_EFI_NONE}, {{'e', 'l', '6', '4'}, BOOT_EFI_NONE},
        {{0, 0, 0, 0}, BOOT_EFI_NONE},
    };
    for (const row &r : rows) {
        set_tag(r.tag);
        EXPECT_EQ(boot_efi_kind(&block), r.kind) << std::string(r.tag, 4);
    }
}

// On 64-bit firmware the array comes from the first type-4 setup_data record when it
// holds an address, else from the system table; the count always from the system table.
TEST_F(EfiFacts, ConfigTables64)
{
    struct record {
        uint32_t type;
        uint64_t tables;
    };
    struct row {
        const char *what;
        std::vector<record> records;
        uint64_t array;
    } rows[] = {
        {"no record: the system table's", {}, 0x123456789000ull},
        {"another type first, then the tables record",
         {{SETUP_DATA_E820_EXTENSION, 0x5555}, {SETUP_DATA_EFI_TABLES, 0xabc000}},
         0xabc000},
        {"only the first tables record counts, even holding 0",
         {{SETUP_DATA_EFI_TABLES, 0}, {SETUP_DATA_EFI_TABLES, 0xabc000}},
         0x123456789000ull},
    };
    for (const row &r : rows) {
        // Each row starts with an empty chain; a link left from the row before would lead to its
        // records.
        block.hdr.setup_data = 0;
        records_used = 0;
        last_record = nullptr;
        use_system_table("EL64");
        system_table_64(0x123456789000ull, 7);
        // The address is written at the same data offset for either type, so a search that ignored
        // the type would return 0x5555 in the second row.
        for (const record &rec : r.records)
            add_record(rec.type, rec.type == SETUP_DATA_EFI_TABLES ? 0x18 : 0x20, rec.tables);
        uint64_t array = 0;
        uint32_t count = 0;
        EXPECT_EQ(boot_efi_config_tables(&block, &array, &count), BOOT_STATUS_OK) << r.what;
        EXPECT_EQ(array, r.array) << r.what;
        EXPECT_EQ(count, 7u) << r.what;
    }
}

// A record too short to hold the address names none; its bytes past the record are not
// read (the record ends right before the guard page).
TEST_F(EfiFacts, ShortTablesRecordReadsAsAbsent)
{
    use_system_table("EL64");
    system_table_64(0x1000, 5);
    uint8_t *second = records;  // a full record after it, never looked at
    memset(second, 0, 16 + 0x18);
    put_u32(second + 8, SETUP_DATA_EFI_TABLES);
    put_u32(second + 12, 0x18);
    put_u64(second + 16 + 0x10, 0xabc000);
    // The header and 0x10 data bytes fill the space up to the end, so the address field would
    // begin exactly on the guard page. The length must be checked before that field is read.
    uint8_t *first = memory.end() - (16 + 0x10);
    put_u64(first, address(second));
    put_u32(first + 8, SETUP_DATA_EFI_TABLES);
    put_u32(first + 12, 0x10);
    memset(first + 16, 0xff, 0x10);
    block.hdr.setup_data = address(first);
    uint64_t array = 0;
    uint32_t count = 0;
    EXPECT_EQ(boot_efi_config_tables(&block, &array, &count), 0);
    EXPECT_EQ(array, 0x1000u);
}

TEST_F(EfiFacts, ConfigTables32IgnoreRecords)
{
    use_system_table("EL32");
    put_u64(system_table + 0x40, 0);
    // Bit 31 is set, so a sign extension would show as 0xfffffffffedc0000.
    system_table_32(0xfedc0000, 3);
    put_u64(system_table + 0x68, 99);  // the 64-bit fields mean nothing here
    put_u64(system_table + 0x70, 0x7777);
    // On 64-bit firmware this record would supply the array; here 0xabc000 must not appear.
    add_record(SETUP_DATA_EFI_TABLES, 0x18, 0xabc000);
    uint64_t array = 0;
    uint32_t count = 0;
    EXPECT_EQ(boot_efi_config_tables(&block, &array, &count), 0);
    EXPECT_EQ(array, 0xfedc0000u) << "zero-extended";
    EXPECT_EQ(count, 3u);
}

TEST_F(EfiFacts, ConfigTablesRefusals)
{
    // Values no lookup here would produce, so that a refusal that wrote to either output is
    // noticed.
    uint64_t array = 0x1111;
    uint32_t count = 0x2222;
    struct row {
        const char *what;
        const char tag[4];
        bool system_table;
    } rows[] = {
        {"no system table, EL64", {'E', 'L', '6', '4'}, false},
        {"no system table, EL32", {'E', 'L', '3', '2'}, false},
        {"no firmware", {'E', 'L', '6', 0}, true},
        {"no firmware", {'B', 'I', 'O', 'S'}, true},
    };
    system_table_64(0x1000, 5);
    for (const row &r : rows) {
        set_tag(r.tag);
        block.efi.system_table_low = r.system_table ? memory.address_of(system_table) : 0;
        EXPECT_EQ(boot_efi_config_tables(&block, &array, &count), BOOT_STATUS_INVALID) << r.what;
        EXPECT_EQ(array, 0x1111u) << r.what;
        EXPECT_EQ(count, 0x2222u) << r.what;
    }
    // From here on the block itself is valid, so each refusal is due to the null pointer alone.
    use_system_table("EL64");
    EXPECT_EQ(boot_efi_config_tables(&block, nullptr, &count), BOOT_STATUS_INVALID);
    EXPECT_EQ(boot_efi_config_tables(&block, &array, nullptr), BOOT_STATUS_INVALID);
    EXPECT_EQ(count, 0x2222u);
    EXPECT_EQ(boot_efi_config_tables(nullptr, &array, &count), BOOT_STATUS_INVALID);
}

TEST_F(EfiFacts, TableByGuid64)
{
    use_system_table("EL64");
    // acpi_20_guid appears twice with different tables, and first at index 2, so that both the
    // order of the search and the limit set by the count can be seen.
    const efi_guid guids[] = {smbios_guid, acpi_10_guid, acpi_20_guid, acpi_20_guid};
    const uint64_t tables[] = {0x1000, 0x2000, 0x123456789000ull, 0x4000};
    uint64_t array = address(entries_64(guids, tables, 4));
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 4, smbios_guid), 0x1000u);
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 4, acpi_20_guid), 0x123456789000ull) << "the first match";
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 2, acpi_20_guid), 0u) << "beyond the count";
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 0, smbios_guid), 0u);
    // With a count of 0 the address is not followed, so even 0 is accepted.
    EXPECT_EQ(boot_efi_table_by_guid(&block, 0, 0, smbios_guid), 0u);

    // The last entry is found; an absent GUID reads all entries and nothing beyond.
    const efi_guid last[] = {smbios_guid, acpi_10_guid};
    const uint64_t last_tables[] = {0x1000, 0x2000};
    array = address(entries_64(last, last_tables, 2));
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 2, acpi_10_guid), 0x2000u);
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 2, near_acpi_20_guid), 0u);
}

TEST_F(EfiFacts, TableByGuid32)
{
    use_system_table("EL32");
    const efi_guid guids[] = {smbios_guid, acpi_10_guid, acpi_20_guid};
    const uint32_t tables[] = {0x1000, 0xfff00000, 0x3000};
    uint8_t *entries = entries_32(guids, tables, 3);
    uint64_t array = address(entries);
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 3, acpi_10_guid), 0xfff00000u) << "zero-extended";
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 3, acpi_20_guid), 0x3000u) << "20 bytes apart";
    // The near match agrees in its first 15 bytes with the last entry, so the search compares up
    // to the final byte before the guard page.
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 3, near_acpi_20_guid), 0u);
}

TEST_F(EfiFacts, TableByGuidWithoutFirmwareAndNullTables)
{
    const efi_guid guids[] = {acpi_20_guid};
    const uint64_t tables[] = {0};
    uint64_t array = address(entries_64(guids, tables, 1));
    use_system_table("EL64");
    // The entry matches, but its null address gives the same result as no match; callers cannot
    // tell the two apart.
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 1, acpi_20_guid), 0u) << "a null VendorTable";
    // The system table address stays set, so only the fourth tag byte makes the difference.
    set_tag("EL6\x01");
    const uint64_t real_tables[] = {0x5000};
    array = address(entries_64(guids, real_tables, 1));
    EXPECT_EQ(boot_efi_table_by_guid(&block, array, 1, acpi_20_guid), 0u) << "not started by firmware";
}

// QEMU's processor: 40 physical address bits, so 1 TiB is the first address out of reach.
constexpr uint64_t tib = 1ull << 40;
constexpr uint64_t non_canonical = 1ull << 47;

// A system table the processor cannot reach is none: it is never read, and the callers get
// their answer for a missing one. The fields read decide, not the start alone.
TEST_F(EfiFacts, SystemTableOutOfReachCountsAsNone)
{
    reachable_physical_bits_cache = 40;
    struct row {
        const char tag[4];
        uint64_t table;
    } rows[] = {
        {{'E', 'L', '6', '4'}, tib},
        {{'E', 'L', '3', '2'}, tib},
        {{'E', 'L', '6', '4'}, non_canonical},
        {{'E', 'L', '6', '4'}, tib - EFI_SYSTEM_TABLE64_TABLES},  // its array address crosses 1 TiB
        {{'E', 'L', '3', '2'}, tib - EFI_SYSTEM_TABLE32_TABLES},
    };
    for (const row &r : rows) {
        set_tag(r.tag);
        block.efi.system_table_low = (uint32_t)r.table;
        block.efi.system_table_high = (uint32_t)(r.table >> 32);
        EXPECT_EQ(boot_efi_system_table(&block), 0u) << std::hex << r.table;
        uint64_t array = 0x1111;
        uint32_t count = 0x2222;
        EXPECT_EQ(boot_efi_config_tables(&block, &array, &count), BOOT_STATUS_INVALID) << std::hex << r.table;
        EXPECT_EQ(array, 0x1111u);
        EXPECT_EQ(count, 0x2222u);
    }
    set_tag("EL64");
    const uint64_t last = tib - EFI_SYSTEM_TABLE64_TABLES - 8;
    block.efi.system_table_low = (uint32_t)last;
    block.efi.system_table_high = (uint32_t)(last >> 32);
    EXPECT_EQ(boot_efi_system_table(&block), last) << "its last field's end at 1 TiB";
}

// An array whose first entry lies out of reach is a missing one, whether the system table
// or the loader's tables record named it: never the other one instead.
TEST_F(EfiFacts, ConfigurationArrayOutOfReachIsMissing)
{
    reachable_physical_bits_cache = 40;
    struct row {
        const char *what;
        uint64_t system_array, record_array;
    } rows[] = {
        {"the system table's at 1 TiB", tib, 0},
        {"the system table's, non-canonical", non_canonical, 0},
        {"the system table's, first entry across 1 TiB", tib - 8, 0},
        {"the record's at 1 TiB", 0x1000, tib},
        {"the record's, non-canonical", 0x1000, non_canonical},
    };
    for (const row &r : rows) {
        block.hdr.setup_data = 0;
        records_used = 0;
        last_record = nullptr;
        use_system_table("EL64");
        system_table_64(r.system_array, 3);
        if (r.record_array)
            add_record(SETUP_DATA_EFI_TABLES, 0x18, r.record_array);
        uint64_t array = 0x1111;
        uint32_t count = 0x2222;
        EXPECT_EQ(boot_efi_config_tables(&block, &array, &count), BOOT_STATUS_INVALID) << r.what;
        EXPECT_EQ(array, 0x1111u) << r.what;
        EXPECT_EQ(count, 0x2222u) << r.what;
    }
    block.hdr.setup_data = 0;
    system_table_64(tib - 24, 1);
    uint64_t array = 0;
    uint32_t count = 0;
    EXPECT_EQ(boot_efi_config_tables(&block, &array, &count), BOOT_STATUS_OK) << "a first entry ending at 1 TiB";
    EXPECT_EQ(array, tib - 24);
}

// A count that runs the array past the end of reach ends the walk there: the entries before
// it are still searched (real memory right below 2^46, the guard page at 2^46).
TEST_F(EfiFacts, TableByGuidStopsAtTheEndOfReach)
{
    reach_end_memory high(4096);
    if (!high.base)
        GTEST_SKIP() << "no memory right below 2^46 on this host";
    reachable_physical_bits_cache = reach_end_memory::physical_bits;
    for (const char *tag : {"EL64", "EL32"}) {
        use_system_table(tag);
        bool wide = tag[2] == '6';
        uint32_t stride = wide ? 24 : 20;
        uint8_t *entries = high.end() - 2 * stride;
        const efi_guid guids[] = {smbios_guid, acpi_10_guid};
        for (uint32_t i = 0; i < 2; ++i) {
            memcpy(entries + stride * i, &guids[i], 16);
            if (wide)
                put_u64(entries + stride * i + 16, 0x1000 * (i + 1));
            else
                put_u32(entries + stride * i + 16, 0x1000 * (i + 1));
        }
        uint64_t array = reach_end_memory::address(entries);
        EXPECT_EQ(boot_efi_table_by_guid(&block, array, 5, acpi_10_guid), 0x2000u) << tag;
        EXPECT_EQ(boot_efi_table_by_guid(&block, array, 0xffffffff, acpi_20_guid), 0u) << tag;
        EXPECT_EQ(boot_efi_table_by_guid(&block, array + stride, 2, smbios_guid), 0u) << tag;
    }
}

// What the callers do: the array, then a GUID in it.
TEST_F(EfiFacts, ConfigTablesThenGuid)
{
    use_system_table("EL64");
    const efi_guid guids[] = {smbios_guid, acpi_20_guid};
    const uint64_t tables[] = {0xe0000, 0x7fe14000};
    uint8_t *array = entries_64(guids, tables, 2);
    // The system table names a wrong array on purpose and supplies just the count; the right
    // address is in the record added next.
    system_table_64(0xbad000, 2);
    add_record(SETUP_DATA_EFI_TABLES, 0x20, address(array));
    uint64_t found_array = 0;
    uint32_t count = 0;
    ASSERT_EQ(boot_efi_config_tables(&block, &found_array, &count), 0);
    EXPECT_EQ(boot_efi_table_by_guid(&block, found_array, count, acpi_20_guid), 0x7fe14000u);
}

}  // namespace
