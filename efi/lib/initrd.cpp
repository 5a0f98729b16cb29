#include "efi/lib/initrd.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/load_options.h"
#include "efi/lib/memory.h"
#include "efi/lib/stub_options.h"
#include "efi/lib/tpm.h"
#include "runtime/string_routines.h"

// A vendor media node of 0x14 bytes, 4 of header and 16 of GUID, followed by the 4-byte end node
// that closes the path.
static const initrd_media_device_path_layout initrd_media_device_path = {
    4, 3, 0x14, INITRD_MEDIA_GUID, 0x7f, 0xff, 4,
};

// Looked up on first use, then kept.
uint64_t device_path_from_text;

#define DEVICE_PATH_MEDIA 4
#define DEVICE_PATH_MEDIA_FILE_PATH 4

static efi_status load_initrd_from_load_file2(uint64_t hard_limit, uint64_t *base, uint64_t *size)
{
    efi_guid guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
    uint64_t path = (uint64_t)(uintptr_t)&initrd_media_device_path;
    uint64_t handle = 0;
    efi_status status = EFI_BOOT_CALL(locate_device_path, &guid, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    uint64_t load_file = 0;
    status = EFI_BOOT_CALL(handle_protocol, handle, &guid, &load_file);
    if (status != EFI_SUCCESS)
        return status;

    uint64_t wanted = 0;
    status = EFI_CALL(efi_load_file2_protocol, load_file, load_file, load_file, path, false, &wanted, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;  // not EFI_NOT_FOUND: no fallback to the named files
    uint64_t pages = 0;
    if (wanted) {
        status = alloc_pages_below(wanted, &pages, hard_limit);
        // A loader's initrd that finds no room is lost, not absent: no fallback either.
        if (status == EFI_NOT_FOUND)
            status = EFI_OUT_OF_RESOURCES;
        if (status != EFI_SUCCESS)
            return status;
        uint64_t delivered = wanted;
        status = EFI_CALL(efi_load_file2_protocol, load_file, load_file, load_file, path, false, &delivered, pages);
        // More than the room it was given would have overrun the pages.
        if (status != EFI_SUCCESS || delivered > wanted) {
            free_pages_sized(wanted, pages);
            return EFI_LOAD_ERROR;
        }
        wanted = delivered;
    }
    stub_log(STUB_LOG_INFO "Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\n");
    if (wanted && measure_tagged_event((const void *)(uintptr_t)pages, wanted, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
        stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
    *base = pages;
    *size = wanted;
    return EFI_SUCCESS;
}

efi_status load_initrd_any(const void *loaded_image, uint64_t soft_limit, uint64_t hard_limit, initrd_table **out_table)
{
    if (opt_noinitrd)
        return EFI_SUCCESS;
    uint64_t base = 0;
    uint64_t size = 0;
    efi_status status = load_initrd_from_load_file2(hard_limit, &base, &size);
    if (status != EFI_SUCCESS) {
        if (status != EFI_NOT_FOUND)
            goto failed;
        if (!loaded_image)
            return EFI_SUCCESS;
        static const char16 option[] = L"initrd=";
        status = load_named_files(loaded_image, option, sizeof option - sizeof(char16), soft_limit, hard_limit, &base,
                                  &size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            goto failed;
        stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
    }
    {
        void *block = nullptr;
        status = EFI_BOOT_CALL(allocate_pool, EfiLoaderData, sizeof(initrd_table), &block);
        if (status != EFI_SUCCESS) {
            free_pages_sized(size, base);
            goto failed;
        }
        initrd_table *table = (initrd_table *)block;
        table->base = base;
        table->size = size;
        efi_guid guid = INITRD_MEDIA_GUID;
        status = EFI_BOOT_CALL(install_configuration_table, &guid, table);
        if (status != EFI_SUCCESS) {
            EFI_BOOT_CALL(free_pool, table);
            free_pages_sized(size, base);
            goto failed;
        }
        if (out_table)
            *out_table = table;
        return EFI_SUCCESS;
    }
failed:
    stub_log(STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

// ---- Files named on the command line ----

struct named_files {
    // Bytes of the files finished so far, which is also the offset where the next file starts.
    uint64_t total;
    // Stays 0 until the first file that is not empty.
    uint64_t block;
    uint64_t block_size;  // the bytes the block was allocated for
    uint64_t root;        // the open volume, 0 when none
    uint64_t file;        // the open file, 0 when none
};

static void close_handle(uint64_t *handle)
{
    if (*handle)
        EFI_CALL(efi_file_protocol, close, *handle, *handle);
    *handle = 0;
}

static efi_status open_volume(uint64_t file_system, uint64_t *root)
{
    *root = 0;
    efi_status status = EFI_CALL(efi_simple_file_system_protocol, open_volume, file_system, file_system, root);
    if (status != EFI_SUCCESS) {
        *root = 0;
        stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
    }
    return status;
}

// The volume the name's device path names, its path name replacing the name; else
// EFI_UNSUPPORTED or EFI_NOT_FOUND for "use the image's own volume".
static efi_status open_named_volume(char16 *name, uint64_t *root)
{
    if (!device_path_from_text) {
        efi_guid guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
        uint64_t interface = 0;
        if (EFI_BOOT_CALL(locate_protocol, &guid, nullptr, &interface) != EFI_SUCCESS)
            return EFI_UNSUPPORTED;
        device_path_from_text = interface;
    }
    uint64_t path = (uint64_t)(uintptr_t)EFI_CALL(efi_device_path_from_text_protocol, convert_text_to_device_path,
                                                  device_path_from_text, name);
    if (!path)
        return EFI_NOT_FOUND;
    efi_guid fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    uint64_t handle = 0;
    if (EFI_BOOT_CALL(locate_device_path, &fs_guid, &path, &handle) != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    uint64_t file_system = 0;
    if (EFI_BOOT_CALL(handle_protocol, handle, &fs_guid, &file_system) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    const uint8_t *node = (const uint8_t *)(uintptr_t)path;
    if (node[0] != DEVICE_PATH_MEDIA || node[1] != DEVICE_PATH_MEDIA_FILE_PATH) {
        stub_log(STUB_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node[0], node[1]);
        return EFI_LOAD_ERROR;
    }
    uint32_t bytes = (uint32_t)(node[2] | node[3] << 8);
    bytes = bytes < 4 ? 0 : bytes - 4;
    if (bytes > NAMED_FILE_PATH_BYTES)
        bytes = NAMED_FILE_PATH_BYTES;
    // At most 255 units and always terminated, whatever the node holds.
    uint32_t units = bytes / 2;
    if (units > NAMED_FILE_NAME_UNITS - 1)
        units = NAMED_FILE_NAME_UNITS - 1;
    boot::memcpy(name, node + 4, units * sizeof(char16));
    name[units] = 0;
    return open_volume(file_system, root);
}

static efi_status open_own_volume(const void *loaded_image, uint64_t *root)
{
    uint64_t device = firmware_is_64bit
                          ? (uint64_t)(uintptr_t)((const efi_loaded_image_protocol *)loaded_image)->device_handle
                          : ((const efi_loaded_image_protocol32 *)loaded_image)->device_handle;
    efi_guid guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    uint64_t file_system = 0;
    efi_status status = EFI_BOOT_CALL(handle_protocol, device, &guid, &file_system);
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(file_system, root);
}

static efi_status allocate_files_block(uint64_t size, uint64_t soft_limit, uint64_t hard_limit, uint64_t *block)
{
    efi_status status;
    // A soft limit at or above the hard one adds nothing, so the hard limit then applies alone.
    if (soft_limit < hard_limit) {
        status = alloc_pages_below(size, block, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = alloc_pages_below(size, block, hard_limit);
    } else {
        status = alloc_pages_below(size, block, hard_limit);
    }
    return status;
}

// Opens, sizes and reads one file onto the end of the block.
static efi_status load_one_file(named_files *files, const void *loaded_image, char16 *name, uint64_t soft_limit,
                                uint64_t hard_limit)
{
    efi_status status = open_named_volume(name, &files->root);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND)
        status = open_own_volume(loaded_image, &files->root);
    if (status != EFI_SUCCESS)
        return status;

    for (char16 *c = name; *c; c++)
        if (*c == '/')
            *c = '\\';
    status = EFI_CALL(efi_file_protocol, open, files->root, files->root, &files->file, name,
                      efi_u64{EFI_FILE_MODE_READ}, efi_u64{0});
    if (status != EFI_SUCCESS) {
        files->file = 0;
        stub_log(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
        return status;
    }

    alignas(8) uint8_t info[NAMED_FILE_INFO_BYTES];
    uint64_t info_size = sizeof info;
    efi_guid info_guid = EFI_FILE_INFO_ID;
    status = EFI_CALL(efi_file_protocol, get_info, files->file, files->file, &info_guid, &info_size, info);
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    uint64_t file_size = ((const efi_file_info *)info)->file_size;

    // A size that would wrap the total is as unusable as one no memory can hold.
    if (file_size > ~0ull - files->total - EFI_PAGE_SIZE) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return EFI_OUT_OF_RESOURCES;
    }
    uint64_t new_total = files->total + file_size;
    if (align_up(new_total, EFI_PAGE_SIZE) > align_up(files->total, EFI_PAGE_SIZE)) {
        uint64_t block;
        status = allocate_files_block(new_total, soft_limit, hard_limit, &block);
        if (status != EFI_SUCCESS) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
            return status;
        }
        if (files->block) {
            boot::memcpy((void *)(uintptr_t)block, (const void *)(uintptr_t)files->block, files->total);
            free_pages_sized(files->block_size, files->block);
        }
        files->block = block;
        files->block_size = new_total;
    }

    uint64_t chunk = opt_nochunk ? ~0ull : NAMED_FILE_CHUNK;
    uint64_t position = files->block + files->total;
    uint64_t remaining = file_size;
    while (remaining) {
        uint64_t request = remaining < chunk ? remaining : chunk;
        uint64_t delivered = request;
        status = EFI_CALL(efi_file_protocol, read, files->file, files->file, &delivered, position);
        // A read that delivers nothing, or more than asked, would spin or overrun.
        if (status == EFI_SUCCESS && (delivered == 0 || delivered > request))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        position += delivered;
        remaining -= delivered;
    }
    close_handle(&files->file);
    close_handle(&files->root);
    files->total = new_total;
    return EFI_SUCCESS;
}

efi_status load_named_files(const void *loaded_image, const char16 *option_name, uint32_t option_name_bytes,
                            uint64_t soft_limit, uint64_t hard_limit, uint64_t *out_address, uint64_t *out_size)
{
    if (!out_address || !out_size)
        return EFI_INVALID_PARAMETER;
    const void *options;
    uint32_t options_size;
    if (firmware_is_64bit) {
        const efi_loaded_image_protocol *native = (const efi_loaded_image_protocol *)loaded_image;
        options = native->load_options;
        options_size = native->load_options_size;
    } else {
        const efi_loaded_image_protocol32 *compat = (const efi_loaded_image_protocol32 *)loaded_image;
        options = (const void *)(uintptr_t)compat->load_options;
        options_size = compat->load_options_size;
    }
    unwrap_load_option(&options, &options_size);
    // The text of a load-option record may start at an odd address: units are loaded where
    // they lie.
    const char16 *units = (const char16 *)options;
    uint32_t count = options ? options_size / 2 : 0;
    uint32_t name_units = option_name_bytes / 2;

    named_files files = {0, 0, 0, 0, 0};
    uint32_t cursor = 0;
    for (;;) {
        // The option name anywhere, with at least one unit after it.
        uint32_t found = count;
        for (uint32_t at = cursor; at + name_units < count; at++)
            if (boot::memcmp(units + at, option_name, option_name_bytes) == 0) {
                found = at;
                break;
            }
        if (found == count)
            break;
        cursor = found + name_units;
        while (cursor < count && (load_text_unit(units + cursor) == '/' || load_text_unit(units + cursor) == '\\'))
            cursor++;
        char16 name[NAMED_FILE_NAME_UNITS];
        uint32_t length = 0;
        while (cursor < count && length < NAMED_FILE_NAME_UNITS - 1) {
            char16 unit = load_text_unit(units + cursor);
            if (unit == 0 || unit == '\n' || unit == ' ') {
                cursor++;
                break;
            }
            name[length++] = unit;
            cursor++;
        }
        name[length] = 0;

        efi_status status = load_one_file(&files, loaded_image, name, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            close_handle(&files.file);
            close_handle(&files.root);
            if (files.block)
                free_pages_sized(files.block_size, files.block);
            return status;
        }
    }
    *out_address = files.block;
    *out_size = files.total;
    return files.total ? EFI_SUCCESS : EFI_NOT_READY;
}
