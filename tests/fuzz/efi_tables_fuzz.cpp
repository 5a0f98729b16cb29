// Fuzzes the EFI facts a block leads to: efi_info's kind and system table, the loader's
// tables record, the configuration-table array and its count, through
// boot_efi_config_tables, boot_efi_table_by_guid and the EFI branch of acpi_find_rsdp_in,
// each against a plain model. The end of the processor's reach is the end of the fuzzer's
// memory, with a guard page after it: a read beyond reach faults.
//
// Input: byte 0 bits 0-1 the kind (EL64, EL32, none, EL64), bits 2-3 the system table
// (the table, 0, the end of reach, non-canonical), bits 4-5 the system table's array
// address (the array, 0, 8 bytes below the end of reach, non-canonical); byte 1 bits 0-1
// the tables record (none, too short, holding an address, holding 0), bits 2-3 its
// address chosen as the array's; bytes 2-5 the entry count; bytes 6-21 a GUID to look
// up; the rest the array's bytes, which end at the end of reach.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "placement/acpi.h"
#include "runtime/efi_facts.h"
#include "runtime/status.h"
#include "tests/fakes/low_memory.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "efi tables fuzz";

// The stubs' side (efi_tables_fuzz_stubs.cpp).
extern uint64_t fuzz_reach_end;
extern jmp_buf *fuzz_fatal_return;
extern const char *fuzz_fatal_text;

namespace {

constexpr efi_guid acpi_20_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid acpi_10_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr uint64_t non_canonical = 1ull << 47;
constexpr size_t header_bytes = 22;
constexpr size_t array_room = 0x3000;
constexpr size_t table_room = 0x1000;  // the block, the system table and the record

struct layout {
    zero_page *block;
    uint8_t *system_table;
    uint8_t *record;
    uint8_t *array;  // ends at the end of reach
    size_t array_bytes;
};

void put32(uint8_t *at, uint32_t v)
{
    memcpy(at, &v, 4);
}
void put64(uint8_t *at, uint64_t v)
{
    memcpy(at, &v, 8);
}

bool in_reach(uint64_t start, uint64_t size)
{
    return start < fuzz_reach_end && size <= fuzz_reach_end - start;
}

uint64_t choose(unsigned choice, uint64_t table, uint64_t near_end)
{
    const uint64_t choices[] = {table, 0, near_end, non_canonical};
    return choices[choice & 3];
}

// What the facts should be, from the layout alone.
struct model {
    int kind;
    bool config_ok;
    uint64_t array;
    uint32_t count;
    uint64_t stride;

    uint64_t lookup(const efi_guid &guid) const
    {
        if (kind == BOOT_EFI_NONE)
            return 0;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t entry = array + i * stride;
            if (!in_reach(entry, stride))
                return 0;
            const uint8_t *e = (const uint8_t *)(uintptr_t)entry;
            if (memcmp(e, &guid, sizeof guid) == 0)
                return kind == BOOT_EFI_64 ? take<uint64_t>(e + 16) : take<uint32_t>(e + 16);
        }
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static low_memory memory(table_room + array_room);
    static uint8_t *low = (uint8_t *)calloc(ACPI_BIOS_AREA_END + ACPI_EBDA_SCAN_SIZE, 1);
    check(memory.base != nullptr && low != nullptr, "no memory below 4 GiB");
    if (size < header_bytes)
        return 0;
    fuzz_reach_end = (uint64_t)(uintptr_t)memory.end();
    memset(memory.base, 0, memory.size);

    layout l;
    l.block = (zero_page *)memory.base;
    l.system_table = memory.base + sizeof(zero_page);
    l.record = l.system_table + 0x80;
    l.array_bytes = size - header_bytes < array_room ? size - header_bytes : array_room;
    l.array = memory.end() - l.array_bytes;
    memcpy(l.array, data + header_bytes, l.array_bytes);

