// Fuzzes what the placement reads from outside: the ACPI tables behind a root pointer (the
// SRAT's subtables, the root table's entries), the classic scan of the BIOS areas, and the
// memory options of the command line.
//
// Input: byte 0 picks the target (0: SRAT through an RSDT, 1: SRAT through an XSDT,
// 2: BIOS-area scan, else: memory options); the rest is the SRAT's body, the bytes of the
// BIOS area, or the command line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "placement/acpi.h"
#include "placement/randomize.h"
#include "placement/slots.h"
#include "tests/fakes/low_memory.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "placement fuzz";

namespace {

void put32(uint8_t *at, uint32_t v)
{
    memcpy(at, &v, 4);
}
void put64(uint8_t *at, uint64_t v)
{
    memcpy(at, &v, 8);
}

// Tables below 4 GiB (RSDT entries are 4 bytes), the SRAT ending right before a PROT_NONE
// page: a read past its length faults. The root table names it once, after a zero entry.
void fuzz_srat(bool xsdt, const uint8_t *body, size_t size)
{
    static low_memory memory(3 * 4096 + 0x2000);
    check(memory.base != nullptr, "no memory below 4 GiB");
    size_t length = ACPI_SRAT_SUBTABLES_OFFSET + std::min(size, memory.size - 0x1000 - ACPI_SRAT_SUBTABLES_OFFSET);
    uint8_t *srat = memory.end() - length;
    memcpy(srat, "SRAT", 4);
    put32(srat + 4, (uint32_t)length);
    memset(srat + 8, 0, ACPI_SRAT_SUBTABLES_OFFSET - 8);
    memcpy(srat + ACPI_SRAT_SUBTABLES_OFFSET, body, length - ACPI_SRAT_SUBTABLES_OFFSET);

    uint8_t *root = memory.base;
    memset(root, 0, 0x100);
    memcpy(root, xsdt ? "XSDT" : "RSDT", 4);
    uint32_t entry_size = xsdt ? 8 : 4;
    put32(root + 4, 36 + 2 * entry_size);
    if (xsdt)
        put64(root + 36 + 8, memory.address_of(srat));
    else
        put32(root + 36 + 4, memory.address_of(srat));

    acpi_rsdp *rsdp = (acpi_rsdp *)(memory.base + 0x100);
    memset(rsdp, 0, sizeof(*rsdp));
    rsdp->revision = xsdt ? 2 : 0;
    if (xsdt)
        rsdp->xsdt_address = memory.address_of(root);
    else
        rsdp->rsdt_address = memory.address_of(root);

    static memory_range ranges[ACPI_FIXED_MEMORY_MAX];
    uint32_t n = acpi_collect_srat_ranges((uint64_t)(uintptr_t)rsdp, false, ranges);
    check(n < ACPI_FIXED_MEMORY_MAX, "more ranges than the table holds");
    for (uint32_t i = 0; i < n; ++i)
        check(ranges[i].size != 0, "a range of size 0 was stored");
}

// The first 1 MiB (and the EBDA's possible tail beyond it): the input fills the BIOS area
// from 0xe0000 and, through its first two bytes, names the EBDA segment.
void fuzz_scan(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> low(0x110000);
    std::fill(low.begin(), low.end(), 0);
    if (size >= 2)
        memcpy(&low[BDA_EBDA_SEGMENT], data, 2);
    size_t n = size > 2 ? std::min(size - 2, (size_t)(ACPI_BIOS_AREA_END - ACPI_BIOS_AREA_START)) : 0;
    if (n)
        memcpy(&low[ACPI_BIOS_AREA_START], data + 2, n);
    uint64_t found = acpi_scan_bios_areas(low.data());
    if (found) {
        check(found % ACPI_SCAN_STEP == 0, "not on a 16-byte boundary");
        check(acpi_rsdp_is_valid(&low[found]), "an invalid root pointer was returned");
    }
}

void fuzz_memory_options(const uint8_t *data, size_t size)
{
    memset(avoided_ranges, 0, sizeof(avoided_ranges));
    memmap_range_count = 0;
    memmap_overflow = 0;
    gib_page_size_set = 0;
    pending_gib_pages = 0;
    placement_limit = 1ull << 46;
    // Exactly as long as the text: a read past the NUL is reported.
    std::vector<char> copy(data, data + size);
    copy.push_back(0);
    placement_parse_memory_options(copy.data());
    check(memmap_range_count <= PLACEMENT_MEMMAP_RANGES, "more memmap ranges than slots");
    check(placement_limit <= (1ull << 46) && placement_limit != 0, "the limit rose or became 0");
    for (int i = 0; i < AVOIDED_MEMMAP_FIRST; ++i)
        check(avoided_ranges[i].start == 0 && avoided_ranges[i].size == 0, "a fixed role was overwritten");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0]) {
    case 0:
        fuzz_srat(false, data + 1, size - 1);
        break;
    case 1:
        fuzz_srat(true, data + 1, size - 1);
        break;
    case 2:
        fuzz_scan(data + 1, size - 1);
        break;
    default:
        fuzz_memory_options(data + 1, size - 1);
        break;
    }
    return 0;
}
