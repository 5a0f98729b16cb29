#include "placement/acpi.h"

#include "runtime/cmdline.h"
#include "runtime/efi_facts.h"
#include "runtime/messages.h"
#include "runtime/reachable.h"
#include "runtime/status.h"
#include "runtime/string_routines.h"

// A walk that ends in 0 can leave entries behind here, so only the count tells which are valid.
memory_range fixed_memory_ranges[ACPI_FIXED_MEMORY_MAX];
uint32_t fixed_memory_count;

namespace {

constexpr efi_guid acpi_20_table_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid acpi_table_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Firmware tables sit wherever the firmware put them: every field is read unaligned.
template <typename T>
T read_at(uint64_t address)
{
    T value;
    boot::memcpy(&value, (const void *)(uintptr_t)address, sizeof(T));
    return value;
}

bool sums_to_zero(const uint8_t *bytes, size_t length)
{
    // The sum wraps at 8 bits: 0xf0 and 0x10 add up to 0x100, which counts as 0.
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = (uint8_t)(sum + bytes[i]);
    return sum == 0;
}

// A table the processor cannot reach counts as missing; the first one met is said once.
bool table_in_reach(uint64_t address, uint64_t size, bool *warned)
{
    if (reachable_range(address, size))
        return true;
    if (!*warned)
        warn_message("ACPI table out of the processor's reach: treated as missing");
    *warned = true;
    return false;
}

uint64_t scan_area(const uint8_t *low_memory, uint64_t start, uint64_t end)
{
    // end limits where a candidate starts, not how far it is read: one at 0xffff0 with revision 2
    // is summed up to 0x100014.
    for (uint64_t p = start; p < end; p += ACPI_SCAN_STEP)
        if (acpi_rsdp_is_valid(low_memory + p))
            return p;
    return 0;
}

}  // namespace

bool acpi_rsdp_is_valid(const uint8_t *candidate)
{
    if (boot::memcmp(candidate, "RSD PTR ", 8) != 0)
        return false;
    if (!sums_to_zero(candidate, ACPI_RSDP_CHECKSUM_LENGTH))
        return false;
    uint8_t revision = candidate[offsetof(acpi_rsdp, revision)];
    return revision <= 1 || sums_to_zero(candidate, ACPI_RSDP_EXTENDED_CHECKSUM_LENGTH);
}

uint64_t acpi_scan_bios_areas(const uint8_t *low_memory)
{
    uint16_t segment = arch_low_memory_read16(low_memory, BDA_EBDA_SEGMENT);
    if (segment > 0x40) {
        uint64_t ebda = (uint64_t)segment << 4;
        if (uint64_t found = scan_area(low_memory, ebda, ebda + ACPI_EBDA_SCAN_SIZE))
            return found;
    }
    return scan_area(low_memory, ACPI_BIOS_AREA_START, ACPI_BIOS_AREA_END);
}

uint64_t acpi_find_rsdp_in(const zero_page *block, const uint8_t *low_memory)
{
    if (block->acpi_rsdp_addr)
        return block->acpi_rsdp_addr;
    if (boot_efi_kind(block) != BOOT_EFI_NONE) {
        if (boot_efi_system_table(block) == 0)
            fatal_error("EFI support advertised, but unable to locate system table.");
        uint64_t tables = 0;
        uint32_t count = 0;
        if (boot_efi_config_tables(block, &tables, &count) != 0 || tables == 0)
            fatal_error("EFI config table not found.");
        // The ACPI 2.0 entry comes first because its root pointer can carry an XSDT. When neither
        // GUID is listed, the BIOS scan below still runs.
        if (uint64_t rsdp = boot_efi_table_by_guid(block, tables, count, acpi_20_table_guid))
            return rsdp;
        if (uint64_t rsdp = boot_efi_table_by_guid(block, tables, count, acpi_table_guid))
            return rsdp;
    }
    return acpi_scan_bios_areas(low_memory);
}

uint64_t find_acpi_rsdp()
{
    return acpi_find_rsdp_in(active_boot_params, arch_low_memory());
}

