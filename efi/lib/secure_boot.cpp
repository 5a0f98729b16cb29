#include "efi/lib/secure_boot.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"

efi_status get_variable(const char16 *name, const efi_guid *vendor, uint32_t *attributes, uint64_t *data_size,
                        void *data)
{
    return EFI_RUNTIME_CALL(get_variable, name, vendor, attributes, data_size, data);
}

// One byte of a variable; the byte stays 0 when the read fails.
static efi_status read_byte(const char16 *name, const efi_guid *vendor, uint32_t *attributes, uint8_t *value)
{
    uint64_t size = 1;
    *value = 0;
    // A variable longer than one byte makes the firmware answer EFI_BUFFER_TOO_SMALL, which counts
    // as a failed read here.
    efi_status status = get_variable(name, vendor, attributes, &size, value);
    if (status != EFI_SUCCESS)
        *value = 0;
    return status;
}

uint8_t query_secure_boot_mode()
{
    efi_guid global = EFI_GLOBAL_VARIABLE_GUID;
    uint8_t secure_boot;
    efi_status status = read_byte(L"SecureBoot", &global, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNDETERMINED;
    }
    uint8_t setup_mode;
    read_byte(L"SetupMode", &global, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return SECURE_BOOT_DISABLED;

    // A shim that turned its own validation off says so in a volatile variable.
    efi_guid shim = SHIM_LOCK_GUID;
    uint32_t attributes = 0;
    uint8_t shim_state;
    if (read_byte(L"MokSBStateRT", &shim, &attributes, &shim_state) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && shim_state == 1)
        return SECURE_BOOT_DISABLED;
    stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

void request_memory_overwrite()
{
    efi_guid guid = MEMORY_ONLY_RESET_CONTROL_GUID;
    static const char16 name[] = L"MemoryOverwriteRequestControl";
    uint64_t size = 0;
    if (get_variable(name, &guid, nullptr, &size, nullptr) == EFI_NOT_FOUND)
        return;
    uint8_t value = 1;
    EFI_RUNTIME_CALL(set_variable, name, &guid, MEMORY_OVERWRITE_ATTRIBUTES, 1, &value);
}
