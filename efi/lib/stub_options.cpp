#include "efi/lib/stub_options.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/graphics.h"
#include "runtime/cmdline.h"
#include "runtime/string_routines.h"

uint8_t opt_nokaslr;
uint8_t opt_noinitrd;
uint8_t opt_no5lvl;
int32_t opt_mem_encrypt;
uint8_t opt_nochunk;
uint8_t opt_nosoftreserve;
uint8_t opt_disable_early_pci_dma;

bool soft_reserve_honoured()
{
    return !opt_nosoftreserve;
}

static void apply_option(const char *name, const char *value)
{
    if (boot::strcmp(name, "nokaslr") == 0) {
        opt_nokaslr = 1;
    } else if (boot::strcmp(name, "quiet") == 0) {
        stub_log_threshold = 4;
    } else if (boot::strcmp(name, "noinitrd") == 0) {
        opt_noinitrd = 1;
    } else if (boot::strcmp(name, "no5lvl") == 0) {
        opt_no5lvl = 1;
    } else if (boot::strcmp(name, "mem_encrypt") == 0) {
        if (!value)
            return;
        // With both words in the list "on" wins; with neither, an earlier setting stays.
        if (option_list_contains(value, "on"))
            opt_mem_encrypt = 1;
        else if (option_list_contains(value, "off"))
            opt_mem_encrypt = -1;
    } else if (boot::strcmp(name, "efi") == 0) {
        if (!value)
            return;
        // These two are assigned outright, so a later efi= option that omits them puts them back
        // to 0. The settings below change only when named.
        opt_nochunk = option_list_contains(value, "nochunk");
        opt_nosoftreserve = option_list_contains(value, "nosoftreserve");
        if (option_list_contains(value, "disable_early_pci_dma"))
            opt_disable_early_pci_dma = 1;
        // Tested second, so the no_ form wins when one list holds both.
        if (option_list_contains(value, "no_disable_early_pci_dma"))
            opt_disable_early_pci_dma = 0;
        if (option_list_contains(value, "debug"))
            stub_log_threshold = 10;
    } else if (boot::strcmp(name, "video") == 0) {
        if (value && boot::strncmp(value, "efifb:", 6) == 0)
            parse_efifb_options(value + 6);
    }
}

efi_status parse_stub_options(const char *cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    size_t length = boot::strnlen(cmdline, STUB_OPTIONS_MAX_LENGTH);
    void *copy = nullptr;
    efi_status status = EFI_BOOT_CALL(allocate_pool, EfiLoaderData, length + 1, &copy);
    if (status != EFI_SUCCESS)
        return status;
    char *text = (char *)copy;
    boot::memcpy(text, cmdline, length);
    text[length] = 0;

    char *cursor = skip_blank_chars(text);
    while (*cursor) {
        char *name;
        char *value;
        cursor = split_next_param(cursor, &name, &value);
        if (!value && boot::strcmp(name, "--") == 0)
            break;
        apply_option(name, value);
    }
    EFI_BOOT_CALL(free_pool, copy);
    return EFI_SUCCESS;
}
