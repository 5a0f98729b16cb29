// A test build of the image: the link wraps the main path's unpacker step with this one,
// which, with the runtime interrupt table loaded and the console up, first reads far above
// anything mapped at start (the fault handler maps it and the read goes on), then reads a
// page whose entry it has given a reserved bit (the handler must report that and stop).
// A reserved bit faults whatever CR0.WP the starter left, unlike a read-only page.

#include "arch/compiler.h"
#include "paging/page_fault.h"
#include "paging/page_table.h"

#define DELIBERATE_FAULT_UNMAPPED_ADDRESS 0x180000000ull  // 6 GiB
#define DELIBERATE_FAULT_RESERVED_BIT (1ull << 51)        // above every TCG model's address width

// Two pages, so that one whole page of them holds nothing else; the image's zero-
// initialised data must not be aligned beyond 64 bytes.
alignas(64) uint8_t deliberate_fault_area[2 * PAGE_SIZE_4K];

extern "C" {

int64_t __real__Z19unpack_kernel_imagemmPFvPKcE(uint64_t output, uint64_t virtual_base,
                                                void (*error_routine)(const char *));

int64_t __wrap__Z19unpack_kernel_imagemmPFvPKcE(uint64_t output, uint64_t virtual_base,
                                                void (*error_routine)(const char *))
{
    (void)*(volatile uint64_t *)DELIBERATE_FAULT_UNMAPPED_ADDRESS;
    uint64_t page = align_up((uint64_t)(uintptr_t)deliberate_fault_area, PAGE_SIZE_4K);
    if (change_page_attributes(page, DELIBERATE_FAULT_RESERVED_BIT, 0) == 0)
        (void)*(volatile uint8_t *)(uintptr_t)page;
    return __real__Z19unpack_kernel_imagemmPFvPKcE(output, virtual_base, error_routine);
}
}
