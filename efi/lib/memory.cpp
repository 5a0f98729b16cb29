#include "efi/lib/memory.h"

#include "efi/lib/console.h"
#include "efi/lib/firmware_call.h"
#include "efi/lib/stub_options.h"
#include "runtime/string_routines.h"

uint64_t dxe_services_table;
uint64_t memory_attribute_interface;

static efi_status allocate_pool(uint32_t type, uint64_t size, void **out)
{
    *out = nullptr;
    return EFI_BOOT_CALL(allocate_pool, type, size, out);
}

static void free_pool(void *buffer)
{
    EFI_BOOT_CALL(free_pool, buffer);
}

static efi_status install_table(const efi_guid *guid, void *table)
{
    return EFI_BOOT_CALL(install_configuration_table, guid, table);
}

// GetMemoryMap into the record's own room.
static efi_status read_memory_map(memory_map_record *record)
{
    record->memory_map_size = record->buffer_size;
    return EFI_BOOT_CALL(get_memory_map, &record->memory_map_size, (efi_memory_descriptor *)record->descriptors,
                         &record->memory_map_key, &record->descriptor_size, &record->descriptor_version);
}

efi_status get_memory_map_alloc(memory_map_record **out_record, bool install)
{
    uint64_t needed = 0;
    uint64_t key = 0;
    uint64_t descriptor_size = 0;
    uint32_t version = 0;
    efi_status status = EFI_BOOT_CALL(get_memory_map, &needed, nullptr, &key, &descriptor_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    uint64_t buffer_size = needed + MEMORY_MAP_SPARE_DESCRIPTORS * descriptor_size;
    void *block;
    status =
        allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData, sizeof(memory_map_record) + buffer_size, &block);
    if (status != EFI_SUCCESS)
        return status;
    memory_map_record *record = (memory_map_record *)block;

    efi_guid guid = BOOT_MEMORY_MAP_TABLE_GUID;
    if (install) {
        status = install_table(&guid, record);
        if (status != EFI_SUCCESS) {
            free_pool(record);
            return status;
        }
    }
    record->buffer_size = buffer_size;
    status = read_memory_map(record);
    if (status != EFI_SUCCESS) {
        // The table must never point to freed memory.
        if (install)
            install_table(&guid, nullptr);
        free_pool(record);
        return status;
    }
    *out_record = record;
    return EFI_SUCCESS;
}

