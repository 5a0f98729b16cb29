#pragma once
// The identity map of the boot-loader road: 4-level or 5-level tables (as the paging
// geometry says) built from a fixed pool of pages in the image's page-table area, 2 MiB
// leaves only.

#include "runtime/boot_params.h"
#include "runtime/status.h"

extern "C" {

// Called by head_relocated after load_runtime_idt: the identity map of the rest of the
// road, loaded into CR3. Returns, or halts when it runs out of table pages.
void setup_identity_page_tables(zero_page *block);
}

// The page-table area: pages 0-5 the 32-bit entry's 4 GiB map, page 32 the top table the
// paging-depth switch leaves; the pool is pages 6-31 when the 32-bit entry's map stays,
// otherwise pages 0-31.
#define IDENTITY_AREA_ENTRY32_PAGES 6
#define IDENTITY_AREA_POOL_PAGES 32
#define IDENTITY_POOL_OFFSET_KEEPING_ENTRY32 (IDENTITY_AREA_ENTRY32_PAGES * 0x1000ull)
#define IDENTITY_POOL_SIZE_KEEPING_ENTRY32 ((IDENTITY_AREA_POOL_PAGES - IDENTITY_AREA_ENTRY32_PAGES) * 0x1000ull)
#define IDENTITY_POOL_SIZE_FRESH (IDENTITY_AREA_POOL_PAGES * 0x1000ull)

// The command line is mapped as its most: cmdline_size (2047) plus the terminating NUL.
#define IDENTITY_CMDLINE_MAP_SIZE 0x800

#define IDENTITY_MAP_OUT_OF_PAGES BOOT_STATUS_NO_MEMORY

struct table_page_pool {
    uint64_t pool_base;  // address of the first page
    uint64_t pool_size;  // bytes
    uint64_t pool_used;  // bytes handed out so far, a multiple of 4096
};

struct identity_map_info {
    // A zeroed 4 KiB table page, or 0 when none is left.
    uint64_t (*take_page)(table_page_pool *page_source);
    // Never set on this road.
    void (*release_page)(uint64_t page, table_page_pool *page_source);
    table_page_pool *page_source;
    uint64_t leaf_flags;      // every 2 MiB leaf written
    uint64_t address_offset;  // added to a range, subtracted in each leaf: 0 for an identity map
    uint8_t allow_1g_leaves;  // 0 on this road
    uint64_t table_flags;     // every entry that points to a table
};

// Zero-initialised data: the one map record and its pool, and the top-level table (the
// PML4, or the PML5 with 5-level paging).
extern identity_map_info boot_identity_map;
extern table_page_pool boot_table_pool;
extern uint64_t identity_top_table;

// ANDed with an entry (then with ~0xfff) to get the table or page it holds. Initialised
// data; the set-up removes the memory-encryption bit from it.
extern uint64_t physical_address_mask;
// ANDed into table_flags.
extern uint64_t allowed_pte_bits;

// The set-up over an explicit page-table area and image range, so a test can run it on
// its own buffers: builds the map (keeping the 32-bit entry's tables when CR3 leads to
// area page 0), loads it into CR3, then maps the setup_data records through it. Halts
// with "Error: kernel_ident_mapping_init() failed\n" when the pool runs out.
void identity_map_setup(zero_page *block, uint8_t *table_area, uint64_t image_start, uint64_t image_end);

// Maps [start, end), rounded outward to 2 MiB, into the map in force; nothing when the
// rounded start is not below the rounded end. Halts like the set-up when the pool runs out.
void identity_map_range(uint64_t start, uint64_t end);

// Fills every level needed so that [start, end) + address_offset is mapped under the top
// table; start and end 2 MiB-aligned. Entries already present are kept. 0, or -12 when a
// table page could not be had (entries written so far stay, each a complete table).
int kernel_ident_mapping_init(identity_map_info *info, uint64_t top_table, uint64_t start, uint64_t end);

// The level fillers below the top: the table at `table`, [addr, end) within its reach.
int map_pml4_range(identity_map_info *info, uint64_t table, uint64_t addr, uint64_t end);
int map_pdpt_range(identity_map_info *info, uint64_t table, uint64_t addr, uint64_t end);
void map_pd_range(identity_map_info *info, uint64_t table, uint64_t addr, uint64_t end);

// The next page of the pool, or 0 when it is used up; never the same page twice. The pool
// was zeroed whole when it was set up.
uint64_t take_table_page(table_page_pool *pool);
