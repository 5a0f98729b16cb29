#pragma once
// The UEFI road's main flow: from a boot parameter block to the kernel, with boot services
// available until the end. Every UEFI entry ends in efi_stub_entry; success ends in the
// kernel, failure in exit_to_firmware with the step's messages.

#include "efi/lib/efi_types.h"
#include "runtime/boot_params.h"
#include "unpack/unpacker.h"

#define EFI_KERNEL_MIN_ADDRESS 0x1000000ull
#define EFI_AMI_REVISION_LIMIT 0x20000u

// The first of "mem=", "memmap=", "hugepages=" found at a word start, or null.
extern const char *physical_random_veto;

// What the flow knows of the image it runs in.
struct efi_stub_image {
    uint32_t payload_output_size;
    uint32_t kernel_mem_size;
    uint32_t kernel_code_span;  // the kernel text at the start of the buffer
};

// The steps of other subsystems the flow calls; the image fills the table at run time.
struct efi_stub_steps {
    int64_t (*unpack_kernel_image)(uint64_t output, uint64_t virtual_base, unpack_error_routine error_routine);
    uint64_t (*boot_entropy_u64)(const char *purpose);
    void (*enter_kernel)(uint64_t entry, zero_page *block);  // does not return in the image
};

extern "C" {
// Entered from pe_image_entry and handover_stub_entry. Never returns.
[[noreturn]] void efi_stub_entry(efi_handle image_handle, void *system_table, zero_page *block);
}

// The flow over the given image facts and steps.
[[noreturn]] void run_efi_stub(efi_handle image_handle, void *system_table, zero_page *block,
                               const efi_stub_image *image, const efi_stub_steps *steps);

// The virtual base the high half of the seed picks, 2 MiB aligned, in the kernel map.
uint64_t efi_virtual_base(uint64_t seed, uint64_t kernel_mem_size);

// The failure path after a step has printed its own message: "efi_stub_entry() failed!",
// then exit_to_firmware with the step's status.
[[noreturn]] void efi_stub_fail(efi_handle image_handle, efi_status status);