efi_status exit_boot_services_with_map(efi_handle image_handle, void *context, exit_boot_callback callback)
{
    if (opt_disable_early_pci_dma)
        disable_pci_bus_mastering();

    memory_map_record *map;
    efi_status status = get_memory_map_alloc(&map, true);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    status = EFI_BOOT_CALL(exit_boot_services, image_handle, map->memory_map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed after it was read. Boot services may already be half gone: only
    // GetMemoryMap and ExitBootServices may be called now, so nothing is allocated.
    status = read_memory_map(map);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    return EFI_BOOT_CALL(exit_boot_services, image_handle, map->memory_map_key);
}

void *find_config_table(efi_guid guid)
{
    uint64_t table = firmware_system_table;
    uint64_t array;
    uint32_t count;
    uint32_t stride;
    if (firmware_is_64bit) {
        const efi_system_table *native = (const efi_system_table *)(uintptr_t)table;
        array = (uint64_t)(uintptr_t)native->configuration_table;
        count = (uint32_t)native->number_of_table_entries;
        stride = sizeof(efi_configuration_table);
    } else {
        const efi_system_table32 *compat = (const efi_system_table32 *)(uintptr_t)table;
        array = compat->configuration_table;
        count = compat->number_of_table_entries;
        // A 16-byte GUID and a 4-byte pointer, packed; the native entry has an 8-byte pointer. The
        // pointer is at offset 16 in both.
        stride = 20;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = array + (uint64_t)i * stride;
        if (boot::memcmp((const void *)(uintptr_t)entry, &guid, sizeof guid) == 0)
            return (void *)(uintptr_t)efi_read_pointer(entry + 16, entry + 16);
    }
    return nullptr;
}

efi_status alloc_pages_below(uint64_t size, uint64_t *out_address, uint64_t max_address)
{
    uint64_t limit = max_address;
    if (!firmware_is_64bit && limit > 0xffffffffull)
        limit = 0xffffffffull;
    if (limit != ~0ull)
        limit = ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    // A size from outside (a file's, a loader's) whose page count would wrap asks for nothing.
    if (size > ~0ull - (EFI_PAGE_SIZE - 1))
        return EFI_OUT_OF_RESOURCES;
    uint64_t address = limit;
    uint64_t pages = (size + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT;
    efi_status status = EFI_BOOT_CALL(allocate_pages, AllocateMaxAddress, EfiLoaderData, pages, &address);
    if (status == EFI_SUCCESS)
        *out_address = address;
    return status;
}

void free_pages_sized(uint64_t size, uint64_t address)
{
    if (size == 0)
        return;
    EFI_BOOT_CALL(free_pages, efi_u64{address}, (size + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT);
}

#define PCI_CLASS_OFFSET 0x0a
#define PCI_COMMAND_OFFSET 0x04
#define PCI_COMMAND_BUS_MASTER 0x4
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_BRIDGE_PCI 0x0604

static uint64_t pci_io_of(uint64_t handle)
{
    efi_guid guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint64_t interface = 0;
    efi_status status = EFI_BOOT_CALL(handle_protocol, handle, &guid, &interface);
    return status == EFI_SUCCESS ? interface : 0;
}

static efi_status pci_config_read(uint64_t pci_io, uint32_t offset, uint16_t *value)
{
    return EFI_CALL(efi_pci_io_protocol, pci_read, pci_io, pci_io, EfiPciIoWidthUint16, offset, 1, value);
}

static efi_status pci_config_write(uint64_t pci_io, uint32_t offset, uint16_t *value)
{
    return EFI_CALL(efi_pci_io_protocol, pci_write, pci_io, pci_io, EfiPciIoWidthUint16, offset, 1, value);
}

void disable_pci_bus_mastering()
{
    efi_guid guid = EFI_PCI_IO_PROTOCOL_GUID;
    uint64_t size = 0;
    efi_status status = EFI_BOOT_CALL(locate_handle, ByProtocol, &guid, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    void *buffer;
    if (allocate_pool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    status = EFI_BOOT_CALL(locate_handle, ByProtocol, &guid, nullptr, &size, buffer);
    if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        free_pool(buffer);
        return;
    }
    uint32_t width = firmware_is_64bit ? 8 : 4;
    uint64_t count = size / width;
    uint64_t handles = (uint64_t)(uintptr_t)buffer;

    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_read_pointer(handles + i * 8, handles + i * 4);
        uint64_t pci_io = pci_io_of(handle);
        if (!pci_io)
            continue;
        uint64_t segment = 0, bus = 0, device = 0, function = 0;
        status = EFI_CALL(efi_pci_io_protocol, get_location, pci_io, pci_io, &segment, &bus, &device, &function);
        if (status != EFI_SUCCESS || bus == 0)
            continue;
        uint16_t class_word;
        if (pci_config_read(pci_io, PCI_CLASS_OFFSET, &class_word) != EFI_SUCCESS)
            continue;
        // A display stays, so the firmware console keeps working until the end.
        if (class_word == PCI_CLASS_DISPLAY_VGA)
            continue;
        EFI_BOOT_CALL(disconnect_controller, handle, nullptr, nullptr);
    }

    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_read_pointer(handles + i * 8, handles + i * 4);
        uint64_t pci_io = pci_io_of(handle);
        if (!pci_io)
            continue;
        uint16_t class_word;
        if (pci_config_read(pci_io, PCI_CLASS_OFFSET, &class_word) != EFI_SUCCESS)
            continue;
        if (class_word != PCI_CLASS_BRIDGE_PCI)
            continue;
        uint16_t command;
        if (pci_config_read(pci_io, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS)
            continue;
        if (!(command & PCI_COMMAND_BUS_MASTER))
            continue;
        command &= (uint16_t)~PCI_COMMAND_BUS_MASTER;
        if (pci_config_write(pci_io, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS)
            stub_log(STUB_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
    free_pool(buffer);
}

efi_status protect_code_range(uint64_t start, uint64_t size)
{
    uint64_t low = start & ~(EFI_PAGE_SIZE - 1);
    uint64_t high = align_up(start + size, EFI_PAGE_SIZE);
    if (memory_attribute_interface) {
        efi_status status =
            EFI_CALL(efi_memory_attribute_protocol, set_memory_attributes, memory_attribute_interface,
                     memory_attribute_interface, efi_u64{low}, efi_u64{high - low}, efi_u64{EFI_MEMORY_RO});
        if (status != EFI_SUCCESS) {
            stub_log(STUB_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = EFI_CALL(efi_memory_attribute_protocol, clear_memory_attributes, memory_attribute_interface,
                          memory_attribute_interface, efi_u64{low}, efi_u64{high - low}, efi_u64{EFI_MEMORY_XP});
        if (status != EFI_SUCCESS) {
            stub_log(STUB_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (!dxe_services_table)
        return EFI_SUCCESS;
    for (uint64_t cursor = start; cursor < start + size;) {
        efi_gcd_memory_space_descriptor descriptor;
        if (EFI_CALL(efi_dxe_services_table, get_memory_space_descriptor, dxe_services_table, efi_u64{cursor},
                     &descriptor) != EFI_SUCCESS)
            return EFI_SUCCESS;
        uint64_t next = descriptor.base_address + descriptor.length;
        if (next <= cursor)
            return EFI_SUCCESS;  // a descriptor that does not move the walk on ends it
        if (descriptor.gcd_memory_type == EfiGcdMemoryTypeSystemMemory &&
            (descriptor.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            uint64_t piece_start = descriptor.base_address > low ? descriptor.base_address : low;
            uint64_t piece_end = next < high ? next : high;
            efi_status status =
                EFI_CALL(efi_dxe_services_table, set_memory_space_attributes, dxe_services_table, efi_u64{piece_start},
                         efi_u64{piece_end - piece_start}, efi_u64{EFI_MEMORY_WB});
            if (status != EFI_SUCCESS) {
                stub_log(STUB_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", piece_start,
                         piece_end, status);
                return EFI_SUCCESS;
            }
        }
        cursor = next;
    }
    return EFI_SUCCESS;
}