uint32_t acpi_collect_srat_ranges(uint64_t rsdp, bool use_rsdt, memory_range *ranges)
{
    bool warned = false;
    if (!table_in_reach(rsdp, offsetof(acpi_rsdp, length), &warned))
        return 0;
    uint64_t root;
    uint32_t entry_size;
    uint8_t revision = read_at<uint8_t>(rsdp + offsetof(acpi_rsdp, revision));
    if (!use_rsdt && revision > 1) {
        if (!table_in_reach(rsdp, offsetof(acpi_rsdp, extended_checksum), &warned))
            return 0;
        root = read_at<uint64_t>(rsdp + offsetof(acpi_rsdp, xsdt_address));
    } else {
        root = 0;
    }
    if (root != 0) {
        entry_size = 8;
    } else {
        root = read_at<uint32_t>(rsdp + offsetof(acpi_rsdp, rsdt_address));
        entry_size = 4;
    }
    if (root == 0)
        return 0;

    if (!table_in_reach(root, ACPI_TABLE_HEADER_LENGTH, &warned))
        return 0;
    uint32_t root_length = read_at<uint32_t>(root + offsetof(acpi_table_header, length));
    if (root_length < ACPI_TABLE_HEADER_LENGTH + entry_size)
        return 0;
    if (!table_in_reach(root, root_length, &warned))
        return 0;
    uint64_t srat = 0;
    uint32_t entries = (root_length - ACPI_TABLE_HEADER_LENGTH) / entry_size;
    for (uint32_t i = 0; i < entries && srat == 0; ++i) {
        uint64_t at = root + ACPI_TABLE_HEADER_LENGTH + (uint64_t)i * entry_size;
        uint64_t table = entry_size == 8 ? read_at<uint64_t>(at) : read_at<uint32_t>(at);
        // Passed over like a zero entry: a later one may still be the SRAT.
        if (table == 0 || !table_in_reach(table, ACPI_TABLE_HEADER_LENGTH, &warned))
            continue;
        if (boot::memcmp((const void *)(uintptr_t)table, "SRAT", 4) == 0)
            srat = table;
    }
    if (srat == 0)
        return 0;

    uint32_t srat_length = read_at<uint32_t>(srat + offsetof(acpi_table_header, length));
    if (!table_in_reach(srat, srat_length, &warned))
        return 0;
    uint64_t end = srat + srat_length;
    uint32_t count = 0;
    for (uint64_t p = srat + ACPI_SRAT_SUBTABLES_OFFSET; p + 2 < end;) {
        uint8_t type = read_at<uint8_t>(p + offsetof(acpi_srat_memory_affinity, type));
        uint8_t length = read_at<uint8_t>(p + offsetof(acpi_srat_memory_affinity, length));
        // A zero length would never move on: the whole table is untrustworthy.
        if (length == 0)
            return 0;
        // An entry the table's length does not cover is not part of it: its bytes are
        // whatever follows the table.
        if (length > end - p)
            break;
        // An entry too short to hold the flags is not a range at all.
        bool whole = length >= offsetof(acpi_srat_memory_affinity, flags) + 4;
        if (type == ACPI_SRAT_MEMORY_AFFINITY && whole) {
            uint32_t flags = read_at<uint32_t>(p + offsetof(acpi_srat_memory_affinity, flags));
            uint64_t size = read_at<uint64_t>(p + offsetof(acpi_srat_memory_affinity, range_length));
            // The enabled bit is not looked at.
            if (!(flags & ACPI_SRAT_HOT_PLUGGABLE) && size != 0) {
                ranges[count].start = read_at<uint64_t>(p + offsetof(acpi_srat_memory_affinity, base));
                ranges[count].size = size;
                ++count;
                // More ranges than the table holds: better no restriction than a partial one.
                if (count > ACPI_FIXED_MEMORY_MAX - 1)
                    return 0;
            }
        }
        p += length;
    }
    return count;
}

uint32_t collect_srat_fixed_memory()
{
    char acpi[10];
    int32_t acpi_length = cmdline_find_value("acpi", acpi, sizeof(acpi));
    if (acpi_length == 3 && boot::strncmp(acpi, "off", 3) == 0)
        return 0;

    uint64_t rsdp = 0;
    // Room for "0x", 16 hexadecimal digits and the NUL; a value of 19 characters or more is
    // ignored.
    char value[19] = {};
    int32_t value_length = cmdline_find_value("acpi_rsdp", value, sizeof(value));
    if (value_length > (int32_t)sizeof(value) - 1) {
        warn_message("acpi_rsdp= value too long; ignoring");
    } else if (value_length >= 0) {
        uint64_t parsed;
        if (boot::parse_ulong_strict(value, 16, &parsed) == BOOT_STATUS_OK)
            rsdp = parsed;
    }
    // A command-line address wins; a missing, overlong, unparsable or zero one falls back to the
    // block's field.
    if (rsdp == 0)
        rsdp = active_boot_params->acpi_rsdp_addr;
    if (rsdp == 0)
        return 0;

    bool use_rsdt = acpi_length == 4 && boot::strncmp(acpi, "rsdt", 4) == 0;
    return acpi_collect_srat_ranges(rsdp, use_rsdt, fixed_memory_ranges);
}
