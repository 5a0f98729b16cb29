#pragma once
// The boot-loader road's main path: everything between the head and the jump into the
// kernel. decompressor_main hands the image's own facts and the other subsystems' steps to
// run_main_path, so the path itself can run over a test's values and fakes.

#include "runtime/boot_params.h"

#define MAIN_PATH_ADDRESS_BITS 46  // the running copy must lie below 2^46

extern "C" {

// Called once by head_relocated: the boot-loader road from the block to the kernel.
// Returns the kernel's entry address (head_relocated jumps there with the block in RSI);
// halts on every failure.
uint64_t decompressor_main(zero_page *block, uint64_t output);
}

// The image's own facts, as the running copy sees them.
struct main_path_image {
    uint64_t payload_address;          // the zstd frame in the running copy
    uint32_t payload_compressed_size;  // the frame and its size trailer
    uint32_t payload_output_size;      // the unpacked data
    uint32_t kernel_mem_size;          // the kernel's run-time size
    uint64_t heap_area_address;        // boot_heap_area in the running copy
    uint64_t code_address;             // _text in the running copy: the lowest byte still in use
                                       // while the kernel is unpacked
    uint32_t in_place_margin;          // how far the frame must end above the unpacked data
};

// The steps of other subsystems, in the order the path calls them. The image fills the
// table at run time: a static table of addresses would need relocations.
struct main_path_steps {
    void (*identity_map_range)(uint64_t start, uint64_t end);
    void (*switch_port_io)();
    uint64_t (*find_acpi_rsdp)();
    void (*pick_load_address)(uint64_t input, uint64_t input_size, uint64_t *output, uint64_t output_span,
                              uint64_t *virtual_base);
    bool (*find_unaccepted_memory_table)();
    void (*accept_pending_memory)(uint64_t start, uint64_t size);
    int64_t (*unpack_kernel_image)(uint64_t output, uint64_t virtual_base, void (*error_routine)(const char *));
    void (*drop_exception_handlers)();
    const int32_t *ignored_nmi_count;
};

// The image's own facts and steps (main_path_image.cpp), as decompressor_main hands them to
// run_main_path; a test build of the image starts from the same two.
void main_path_image_facts(main_path_image *image);
void main_path_image_steps(main_path_steps *steps);

// The message of the first placement check that fails, or null when all pass.
const char *main_path_placement_error(uint64_t output, uint64_t virtual_base, uint64_t heap_area_address,
                                      uint64_t output_span);

// With the kernel unpacked where the entry put the output (below the running copy, over
// the payload): the message when the block's init_size left the running copy too close to
// the output for that, or null. The relations mkimage chose init_size by: the code above
// the unpacked kernel, the frame's end zstd's margin above the unpacked data's end, and
// init_size at least the kernel's run-time size rounded up to 2 MiB.
const char *main_path_in_place_error(uint64_t output, uint32_t init_size, const main_path_image *image);

// With the kernel unpacked where the entry put the output: the message naming what the
// loader left in [output, output + init_size) that unpacking would overwrite (the initrd,
// the command line, the block itself), or null.
const char *main_path_overwrite_error(const zero_page *block, uint64_t output);

// The path over the given image facts and steps: records the block, settles the
// memory-encryption request, sets up the console, the heap and the placement, unpacks the
// kernel. Returns the kernel's entry address; every failure halts through fatal_error.
uint64_t run_main_path(zero_page *block, uint64_t output, const main_path_image *image, const main_path_steps *steps);
