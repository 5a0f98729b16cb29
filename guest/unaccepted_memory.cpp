/*
 * Defers memory acceptance by keeping one bit per unit of memory in the firmware's
 * unaccepted-memory table, a set bit meaning not yet accepted. find_unaccepted_memory_table
 * publishes the table in active_unaccepted_table. record_unaccepted_range then marks whole units
 * and accepts at once whatever the bitmap cannot express, and accept_pending_memory later accepts
 * the marked units of a range and clears their bits. Both go through accept_memory_range, which
 * picks TDX or SEV-SNP. Without a table, recording accepts everything immediately and the pending
 * pass does nothing.
 */
#include "guest/unaccepted_memory.h"

#include "guest/page_state.h"
#include "guest/sev.h"
#include "guest/tdx.h"
#include "runtime/efi_facts.h"
#include "runtime/messages.h"
#include "runtime/print.h"
#include "runtime/status.h"

unaccepted_memory_table *active_unaccepted_table;
// Kept apart from the result so that a negative answer is cached too and CPUID is not executed
// again for each range.
uint8_t tdx_guest_checked;
uint8_t tdx_guest_detected;

void accept_memory_range(uint64_t start, uint64_t end)
{
    if (!tdx_guest_checked) {
        tdx_guest_detected = tdx_cpuid_reports_guest();
        tdx_guest_checked = 1;
    }
    if (tdx_guest_detected) {
        if (!tdx_accept_pages(start, end))
            fatal_error_formatted("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_probe()) {
        snp_validate_range(start, end);
        return;
    }
    fatal_error("Cannot accept memory: unknown platform\n");
}

// Word i of the bitmap; the bytes of a last, partial word past bitmap_bytes read as 0.
static uint64_t bitmap_word(const uint8_t *bitmap, uint64_t bitmap_bytes, uint64_t word)
{
    uint64_t value = 0;
    uint64_t offset = word * 8;
    // Bytes are joined lowest first, so bit n of the bitmap is bit n % 8 of byte n / 8, and
    // nothing past the bitmap is read.
    for (unsigned i = 0; i < 8 && offset + i < bitmap_bytes; i++)
        value |= (uint64_t)bitmap[offset + i] << (8 * i);
    return value;
}

static void bitmap_store_word(uint8_t *bitmap, uint64_t bitmap_bytes, uint64_t word, uint64_t value)
{
    uint64_t offset = word * 8;
    for (unsigned i = 0; i < 8 && offset + i < bitmap_bytes; i++)
        bitmap[offset + i] = (uint8_t)(value >> (8 * i));
}

static void bits_change_range(uint8_t *bitmap, uint64_t bitmap_bytes, uint32_t first, uint32_t count, bool set)
{
    uint64_t end = (uint64_t)first + count;
    if (end > bitmap_bytes * 8)
        end = bitmap_bytes * 8;
    // Each pass changes the bits of one word: first 60 with count 10 handles bits 60 to 63 with
    // mask 0xf << 60, then bits 64 to 69 with mask 0x3f.
    for (uint64_t bit = first; bit < end;) {
        uint64_t word = bit / 64;
        uint64_t stop = (word + 1) * 64 < end ? (word + 1) * 64 : end;
        uint64_t width = stop - bit;
        // A full word needs its own case because shifting a 64-bit value by 64 is undefined.
        uint64_t mask = (width == 64 ? ~0ull : (1ull << width) - 1) << (bit % 64);
        uint64_t value = bitmap_word(bitmap, bitmap_bytes, word);
        bitmap_store_word(bitmap, bitmap_bytes, word, set ? value | mask : value & ~mask);
        bit = stop;
    }
}

void bits_set_range(uint8_t *bitmap, uint64_t bitmap_bytes, uint32_t first, uint32_t count)
{
    bits_change_range(bitmap, bitmap_bytes, first, count, true);
}

void bits_clear_range(uint8_t *bitmap, uint64_t bitmap_bytes, uint32_t first, uint32_t count)
{
    bits_change_range(bitmap, bitmap_bytes, first, count, false);
}

// One scan serves both searches: XOR with all ones turns clear bits into set ones. Returns limit
// when nothing is found, also when the hit lies at or past limit in the last word.
static uint64_t find_next_bit(const uint8_t *bitmap, uint64_t bitmap_bytes, uint64_t limit, uint64_t from,
                              uint64_t invert)
{
    if (from >= limit)
        return limit;
    uint64_t word = from / 64;
    uint64_t value = (bitmap_word(bitmap, bitmap_bytes, word) ^ invert) & (~0ull << (from % 64));
    while (!value) {
        word++;
        // Past the bitmap every bit is clear: no set bit comes any more.
        if (word * 64 >= limit || (!invert && word * 8 >= bitmap_bytes))
            return limit;
        value = bitmap_word(bitmap, bitmap_bytes, word) ^ invert;
    }
    uint64_t bit = word * 64 + (uint64_t)__builtin_ctzll(value);
    return bit < limit ? bit : limit;
}

uint64_t find_next_set_bit(const uint8_t *bitmap, uint64_t bitmap_bytes, uint64_t limit, uint64_t from)
{
    return find_next_bit(bitmap, bitmap_bytes, limit, from, 0);
}

uint64_t find_next_clear_bit(const uint8_t *bitmap, uint64_t bitmap_bytes, uint64_t limit, uint64_t from)
{
    return find_next_bit(bitmap, bitmap_bytes, limit, from, ~0ull);
}

bool unaccepted_unit_is_valid(const unaccepted_memory_table *table)
{
    uint32_t unit = table->unit_bytes;
    return unit != 0 && (unit & (unit - 1)) == 0;
}

static uint64_t unaccepted_coverage(const unaccepted_memory_table *table)
{
    // One bitmap byte with a 2 MiB unit covers 16 MiB.
    return table->bitmap_bytes * 8 * table->unit_bytes;
}

void record_unaccepted_range(uint64_t start, uint64_t end)
{
    unaccepted_memory_table *table = active_unaccepted_table;
    // Two units is the least length that always contains a whole aligned unit. With 2 MiB units,
    // [0x1000, 0x3ff000) is nearly two units long, yet trimming both ends to 0x200000 would leave
    // nothing.
    if (!table || end - start < 2 * (uint64_t)table->unit_bytes) {
        accept_memory_range(start, end);
        return;
    }
    uint64_t unit = table->unit_bytes;
    uint64_t base = table->base_address;
    if (start & (unit - 1)) {
        uint64_t boundary = align_up(start, unit);
        accept_memory_range(start, boundary);
        start = boundary;
    }
    if (end & (unit - 1)) {
        uint64_t boundary = end & ~(unit - 1);
        accept_memory_range(boundary, end);
        end = boundary;
    }
    if (start < base) {
        // Memory below the base has no bit, so it is accepted now. A range that ends below the
        // base stops at the check after this, which also keeps end - base from wrapping.
        accept_memory_range(start, end < base ? end : base);
        start = base;
    }
    if (end < base)
        return;
    uint64_t coverage = unaccepted_coverage(table);
    if (end - base > coverage) {
        // The part past the last bit is accepted now. If the whole range lies there, end drops to
        // or below start and no bit is set.
        accept_memory_range(start > base + coverage ? start : base + coverage, end);
        end = base + coverage;
    }
    if (start < end)
        bits_set_range(table->unaccepted_bitmap, table->bitmap_bytes, (uint32_t)((start - base) / unit),
                       (uint32_t)((end - start) / unit));
}

bool find_unaccepted_memory_table()
{
    const zero_page *block = active_boot_params;
    if (boot_efi_kind(block) == BOOT_EFI_NONE)
        return false;
    uint64_t array;
    uint32_t count;
    if (boot_efi_config_tables(block, &array, &count) != BOOT_STATUS_OK) {
        warn_message("EFI config table not found.");
        return false;
    }
    unaccepted_memory_table *table = (unaccepted_memory_table *)(uintptr_t)boot_efi_table_by_guid(
        block, array, count, efi_guid UNACCEPTED_MEMORY_TABLE_GUID);
    if (!table)
        return false;
    if (table->table_version != UNACCEPTED_MEMORY_TABLE_VERSION)
        fatal_error("Unknown version of unaccepted memory table\n");
    // A unit of 0 or one that is not a power of two cannot be divided by.
    if (!unaccepted_unit_is_valid(table))
        fatal_error("Invalid unaccepted memory table\n");
    // Set only after the version and unit checks, since the other functions divide by the unit and
    // mask with unit - 1 without checking again.
    active_unaccepted_table = table;
    return true;
}

void accept_pending_memory(uint64_t start, uint64_t size)
{
    unaccepted_memory_table *table = active_unaccepted_table;
    uint64_t end = start + size;
    if (!table || end < table->base_address)
        return;
    uint64_t unit = table->unit_bytes;
    uint64_t base = table->base_address;
    uint64_t coverage = unaccepted_coverage(table);
    // A bit stands for a whole unit, so the start rounds down and the end up. With base 0 and 2
    // MiB units, [0x2ff000, 0x401000) gives first 1 and limit 3, which accepts [0x200000,
    // 0x600000) where marked.
    uint64_t first = ((start > base ? start : base) - base) / unit;
    uint64_t limit = ((end - base < coverage ? end - base : coverage) + unit - 1) / unit;
    uint8_t *bitmap = table->unaccepted_bitmap;
    for (uint64_t i = first;;) {
        uint64_t set = find_next_set_bit(bitmap, table->bitmap_bytes, limit, i);
        uint64_t clear = find_next_clear_bit(bitmap, table->bitmap_bytes, limit, set + 1);
        if (set >= limit)
            break;
        accept_memory_range(base + set * unit, base + clear * unit);
        // Cleared only after the acceptance has returned. A bit left set would have the unit
        // accepted again later, which a TDX guest treats as fatal.
        bits_clear_range(bitmap, table->bitmap_bytes, (uint32_t)set, (uint32_t)(clear - set));
        // The bit at clear is known to be clear or to lie at the limit, so the search can skip it.
        i = clear + 1;
    }
}
