// The image's side of the main path: its own payload, sizes and heap, and the other
// subsystems' steps, as decompressor_main hands them to run_main_path.

#include "guest/tdx.h"
#include "guest/unaccepted_memory.h"
#include "paging/identity_map.h"
#include "paging/interrupts.h"
#include "paging/paging_depth.h"
#include "placement/acpi.h"
#include "placement/randomize.h"
#include "runtime/heap.h"
#include "unpack/head.h"
#include "unpack/main_path.h"
#include "unpack/unpacker.h"

// Filled in code, so every address is the running copy's.
void main_path_image_facts(main_path_image *image)
{
    image->payload_address = (uint64_t)payload_data;
    image->payload_compressed_size = payload_compressed_size;
    image->payload_output_size = payload_output_size;
    image->kernel_mem_size = kernel_mem_size;
    image->heap_area_address = (uint64_t)boot_heap_area;
    image->code_address = (uint64_t)_text;
    image->in_place_margin = payload_in_place_margin;
}

void main_path_image_steps(main_path_steps *steps)
{
    steps->identity_map_range = identity_map_range;
    steps->switch_port_io = tdx_detect_switch_port_io;
    steps->find_acpi_rsdp = find_acpi_rsdp;
    steps->pick_load_address = pick_random_load_address;
    steps->find_unaccepted_memory_table = find_unaccepted_memory_table;
    steps->accept_pending_memory = accept_pending_memory;
    steps->unpack_kernel_image = unpack_kernel_image;
    steps->drop_exception_handlers = drop_exception_handlers;
    steps->ignored_nmi_count = &ignored_nmi_count;
}
