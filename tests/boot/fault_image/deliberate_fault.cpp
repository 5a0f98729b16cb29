// A test build of the image: its own decompressor_main enters the main path with the
// image's facts and steps, the unpacker step swapped for this one, which, with the runtime
// interrupt table loaded and the console up, first reads far above anything mapped at
// start (the fault handler maps it and the read goes on), then reads a page whose entry it
// has given a reserved bit (the handler must report that and stop), then runs the image's
// own step. A reserved bit faults whatever CR0.WP the starter left, unlike a read-only page.
// A word on the command line asks for another fault instead: "fault_gp" a read at a
// non-canonical address (#GP), "fault_ud" an undefined instruction (#UD), each of which
// the handler of unexpected vectors must report; "fault_beyond_width" a read at 1 TiB,
// beyond QEMU's 40 physical address bits, which the page-fault handler must refuse to map.

#include "arch/compiler.h"
#include "paging/page_fault.h"
#include "paging/page_table.h"
#include "runtime/cmdline.h"
#include "unpack/main_path.h"

#define DELIBERATE_FAULT_UNMAPPED_ADDRESS 0x180000000ull  // 6 GiB
#define DELIBERATE_FAULT_RESERVED_BIT (1ull << 51)        // above every TCG model's address width
#define DELIBERATE_FAULT_NON_CANONICAL (1ull << 47)
#define DELIBERATE_FAULT_BEYOND_WIDTH (1ull << 40)

// The step swapped, named once: a name the table lacks, or a step whose type no longer
// matches deliberate_fault_unpack, fails to compile (a build check tries a wrong name).
#ifndef DELIBERATE_FAULT_STEP
#define DELIBERATE_FAULT_STEP unpack_kernel_image
#endif

// Two pages, so that one whole page of them holds nothing else; the image's zero-
// initialised data must not be aligned beyond 64 bytes.
alignas(64) uint8_t deliberate_fault_area[2 * PAGE_SIZE_4K];

// The image's own step, run once the faults have been taken.
static decltype(main_path_steps::DELIBERATE_FAULT_STEP) image_step;

// extern "C": the boot tests find the function by this name in the image's symbols.
extern "C" int64_t deliberate_fault_unpack(uint64_t output, uint64_t virtual_base, void (*error_routine)(const char *))
{
    if (cmdline_find_flag("fault_gp") > 0)
        (void)*(volatile uint64_t *)DELIBERATE_FAULT_NON_CANONICAL;
    if (cmdline_find_flag("fault_ud") > 0)
        asm volatile("ud2");
    if (cmdline_find_flag("fault_beyond_width") > 0)
        (void)*(volatile uint64_t *)DELIBERATE_FAULT_BEYOND_WIDTH;
    (void)*(volatile uint64_t *)DELIBERATE_FAULT_UNMAPPED_ADDRESS;
    uint64_t page = align_up((uint64_t)(uintptr_t)deliberate_fault_area, PAGE_SIZE_4K);
    if (change_page_attributes(page, DELIBERATE_FAULT_RESERVED_BIT, 0) == 0)
        (void)*(volatile uint8_t *)(uintptr_t)page;
    return image_step(output, virtual_base, error_routine);
}

uint64_t decompressor_main(zero_page *block, uint64_t output)
{
    main_path_image image;
    main_path_image_facts(&image);
    main_path_steps steps;
    main_path_image_steps(&steps);
    image_step = steps.DELIBERATE_FAULT_STEP;
    steps.DELIBERATE_FAULT_STEP = deliberate_fault_unpack;
    return run_main_path(block, output, &image, &steps);
}
