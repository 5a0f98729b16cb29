#pragma once
// The boot parameter block as a boot-protocol loader fills it. The offsets are the
// published ones, written out here on purpose instead of taken from the image's own
// headers, so that a wrong offset in the image shows up as a failed boot.

#include <stddef.h>
#include <stdint.h>

#include "tests/probe_loader/multiboot.h"
#include "tests/probe_loader/options.h"

#define BLOCK_SIZE 0x1000
#define BLOCK_SCREEN_CURSOR_X 0x00
#define BLOCK_SCREEN_CURSOR_Y 0x01
#define BLOCK_SCREEN_VIDEO_MODE 0x06
#define BLOCK_SCREEN_TEXT_COLS 0x07
#define BLOCK_SCREEN_TEXT_LINES 0x0e
#define BLOCK_E820_ENTRIES 0x1e8
#define BLOCK_SENTINEL 0x1ef
#define BLOCK_E820_TABLE 0x2d0
#define BLOCK_E820_MAX 128
#define BLOCK_EXT_CMD_LINE_PTR 0x0c8
#define BLOCK_ACPI_RSDP_ADDR 0x070
#define BLOCK_EFI_LOADER_TAG 0x1c0
#define BLOCK_EFI_SYSTEM_TABLE_LOW 0x1c4
#define BLOCK_EFI_MAP_DESCRIPTOR_SIZE 0x1c8
#define BLOCK_EFI_MAP_DESCRIPTOR_VERSION 0x1cc
#define BLOCK_EFI_MAP_LOW 0x1d0
#define BLOCK_EFI_MAP_BYTES 0x1d4
#define BLOCK_EFI_SYSTEM_TABLE_HIGH 0x1d8
#define BLOCK_EFI_MAP_HIGH 0x1dc

// The system table's fields a boot-protocol image reads: NumberOfTableEntries and
// ConfigurationTable, as each firmware kind lays them out; a type-4 setup_data record's
// configuration-table address.
#define EFI_SYSTEM_TABLE64_COUNT 0x68
#define EFI_SYSTEM_TABLE64_ARRAY 0x70
#define EFI_SYSTEM_TABLE32_COUNT 0x40
#define EFI_SYSTEM_TABLE32_ARRAY 0x44
#define EFI_TABLES_RECORD_TABLES 0x10
#define EFI_LOADER_DESCRIPTOR_SIZE 48

// Setup header fields, at the same offsets in the image file and in the block.
#define HDR_START 0x1f1
#define HDR_SETUP_SECTS 0x1f1
#define HDR_BOOT_FLAG 0x1fe
#define HDR_JUMP 0x200
#define HDR_MAGIC 0x202
#define HDR_VERSION 0x206
#define HDR_TYPE_OF_LOADER 0x210
#define HDR_LOADFLAGS 0x211
#define HDR_CODE32_START 0x214
#define HDR_RAMDISK_IMAGE 0x218
#define HDR_RAMDISK_SIZE 0x21c
#define HDR_CMD_LINE_PTR 0x228
#define HDR_KERNEL_ALIGNMENT 0x230
#define HDR_XLOADFLAGS 0x236
#define HDR_SETUP_DATA 0x250
#define HDR_INIT_SIZE 0x260
#define HDR_LONGEST_END 0x280  // a header claiming to end later is not trusted

#define LOADER_TYPE_UNKNOWN 0xff
#define SETUP_DATA_HEADER_SIZE 16

#define E820_USABLE 1

struct loader_image_facts {
    uint32_t setup_sects;       // 0 in the header means 4
    uint32_t protected_offset;  // (setup_sects + 1) * 512
    uint32_t protected_size;    // the rest of the file
    uint32_t header_end;        // 0x202 + the byte at 0x201
    uint16_t version;
};

struct loader_memory_range {
    uint64_t start;
    uint64_t end;  // first byte after
};

// Checks what a loader needs before it trusts the file: "HdrS", the boot flag, a protocol
// of at least 2.10 (kernel_alignment, init_size), a sane header end and a protected-mode
// part inside the file. Returns null or the reason.
const char *read_image_facts(const uint8_t *image, uint32_t size, loader_image_facts *facts);

