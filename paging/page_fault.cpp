#include "paging/page_fault.h"

#include "arch/cpu.h"
#include "guest/ghcb.h"
#include "guest/page_state.h"
#include "guest/sev.h"
#include "image/image_layout.h"
#include "paging/identity_map.h"
#include "paging/page_table.h"
#include "paging/paging_depth.h"
#include "runtime/console.h"
#include "runtime/messages.h"
#include "runtime/reachable.h"

#define CACHE_LINE_SIZE 64

namespace {

uint64_t entry_table(uint64_t entry)
{
    return entry & physical_address_mask & ~PTE_FLAGS_MASK;
}

}  // namespace

void report_page_fault_and_stop(const char *message, uint64_t error_code, uint64_t address, uint64_t rip)
{
    early_console_write(message);
    early_console_write("\nError Code: ");
    early_console_write_hex(error_code);
    early_console_write("\nCR2: 0x");
    early_console_write_hex(address);
    early_console_write("\nRIP relative to _head: 0x");
    early_console_write_hex(rip - (uint64_t)(uintptr_t)_head);
    early_console_write("\n");
    fatal_error("Stopping.\n");
}

void on_page_fault(exception_frame *frame, uint64_t error_code)
{
    uint64_t address = arch_read_cr2();
    uint64_t page = address & ~(PAGE_SIZE_2M - 1);
    bool ghcb = is_ghcb_page_address(address);

    if (error_code & PAGE_FAULT_UNEXPECTED)
        report_page_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);
    if (ghcb)
        report_page_fault_and_stop("Page-fault on GHCB page:", error_code, address, frame->rip);
    // A page no entry can express (beyond the physical address bits, or the last 2 MiB of
    // the address space, whose end wraps to 0) would be "mapped" as nothing, and the
    // faulting instruction would fault again for ever. One beyond the processor's own
    // width would be mapped with reserved bits and fault again, as a reserved-bit fault.
    if (page > (physical_address_mask & ~(PAGE_SIZE_2M - 1)) || !reachable_range(page, PAGE_SIZE_2M))
        report_page_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);

    if (kernel_ident_mapping_init(&boot_identity_map, identity_top_table, page, page + PAGE_SIZE_2M))
        fatal_error("Error: kernel_ident_mapping_init() failed\n");
}

int change_page_attributes(uint64_t address, uint64_t set, uint64_t clear)
{
    // A real read: should the 2 MiB page not be mapped yet, it faults here and the handler
    // maps it, so the walk below finds it.
    (void)*(volatile uint64_t *)(uintptr_t)address;

    uint64_t table = identity_top_table;
    if (five_level_paging)
        table = entry_table(page_table_at(table)[page_table_index(address, PAGE_SHIFT_256T)]);
    table = entry_table(page_table_at(table)[page_table_index(address, PAGE_SHIFT_512G)]);
    table = entry_table(page_table_at(table)[page_table_index(address, PAGE_SHIFT_1G)]);
    uint64_t *directory_entry = &page_table_at(table)[page_table_index(address, PAGE_SHIFT_2M)];

    uint64_t page_table;
    if (*directory_entry & PTE_LARGE) {
        page_table = boot_identity_map.take_page(boot_identity_map.page_source);
        if (!page_table)
            return PAGE_ATTRIBUTES_OUT_OF_PAGES;
        // The 4 KiB entries take the map's leaf flags, whatever the 2 MiB leaf had.
        uint64_t base = address & ~(PAGE_SIZE_2M - 1);
        uint64_t flags = boot_identity_map.leaf_flags & ~PTE_LARGE;
        uint64_t *entries = page_table_at(page_table);
        for (uint64_t i = 0; i < PAGE_TABLE_ENTRIES; i++)
            entries[i] = (base + i * PAGE_SIZE_4K) | flags;
        *directory_entry = page_table | boot_identity_map.table_flags;
        arch_write_cr3(arch_read_cr3());
    } else if (*directory_entry & PTE_PRESENT) {
        page_table = entry_table(*directory_entry);
    } else {
        return PAGE_ATTRIBUTES_OUT_OF_PAGES;
    }

    uint64_t *entry = &page_table_at(page_table)[page_table_index(address, PAGE_SHIFT_4K)];
    uint64_t page = address & ~(PAGE_SIZE_4K - 1);
    if ((set | clear) & memory_encryption_mask) {
        // No line of the page may linger in the cache under the old encryption state.
        arch_memory_fence();
        for (uint64_t line = 0; line < PAGE_SIZE_4K; line += CACHE_LINE_SIZE)
            arch_flush_cache_line(page + line);
        if (clear)
            make_page_shared(page);
    }
    *entry = (*entry | set) & ~clear;
    if (set & memory_encryption_mask)
        make_page_private(page);
    arch_write_cr3(arch_read_cr3());
    return 0;
}

int mark_page_unencrypted(uint64_t address)
{
    return change_page_attributes(address, 0, memory_encryption_mask);
}

int mark_page_encrypted(uint64_t address)
{
    return change_page_attributes(address, memory_encryption_mask, 0);
}

int mark_page_not_present(uint64_t address)
{
    return change_page_attributes(address, 0, PTE_PRESENT);
}
