#pragma once
// The 16-byte GUID of firmware tables, in its published field layout (the first three
// fields little-endian).

#include "arch/compiler.h"

struct efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
CHECK_SIZE(efi_guid, 16);
CHECK_OFFSET(efi_guid, data2, 4);
CHECK_OFFSET(efi_guid, data3, 6);
CHECK_OFFSET(efi_guid, data4, 8);
