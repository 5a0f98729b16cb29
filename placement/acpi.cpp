#include "placement/acpi.h"

#include "runtime/boot_params.h"

// A root pointer the loader put into the block is taken as given; nothing is searched.
uint64_t find_acpi_rsdp()
{
    return active_boot_params->acpi_rsdp_addr;
}
