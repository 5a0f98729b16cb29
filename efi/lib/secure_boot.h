#pragma once
// Firmware variables the UEFI road reads or sets for the kernel: the Secure Boot state
// (with shim's override) and the memory-overwrite request.

#include "efi/lib/efi_types.h"

#define SECURE_BOOT_UNDETERMINED 1
#define SECURE_BOOT_DISABLED 2
#define SECURE_BOOT_ENABLED 3
#define EFI_VARIABLE_NON_VOLATILE 0x1u
#define MEMORY_OVERWRITE_ATTRIBUTES 7u  // non-volatile, boot-service and runtime access

// GetVariable through the one call path; data_size in, bytes returned out.
efi_status get_variable(const char16 *name, const efi_guid *vendor, uint32_t *attributes, uint64_t *data_size,
                        void *data);

// The block's secure_boot value: 1 undetermined (with a message), 2 disabled, 3 enabled.
uint8_t query_secure_boot_mode();

// Asks the firmware to clear memory on the next reset, when it has the variable for it.
void request_memory_overwrite();
