/*
 * Gathers the real step functions and the image's size figures in two structs on its own stack and
 * passes their addresses to run_efi_stub, so those addresses hold only while this call is active.
 */
#include "efi/boot/main_flow.h"
#include "placement/entropy.h"

extern "C" void efi_enter_kernel(uint64_t entry, zero_page *block);

void efi_stub_entry(efi_handle image_handle, void *system_table, zero_page *block)
{
    // Filled at run time: a static table of addresses would need relocations.
    efi_stub_steps steps;
    steps.unpack_kernel_image = unpack_kernel_image;
    steps.boot_entropy_u64 = boot_entropy_u64;
    steps.enter_kernel = efi_enter_kernel;
    efi_stub_image image;
    image.payload_output_size = payload_output_size;
    image.kernel_mem_size = kernel_mem_size;
    image.kernel_code_span = kernel_code_span;
    run_efi_stub(image_handle, system_table, block, &image, &steps);
}