// Zeroes the block and copies the image's setup header into it; type_of_loader 0xff.
void block_start(uint8_t *block, const uint8_t *image, const loader_image_facts &facts);

// Converts a multiboot memory map into the block's e820 table (at most 128 records; the
// rest are dropped). Returns the number stored.
uint32_t block_add_memory_map(uint8_t *block, const uint8_t *mmap, uint32_t length);

// Appends the scenario's extra e820 entries after those in the table while room is left.
// Returns the number of entries now in the table.
uint32_t block_add_e820_extra(uint8_t *block, const loader_options &options);

// Writes the overrides of a scenario into the block's header copy.
void block_apply_options(uint8_t *block, const loader_options &options);

// Writes options.plant into every byte of the block that sanitising clears, apart from the
// sentinel and the ACPI root pointer (the image writes that one); the high halves of the
// initrd and command-line addresses, which the image reads, only when options.sentinel is
// set. Returns the number of bytes written (0 when nothing is planted).
uint32_t block_plant(uint8_t *block, const loader_options &options);

// Builds a setup_data chain at `area` (physical address `area_address`, `area_size`
// bytes), one record per request, data bytes counting up from 1, and hangs it on the
// block; with options.setup_data_loop the last record's next is the first record, with
// options.setup_data_next_set it is options.setup_data_next. Returns false when the
// records do not fit.
bool block_add_setup_data(uint8_t *block, uint8_t *area, uint32_t area_address, uint32_t area_size,
                          const loader_options &options);

// Where the image will unpack and where its moved copy ends, as its entries compute it
// from the block: output = load address rounded up to kernel_alignment, at least 16 MiB;
// the copy ends at output + init_size.
loader_memory_range image_working_range(const uint8_t *block, uint64_t load_address);

// Where the image's entries move it: [output + init_size - image_mem_size rounded down to
// a page, + image_mem_size), with output as for image_working_range.
loader_memory_range image_move_range(const uint8_t *block, uint64_t load_address, uint64_t image_mem_size);

uint8_t block_read8(const uint8_t *block, uint32_t offset);
uint16_t block_read16(const uint8_t *block, uint32_t offset);
// ACPI tables in area (at the physical area_address): a revision-0 root pointer, an RSDT
// with one entry and an SRAT with one fixed memory-affinity range [start, start + size),
// checksums right. Returns the root pointer's address (area_address); needs 0x100 bytes.
#define LOADER_ACPI_TABLES_SIZE 0x100u
uint32_t build_srat_tables(uint8_t *area, uint32_t area_address, uint64_t start, uint64_t size);

// A revision-2 root pointer in area (at the physical area_address) whose XSDT address is
// xsdt and whose RSDT address is 0, checksums right. Returns area_address.
#define LOADER_ROOT_POINTER_SIZE 36u
uint32_t build_xsdt_root_pointer(uint8_t *area, uint32_t area_address, uint64_t xsdt);

// A system table for firmware of `bits` (64 or 32) in area (at the physical area_address)
// with the two fields read, naming a configuration-table array of one entry (a GUID the
// image never looks for) right after it. Returns area_address.
#define LOADER_EFI_TABLES_SIZE 0x100u
#define EFI_LOADER_ARRAY_OFFSET 0x80u
uint32_t build_efi_tables(uint8_t *area, uint32_t area_address, uint32_t bits);

// Writes the scenario's acpi_rsdp_addr and efi_info (tag, system_table, or options'
// instead, and the memory map) into the block.
void block_set_efi(uint8_t *block, const loader_options &options, uint32_t system_table);

uint32_t block_read32(const uint8_t *block, uint32_t offset);
uint64_t block_read64(const uint8_t *block, uint32_t offset);
void block_write8(uint8_t *block, uint32_t offset, uint8_t value);
void block_write16(uint8_t *block, uint32_t offset, uint16_t value);
void block_write32(uint8_t *block, uint32_t offset, uint32_t value);
void block_write64(uint8_t *block, uint32_t offset, uint64_t value);
