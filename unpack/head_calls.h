#pragma once
// The seam between the entry assembly and C++: the boot parameter block offsets the head
// reads, the function macros of the .S files, and every C++ function that assembly calls.

// Boot parameter block fields read by the entry code (offsets in the block).
#define BOOT_PARAMS_SCRATCH_END 0x1e8  // end of `scratch`: the 32-bit entry's first stack
#define BOOT_PARAMS_KERNEL_ALIGNMENT 0x230
#define BOOT_PARAMS_INIT_SIZE 0x260

// Selectors of image_gdt.
#define IMAGE_GDT_CODE32 0x08
#define IMAGE_GDT_CODE64 0x10
#define IMAGE_GDT_DATA 0x18
#define IMAGE_GDT_TASK 0x20
#define IMAGE_GDT_LIMIT 0x2f

// The lowest output address: the kernel's link-time physical start.
#define OUTPUT_ADDRESS_MINIMUM 0x1000000

#ifdef __ASSEMBLER__

// A global function with its ELF type and size.
#define FUNCTION(name) \
    .globl name;       \
    .type name, @function; \
    name:
#define END_FUNCTION(name) .size name, . - name

// A global object with its ELF type and size.
#define OBJECT(name) \
    .globl name;     \
    .type name, @object; \
    name:
#define END_OBJECT(name) .size name, . - name

#else

#include "runtime/boot_params.h"
#include "runtime/compiler.h"

static_assert(offsetof(zero_page, scratch) + 4 == BOOT_PARAMS_SCRATCH_END);
static_assert(offsetof(zero_page, hdr) + offsetof(setup_header, kernel_alignment) == BOOT_PARAMS_KERNEL_ALIGNMENT);
static_assert(offsetof(zero_page, hdr) + offsetof(setup_header, init_size) == BOOT_PARAMS_INIT_SIZE);

extern "C" {

// Called by head_entry64 before the move, with the early table's #VC gate only. Returns.
void load_early_idt();

// Called by head_relocated right after it has cleared the copy's zero-initialised data:
// the exception handling of the rest of the road. Returns.
void load_runtime_idt();

// Called by head_entry64 before the move with the loader's block: clears its
// `cc_blob_address` and sets up the SEV state. Returns, or ends the guest.
void detect_and_init_sev_guest(zero_page *block);

// Called by head_entry64 before the move: sanitises the block when its sentinel asks for
// it, records it in active_boot_params and settles the paging depth. new_top_page is the
// last page of the page-table area at the move target. Returns.
void choose_paging_depth(zero_page *block, uint64_t new_top_page);

// Called by head_relocated after load_runtime_idt: the identity map of the rest of the
// road, loaded into CR3. Returns, or halts when it runs out of table pages.
void setup_identity_page_tables(zero_page *block);

// Called once by head_relocated: the boot-loader road from the block to the kernel.
// Returns the kernel's entry address (head_relocated jumps there with the block in RSI);
// halts on every failure.
uint64_t decompressor_main(zero_page *block, uint64_t output);

}  // extern "C"

#endif
