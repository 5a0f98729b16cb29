#pragma once
// ACPI lookups of the boot-loader road.

#include <stdint.h>

// The physical address of the ACPI root pointer, 0 when none is known. Reads the block
// through active_boot_params. May halt when the block claims UEFI firmware it cannot use.
uint64_t find_acpi_rsdp();
