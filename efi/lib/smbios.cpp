#include "efi/lib/smbios.h"

#include "efi/lib/firmware_call.h"
#include "runtime/string_routines.h"

const uint8_t *find_smbios_record(uint8_t record_type)
{
    efi_guid guid = EFI_SMBIOS_PROTOCOL_GUID;
    uint64_t smbios = 0;
    if (EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &smbios) != EFI_SUCCESS)
        return nullptr;
    uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
    uint8_t type = record_type;
    uint64_t record = 0;
    if (EFI_CALL(efi_smbios_protocol, get_next, smbios, smbios, &handle, &type, &record, nullptr) != EFI_SUCCESS)
        return nullptr;
    return (const uint8_t *)(uintptr_t)record;
}

const char *smbios_record_string(const uint8_t *record, const uint8_t *string_number_field)
{
    if (!record)
        return nullptr;
    uint8_t number = *string_number_field;
    if (number == 0)
        return nullptr;
    // record[1] is the length of the formatted area, so the strings start there. Number 3 skips
    // two strings; an empty string marks the end of the list.
    const char *text = (const char *)record + record[1];
    for (uint8_t i = 1; i < number; i++) {
        if (*text == 0)
            return nullptr;
        text += boot::strlen(text) + 1;
    }
    return *text ? text : nullptr;
}