    const uint8_t kinds = data[0] & 3, record_kind = data[1] & 3;
    static const char tags[4][4] = {
        {'E', 'L', '6', '4'}, {'E', 'L', '3', '2'}, {'E', 'L', '6', 0}, {'E', 'L', '6', '4'}};
    memcpy(&l.block->efi.loader_tag, tags[kinds], 4);
    uint64_t system_table = choose(data[0] >> 2, (uint64_t)(uintptr_t)l.system_table, fuzz_reach_end);
    l.block->efi.system_table_low = (uint32_t)system_table;
    l.block->efi.system_table_high = (uint32_t)(system_table >> 32);
    const uint64_t array_address = (uint64_t)(uintptr_t)l.array;
    uint64_t system_array = choose(data[0] >> 4, array_address, fuzz_reach_end - 8);
    uint64_t record_array = choose(data[1] >> 2, array_address, fuzz_reach_end - 8);
    uint32_t count = take<uint32_t>(data + 2);
    put64(l.system_table + EFI_SYSTEM_TABLE64_TABLE_COUNT, count);
    put64(l.system_table + EFI_SYSTEM_TABLE64_TABLES, system_array);
    put32(l.system_table + EFI_SYSTEM_TABLE32_TABLE_COUNT, count);
    put32(l.system_table + EFI_SYSTEM_TABLE32_TABLES, (uint32_t)system_array);
    if (record_kind != 0) {
        uint32_t len = record_kind == 1 ? EFI_TABLES_RECORD_TABLES : EFI_TABLES_RECORD_MIN_LEN;
        put32(l.record + 8, SETUP_DATA_EFI_TABLES);
        put32(l.record + 12, len);
        if (record_kind == 2)
            put64(l.record + 16 + EFI_TABLES_RECORD_TABLES, record_array);
        l.block->hdr.setup_data = (uint64_t)(uintptr_t)l.record;
    }
    efi_guid guid;
    memcpy(&guid, data + 6, sizeof guid);

    model m{};
    m.kind = kinds == 1 ? BOOT_EFI_32 : kinds == 2 ? BOOT_EFI_NONE : BOOT_EFI_64;
    m.stride = m.kind == BOOT_EFI_32 ? sizeof(efi_config_entry32) : sizeof(efi_config_entry64);
    bool system_table_found = system_table == (uint64_t)(uintptr_t)l.system_table;
    m.array = m.kind == BOOT_EFI_32                   ? (uint32_t)system_array
              : record_kind == 2 && record_array != 0 ? record_array
                                                      : system_array;
    m.count = count;
    m.config_ok = m.kind != BOOT_EFI_NONE && system_table_found && (m.array == 0 || in_reach(m.array, m.stride));

    check(boot_efi_system_table(l.block) == (system_table_found ? system_table : 0), "system table differs");
    uint64_t array = 0x5a5a;
    uint32_t found_count = 0xa5a5;
    int status = boot_efi_config_tables(l.block, &array, &found_count);
    check(status == (m.config_ok ? BOOT_STATUS_OK : BOOT_STATUS_INVALID), "config tables status differs");
    if (m.config_ok)
        check(array == m.array && found_count == m.count, "config tables differ");
    else
        check(array == 0x5a5a && found_count == 0xa5a5, "outputs written on failure");

    // Over the array as the block leads to it, or straight over the fuzzer's bytes.
    model direct = m;
    direct.array = array_address;
    check(boot_efi_table_by_guid(l.block, array_address, count, guid) == direct.lookup(guid), "lookup differs");
    // An array address of 0 is no array: the callers never walk it.
    if (m.config_ok && m.array != 0)
        check(boot_efi_table_by_guid(l.block, m.array, m.count, guid) == m.lookup(guid), "lookup differs");

    uint64_t want = 0;
    const char *want_fatal = nullptr;
    if (m.kind != BOOT_EFI_NONE) {
        if (!system_table_found)
            want_fatal = "EFI support advertised, but unable to locate system table.";
        else if (!m.config_ok || m.array == 0)
            want_fatal = "EFI config table not found.";
        else if (!(want = m.lookup(acpi_20_guid)))
            want = m.lookup(acpi_10_guid);
    }
    jmp_buf back;
    fuzz_fatal_return = &back;
    fuzz_fatal_text = nullptr;
    uint64_t rsdp = 0;
    if (setjmp(back) == 0)
        rsdp = acpi_find_rsdp_in(l.block, low);
    fuzz_fatal_return = nullptr;
    if (want_fatal)
        check(fuzz_fatal_text && strcmp(fuzz_fatal_text, want_fatal) == 0, "not the expected halt");
    else
        check(!fuzz_fatal_text && rsdp == want, "root pointer differs");
    return 0;
}
