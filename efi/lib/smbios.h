#pragma once
// SMBIOS records through the firmware's SMBIOS protocol, and the strings they carry.

#include "efi/lib/efi_types.h"

#define SMBIOS_HANDLE_PI_RESERVED 0xfffe
#define SMBIOS_TYPE_SYSTEM_INFORMATION 1
#define SMBIOS_SYSTEM_PRODUCT_NAME 5  // offset of the product-name string number

// The first record of record_type, or null.
const uint8_t *find_smbios_record(uint8_t record_type);

// The string whose 1-based number is in the byte at string_number_field of record (inside
// its formatted area), or null when the number is 0 or the set of strings ends first.
const char *smbios_record_string(const uint8_t *record, const uint8_t *string_number_field);
