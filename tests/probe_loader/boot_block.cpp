#include "tests/probe_loader/boot_block.h"

#include "tests/probe_loader/kept_ranges.h"

#define KERNEL_PHYS_START 0x1000000ull

uint8_t block_read8(const uint8_t *block, uint32_t offset)
{
    return block[offset];
}

// Assembles the value from single bytes, so it is little-endian at any alignment: bytes 34 12 give
// 0x1234. The offset is not checked; callers must stay inside the buffer.
uint16_t block_read16(const uint8_t *block, uint32_t offset)
{
    return static_cast<uint16_t>(block[offset] | block[offset + 1] << 8);
}

uint32_t block_read32(const uint8_t *block, uint32_t offset)
{
    return block_read16(block, offset) | static_cast<uint32_t>(block_read16(block, offset + 2)) << 16;
}

uint64_t block_read64(const uint8_t *block, uint32_t offset)
{
    return block_read32(block, offset) | static_cast<uint64_t>(block_read32(block, offset + 4)) << 32;
}

void block_write8(uint8_t *block, uint32_t offset, uint8_t value)
{
    block[offset] = value;
}

void block_write16(uint8_t *block, uint32_t offset, uint16_t value)
{
    block[offset] = static_cast<uint8_t>(value);
    block[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void block_write32(uint8_t *block, uint32_t offset, uint32_t value)
{
    block_write16(block, offset, static_cast<uint16_t>(value));
    block_write16(block, offset + 2, static_cast<uint16_t>(value >> 16));
}

void block_write64(uint8_t *block, uint32_t offset, uint64_t value)
{
    block_write32(block, offset, static_cast<uint32_t>(value));
    block_write32(block, offset + 4, static_cast<uint32_t>(value >> 32));
}

// Returns null on success, otherwise a message. On failure facts may be partly filled, so use it
// only after a null return.
const char *read_image_facts(const uint8_t *image, uint32_t size, loader_image_facts *facts)
{
    if (size < HDR_LONGEST_END) {
        return "image too small for a setup header";
    }
    if (image[HDR_MAGIC] != 'H' || image[HDR_MAGIC + 1] != 'd' || image[HDR_MAGIC + 2] != 'r' ||
        image[HDR_MAGIC + 3] != 'S') {
        return "no HdrS magic";
    }
    if (block_read16(image, HDR_BOOT_FLAG) != 0xaa55) {
        return "boot flag is not 0xaa55";
    }
    facts->version = block_read16(image, HDR_VERSION);
    if (facts->version < 0x020a) {
        return "boot protocol older than 2.10";
    }
    // A short jump takes two bytes, so its displacement counts from 0x202, where the magic sits:
    // 0x6a gives a header end of 0x26c. The upper bound also keeps block_start's copy within the
    // image size checked at the top.
    facts->header_end = HDR_MAGIC + image[HDR_JUMP + 1];
    if (image[HDR_JUMP] != 0xeb || facts->header_end > HDR_LONGEST_END) {
        return "setup header end not given by a short jump at 0x200";
    }
    // The boot protocol reads zero as four setup sectors. The boot sector adds one, so the
    // protected-mode part then starts at 5 * 512 = 2560.
    facts->setup_sects = image[HDR_SETUP_SECTS] == 0 ? 4 : image[HDR_SETUP_SECTS];
    facts->protected_offset = (facts->setup_sects + 1) * 512;
    if (facts->protected_offset >= size) {
        return "no protected-mode part after the setup sectors";
    }
    facts->protected_size = size - facts->protected_offset;
    return nullptr;
}

void block_start(uint8_t *block, const uint8_t *image, const loader_image_facts &facts)
{
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) {
        block[i] = 0;
    }
    // Only the header is taken from the image; the rest of the block stays zero.
    for (uint32_t i = HDR_START; i < facts.header_end; ++i) {
        block[i] = image[i];
    }
    // Written after the copy, which would otherwise overwrite it with the image's own value.
    block_write8(block, HDR_TYPE_OF_LOADER, LOADER_TYPE_UNKNOWN);
}

// Repacks a boot loader's memory map as consecutive 20-byte records and returns how many were
// stored. Entries beyond BLOCK_E820_MAX are dropped.
uint32_t block_add_memory_map(uint8_t *block, const uint8_t *mmap, uint32_t length)
{
    uint32_t count = 0;
    uint32_t at = 0;
    // An entry's size field does not count itself; a size too small to hold the record
    // would make the walk loop or read garbage, so it ends the map.
    while (at + 4 <= length && count < BLOCK_E820_MAX) {
        uint32_t size = block_read32(mmap, at);
        if (size < 20 || at + 4 + size > length) {
            break;
        }
        uint32_t record = BLOCK_E820_TABLE + count * 20;
        block_write64(block, record, block_read64(mmap, at + 4));
        block_write64(block, record + 8, block_read64(mmap, at + 12));
        block_write32(block, record + 16, block_read32(mmap, at + 20));
        ++count;
        // Steps by the entry's own size, so longer entries work too: size 20 advances 24 bytes,
        // size 24 advances 28, and the extra bytes are not copied.
        at += 4 + size;
    }
    block_write8(block, BLOCK_E820_ENTRIES, static_cast<uint8_t>(count));
    return count;
}

uint32_t block_add_e820_extra(uint8_t *block, const loader_options &options)
{
    uint32_t count = block_read8(block, BLOCK_E820_ENTRIES);
    for (uint32_t i = 0; i < options.e820_extra_count && count < BLOCK_E820_MAX; ++i, ++count) {
        uint32_t record = BLOCK_E820_TABLE + count * 20;
        block_write64(block, record, options.e820_extra[i].addr);
        block_write64(block, record + 8, options.e820_extra[i].size);
        block_write32(block, record + 16, options.e820_extra[i].type);
    }
    block_write8(block, BLOCK_E820_ENTRIES, static_cast<uint8_t>(count));
    return count;
}

void block_apply_options(uint8_t *block, const loader_options &options)
{
    if (options.kernel_alignment_set) {
        block_write32(block, HDR_KERNEL_ALIGNMENT, options.kernel_alignment);
    }
    if (options.init_size_set) {
        block_write32(block, HDR_INIT_SIZE, options.init_size);
    }
    uint8_t loadflags = block_read8(block, HDR_LOADFLAGS);
    loadflags = static_cast<uint8_t>((loadflags | options.loadflags_set) & ~options.loadflags_clear);
    block_write8(block, HDR_LOADFLAGS, loadflags);
    uint16_t xloadflags = block_read16(block, HDR_XLOADFLAGS);
    xloadflags = static_cast<uint16_t>((xloadflags | options.xloadflags_set) & ~options.xloadflags_clear);
    block_write16(block, HDR_XLOADFLAGS, xloadflags);
    block_write8(block, BLOCK_SENTINEL, options.sentinel);
    if (options.ext_cmd_line_ptr_set) {
        block_write32(block, BLOCK_EXT_CMD_LINE_PTR, options.ext_cmd_line_ptr);
    }
    if (options.vga_text) {
        block_write8(block, BLOCK_SCREEN_CURSOR_X, 0);
        block_write8(block, BLOCK_SCREEN_CURSOR_Y, 0);
        block_write8(block, BLOCK_SCREEN_VIDEO_MODE, 3);
        block_write8(block, BLOCK_SCREEN_TEXT_COLS, 80);
        block_write8(block, BLOCK_SCREEN_TEXT_LINES, 25);
    }
}

// Overwrites the selected bytes with the plant value and returns how many were written. A plant
// value of zero turns this off.
uint32_t block_plant(uint8_t *block, const loader_options &options)
{
    if (options.plant == 0) {
        return 0;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) {
        bool ext = i >= BLOCK_EXT_FIELDS_START && i < BLOCK_EXT_FIELDS_END;
        // Extension fields are planted as a group only with a nonzero sentinel; otherwise a byte
        // there must be picked by block_offset_plain_unkept.
        if (block_offset_plain_unkept(i) || (ext && options.sentinel != 0)) {
            block[i] = options.plant;
            ++count;
        }
    }
    return count;
}

bool block_add_setup_data(uint8_t *block, uint8_t *area, uint32_t area_address, uint32_t area_size,
                          const loader_options &options)
{
    uint32_t at = 0;
    uint32_t previous = 0;
    bool have_previous = false;
    for (uint32_t i = 0; i < options.setup_data_count; ++i) {
        const loader_setup_data_request &request = options.setup_data[i];
        // Records start 8-byte aligned, as loaders lay them out.
        at = (at + 7) & ~7u;
        if (area_size < SETUP_DATA_HEADER_SIZE || request.len > area_size - SETUP_DATA_HEADER_SIZE ||
            at > area_size - SETUP_DATA_HEADER_SIZE - request.len) {
            return false;
        }
        block_write64(area, at, 0);
        block_write32(area, at + 8, request.type);
        block_write32(area, at + 12, request.len);
        for (uint32_t j = 0; j < request.len; ++j) {
            area[at + SETUP_DATA_HEADER_SIZE + j] = static_cast<uint8_t>(j + 1);
        }
        if (request.tables_set) {
            block_write64(area, at + SETUP_DATA_HEADER_SIZE + EFI_TABLES_RECORD_TABLES, request.tables);
        }
        if (have_previous) {
            block_write64(area, previous, area_address + at);
        } else {
            block_write64(block, HDR_SETUP_DATA, area_address + at);
        }
        previous = at;
        have_previous = true;
        at += SETUP_DATA_HEADER_SIZE + request.len;
    }
    if (have_previous && options.setup_data_loop) {
        block_write64(area, previous, block_read64(block, HDR_SETUP_DATA));
    }
    if (options.setup_data_next_set) {
        if (have_previous) {
            block_write64(area, previous, options.setup_data_next);
        } else {
            block_write64(block, HDR_SETUP_DATA, options.setup_data_next);
        }
    }
    return true;
}

// Spans from the lower of the load address and the output address to the end of init_size. The
// rounding needs a power-of-two alignment.
loader_memory_range image_working_range(const uint8_t *block, uint64_t load_address)
{
    // Like the entries: alignment - 1 taken in 32 bits, then widened.
    uint64_t mask = static_cast<uint32_t>(block_read32(block, HDR_KERNEL_ALIGNMENT) - 1);
    uint64_t output = (load_address + mask) & ~mask;
    // With alignment 0x200000, a load address of 0x100000 rounds to 0x200000 and is raised to
    // 0x1000000, so the range starts at 0x100000 and ends at 0x1000000 plus init_size.
    if (output < KERNEL_PHYS_START) {
        output = KERNEL_PHYS_START;
    }
    return {load_address < output ? load_address : output, output + block_read32(block, HDR_INIT_SIZE)};
}

loader_memory_range image_move_range(const uint8_t *block, uint64_t load_address, uint64_t image_mem_size)
{
    loader_memory_range working = image_working_range(block, load_address);
    // Places the image against the end of the working range, then rounds down to a page. An end of
    // 0x3000000 and a size of 0x123456 give a start of 0x2edc000. The size must not exceed the
    // end, or the subtraction wraps.
    uint64_t start = (working.end - image_mem_size) & ~0xfffull;
    return {start, start + image_mem_size};
}

namespace {

void write_bytes(uint8_t *to, const char *text, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        to[i] = static_cast<uint8_t>(text[i]);
    }
}

// Gives the byte that makes the whole table sum to zero modulo 256: a sum of 0xf3 yields 0x0d. The
// checksum field must still be zero when this runs.
uint8_t checksum_byte(const uint8_t *bytes, uint32_t n)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return static_cast<uint8_t>(0x100 - sum);
}

