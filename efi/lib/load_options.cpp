#include "efi/lib/load_options.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/tpm.h"
#include "runtime/cmdline.h"

uint8_t warned_load_option_record;
uint8_t warned_optional_data;

#define LOAD_OPTION_ALLOWED_ATTRIBUTES 0x00001f09u  // active, hidden, category
#define DEVICE_PATH_END_TYPE 0x7f
#define DEVICE_PATH_END_ENTIRE 0xff

void unwrap_load_option(const void **options, uint32_t *size)
{
    const uint8_t *bytes = (const uint8_t *)*options;
    uint32_t total = *size;
    if (!bytes || total < 6)
        return;
    uint32_t attributes = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (uint32_t)bytes[3] << 24;
    if (attributes & ~LOAD_OPTION_ALLOWED_ATTRIBUTES)
        return;
    uint32_t path_length = bytes[4] | bytes[5] << 8;

    // Description: UTF-16 up to and including its 0 unit.
    uint32_t offset = 6;
    for (;;) {
        if (offset + 2 > total)
            return;
        uint16_t unit = (uint16_t)(bytes[offset] | bytes[offset + 1] << 8);
        offset += 2;
        if (unit == 0)
            break;
    }
    uint32_t path_start = offset;

    // Device-path nodes up to the end of the entire path.
    for (;;) {
        if (total - offset < 4)
            return;
        uint8_t type = bytes[offset];
        uint8_t subtype = bytes[offset + 1];
        uint32_t length = bytes[offset + 2] | bytes[offset + 3] << 8;
        if (length < 4 || length > total - offset)
            return;
        offset += length;
        if ((type & 0x7f) == DEVICE_PATH_END_TYPE && subtype == DEVICE_PATH_END_ENTIRE)
            break;
    }
    if (offset - path_start != path_length)
        return;

    if (!warned_load_option_record) {
        warned_load_option_record = 1;
        stub_log(STUB_LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!warned_optional_data) {
        warned_optional_data = 1;
        stub_log(STUB_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *size = total - offset;
    *options = *size ? bytes + offset : nullptr;
}

// The UTF-8 length of the text, cut as the kernel's limit demands.
static int32_t cmdline_length(const uint16_t *units, uint32_t count)
{
    int32_t length = 0;
    int32_t cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t unit = load_text_unit(units + i);
        if (unit == 0 || unit == '\n')
            break;
        if (unit < 0x80) {
            if (unit == '"')
                quoted = !quoted;
            else if (!quoted && (char_class_table[unit] & CHAR_CLASS_BLANK))
                cut = length;
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (unit >= 0xd800 && unit <= 0xdbff) {
            if (i + 1 == count)
                break;
            uint16_t next = load_text_unit(units + i + 1);
            if (next >= 0xdc00 && next <= 0xdfff) {
                length += 4;
                i++;
            } else {
                length += 3;
            }
        } else {
            length += 3;
        }
        if (length > LOAD_OPTIONS_CMDLINE_MAX) {
            stub_log(STUB_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
            return cut;
        }
    }
    return length;
}

char *load_options_to_cmdline(const void *loaded_image, int32_t *out_size)
{
    uint64_t image = (uint64_t)(uintptr_t)loaded_image;
    const void *options;
    uint32_t size;
    if (firmware_is_64bit) {
        const efi_loaded_image_protocol *native = (const efi_loaded_image_protocol *)loaded_image;
        options = native->load_options;
        size = native->load_options_size;
    } else {
        const efi_loaded_image_protocol32 *compat = (const efi_loaded_image_protocol32 *)(uintptr_t)image;
        options = (const void *)(uintptr_t)compat->load_options;
        size = compat->load_options_size;
    }
    if (size != 0 && options)
        measure_tagged_event(options, size, TAGGED_EVENT_LOAD_OPTIONS);
    unwrap_load_option(&options, &size);

    int32_t length = options ? cmdline_length((const uint16_t *)options, size / 2) : 0;

    void *buffer = nullptr;
    if (EFI_BOOT_CALL(allocate_pool, EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS)
        return nullptr;
    char *cmdline = (char *)buffer;
    if (options) {
        boot::snprintf(cmdline, (size_t)length + 1, "%.*ls", length, (const char16 *)options);
    } else {
        cmdline[0] = 0;
    }
    *out_size = length + 1;
    return cmdline;
}