// The 36-byte header every ACPI table starts with.
void table_header(uint8_t *table, const char *signature, uint32_t length)
{
    write_bytes(table, signature, 4);
    block_write32(table, 4, length);
    table[8] = 1;  // revision
    write_bytes(table + 10, "PROBE ", 6);
    write_bytes(table + 16, "PROBELDR", 8);
}

}  // namespace

uint32_t build_xsdt_root_pointer(uint8_t *area, uint32_t area_address, uint64_t xsdt)
{
    for (uint32_t i = 0; i < LOADER_ROOT_POINTER_SIZE; ++i) {
        area[i] = 0;
    }
    write_bytes(area, "RSD PTR ", 8);
    write_bytes(area + 9, "PROBE ", 6);
    area[15] = 2;  // revision
    block_write32(area, 20, LOADER_ROOT_POINTER_SIZE);
    block_write64(area, 24, xsdt);
    area[8] = checksum_byte(area, 20);
    area[32] = checksum_byte(area, LOADER_ROOT_POINTER_SIZE);
    return area_address;
}

uint32_t build_efi_tables(uint8_t *area, uint32_t area_address, uint32_t bits)
{
    for (uint32_t i = 0; i < LOADER_EFI_TABLES_SIZE; ++i) {
        area[i] = 0;
    }
    // The SMBIOS table's GUID, whose table the image never looks for.
    static const uint8_t guid[16] = {0x31, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                     0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
    uint8_t *array = area + EFI_LOADER_ARRAY_OFFSET;
    for (uint32_t i = 0; i < 16; ++i) {
        array[i] = guid[i];
    }
    uint32_t array_address = area_address + EFI_LOADER_ARRAY_OFFSET;
    if (bits == 64) {
        block_write64(area, EFI_SYSTEM_TABLE64_COUNT, 1);
        block_write64(area, EFI_SYSTEM_TABLE64_ARRAY, array_address);
    } else {
        block_write32(area, EFI_SYSTEM_TABLE32_COUNT, 1);
        block_write32(area, EFI_SYSTEM_TABLE32_ARRAY, array_address);
    }
    return area_address;
}

void block_set_efi(uint8_t *block, const loader_options &options, uint32_t system_table)
{
    if (options.acpi_rsdp_set) {
        block_write64(block, BLOCK_ACPI_RSDP_ADDR, options.acpi_rsdp);
    }
    if (options.efi_bits == 0) {
        return;
    }
    write_bytes(block + BLOCK_EFI_LOADER_TAG, options.efi_bits == 64 ? "EL64" : "EL32", 4);
    uint64_t table = options.efi_system_table_set ? options.efi_system_table : system_table;
    block_write32(block, BLOCK_EFI_SYSTEM_TABLE_LOW, static_cast<uint32_t>(table));
    block_write32(block, BLOCK_EFI_SYSTEM_TABLE_HIGH, static_cast<uint32_t>(table >> 32));
    if (options.efi_memmap_set) {
        block_write32(block, BLOCK_EFI_MAP_DESCRIPTOR_SIZE, EFI_LOADER_DESCRIPTOR_SIZE);
        block_write32(block, BLOCK_EFI_MAP_DESCRIPTOR_VERSION, 1);
        block_write32(block, BLOCK_EFI_MAP_LOW, static_cast<uint32_t>(options.efi_memmap));
        block_write32(block, BLOCK_EFI_MAP_HIGH, static_cast<uint32_t>(options.efi_memmap >> 32));
        block_write32(block, BLOCK_EFI_MAP_BYTES, static_cast<uint32_t>(options.efi_memmap_bytes));
    }
}

// Writes an RSDP that points to an RSDT, which points to an SRAT with one memory range. Returns
// the RSDP's address.
uint32_t build_srat_tables(uint8_t *area, uint32_t area_address, uint64_t start, uint64_t size)
{
    // Clearing first leaves reserved fields and checksum bytes at zero, which the sums below
    // depend on.
    for (uint32_t i = 0; i < LOADER_ACPI_TABLES_SIZE; ++i) {
        area[i] = 0;
    }
    uint8_t *rsdp = area;         // 20 bytes (revision 0)
    uint8_t *rsdt = area + 0x20;  // header + one entry: 40 bytes
    uint8_t *srat = area + 0x50;  // header, 12 reserved bytes, one 40-byte memory affinity
    const uint32_t srat_length = 48 + 40;
    table_header(srat, "SRAT", srat_length);
    uint8_t *affinity = srat + 48;
    affinity[0] = 1;  // memory affinity
    affinity[1] = 40;
    block_write64(affinity, 8, start);
    block_write64(affinity, 16, size);
    block_write32(affinity, 28, 1);  // enabled, not hot-pluggable
    // Each checksum is taken after its table's last field is written; a later change would
    // invalidate it.
    srat[9] = checksum_byte(srat, srat_length);

    table_header(rsdt, "RSDT", 36 + 4);
    // Links use area_address, not the area pointer, and must match the 0x50 and 0x20 offsets
    // chosen above.
    block_write32(rsdt, 36, area_address + 0x50);
    rsdt[9] = checksum_byte(rsdt, 40);

    write_bytes(rsdp, "RSD PTR ", 8);
    write_bytes(rsdp + 9, "PROBE ", 6);
    block_write32(rsdp, 16, area_address + 0x20);
    rsdp[8] = checksum_byte(rsdp, 20);
    return area_address;
}
