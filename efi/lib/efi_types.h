#pragma once
// The firmware's published interfaces as the UEFI road uses them: status codes, GUIDs,
// memory types and descriptors, the system table, the boot and runtime services and the
// protocols the road calls. Native tables are structs of typed ms_abi function pointers;
// the 32-bit layouts hold the same members as 4-byte slots in the same order, so a member
// is found in either layout by its slot index. Every member the road calls is declared
// with its parameters: the call path checks each call against them and derives the 32-bit
// argument layout from their types.

#include "arch/compiler.h"
#include "runtime/efi_guid.h"

// 64-bit firmware expects the first arguments in rcx, rdx, r8 and r9, not in the System V
// registers. A function pointer declared without this attribute would pass them in the wrong
// places.
#define EFIAPI __attribute__((ms_abi))

typedef uint64_t efi_status;
typedef void *efi_handle;

// A genuine 64-bit parameter (a physical address, a 64-bit length, mode or attribute):
// two u32 cells on 32-bit firmware, where pointers, handles and UINTN values (uint64_t in
// the declarations) take one. Its own type, so a call cannot pass a plain integer for it.
enum class efi_u64 : uint64_t {};
typedef efi_u64 efi_physical_address;

// Bytes of a table before its first function member (a header, a revision); 0 for most
// protocols.
template <typename Table>
inline constexpr uint32_t efi_members_offset = 0;

// Statuses: errors carry bit 63 natively and bit 31 on 32-bit firmware.
#define EFI_ERROR_BIT 0x8000000000000000ull
#define EFI_SUCCESS 0ull
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7)
#define EFI_WRITE_PROTECTED (EFI_ERROR_BIT | 8)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull  // "IBI SYST"
#define EFI_DXE_SERVICES_SIGNATURE 0x565245535f455844ull  // "DXE_SERV"

// Memory types, typed as the memory-type parameters of the services (UINT32).
inline constexpr uint32_t EfiReservedMemoryType = 0;
inline constexpr uint32_t EfiLoaderCode = 1;
inline constexpr uint32_t EfiLoaderData = 2;
inline constexpr uint32_t EfiBootServicesCode = 3;
inline constexpr uint32_t EfiBootServicesData = 4;
inline constexpr uint32_t EfiRuntimeServicesCode = 5;
inline constexpr uint32_t EfiRuntimeServicesData = 6;
inline constexpr uint32_t EfiConventionalMemory = 7;
inline constexpr uint32_t EfiUnusableMemory = 8;
inline constexpr uint32_t EfiACPIReclaimMemory = 9;
inline constexpr uint32_t EfiACPIMemoryNVS = 10;
inline constexpr uint32_t EfiMemoryMappedIO = 11;
inline constexpr uint32_t EfiMemoryMappedIOPortSpace = 12;
inline constexpr uint32_t EfiPalCode = 13;
inline constexpr uint32_t EfiPersistentMemory = 14;
inline constexpr uint32_t EfiUnacceptedMemoryType = 15;

// Memory attributes.
#define EFI_MEMORY_WB 0x8ull
#define EFI_MEMORY_XP 0x4000ull
#define EFI_MEMORY_RO 0x20000ull
#define EFI_MEMORY_MORE_RELIABLE 0x10000ull
#define EFI_MEMORY_SP 0x40000ull
#define EFI_MEMORY_HOT_PLUGGABLE 0x100000ull

// AllocatePages kinds and LocateHandle search kinds, typed as their parameters.
inline constexpr uint32_t AllocateAnyPages = 0;
inline constexpr uint32_t AllocateMaxAddress = 1;
inline constexpr uint32_t AllocateAddress = 2;
inline constexpr uint32_t ByProtocol = 2;

#define EFI_PAGE_SIZE 0x1000ull
#define EFI_PAGE_SHIFT 12

// EFI_PCI_IO_PROTOCOL_WIDTH
inline constexpr uint32_t EfiPciIoWidthUint16 = 1;

// GcdMemoryType of the DXE services.
#define EfiGcdMemoryTypeSystemMemory 2

// Expands to a temporary, so a call that takes a GUID by pointer needs a named object initialised
// from it. The first three parts are numbers, stored low byte first, while the last eight bytes
// keep their written order.
#define EFI_GUID_VALUE(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    efi_guid                                                       \
    {                                                              \
        d1, d2, d3,                                                \
        {                                                          \
            b0, b1, b2, b3, b4, b5, b6, b7                         \
        }                                                          \
    }

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_RNG_PROTOCOL_GUID EFI_GUID_VALUE(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44)
#define EFI_RNG_ALGORITHM_RAW_GUID \
    EFI_GUID_VALUE(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61)
#define EFI_LOAD_FILE2_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d)
#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e)
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
// Not a protocol: it is passed as get_info's type to ask for an efi_file_info.
#define EFI_FILE_INFO_ID EFI_GUID_VALUE(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_GLOBAL_VARIABLE_GUID \
    EFI_GUID_VALUE(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c)
#define SHIM_LOCK_GUID EFI_GUID_VALUE(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23)
#define MEMORY_ONLY_RESET_CONTROL_GUID \
    EFI_GUID_VALUE(0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29)
#define EFI_SMBIOS_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7)
#define EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID \
    EFI_GUID_VALUE(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49)
#define EFI_PCI_IO_PROTOCOL_GUID \
    EFI_GUID_VALUE(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a)
#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID \
    EFI_GUID_VALUE(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89)
#define DXE_SERVICES_TABLE_GUID \
    EFI_GUID_VALUE(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9)
// The system's own tables: the final memory map and the seed for the kernel.
#define BOOT_MEMORY_MAP_TABLE_GUID \
    EFI_GUID_VALUE(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4)
#define RANDOM_SEED_TABLE_GUID \
    EFI_GUID_VALUE(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b)

// Has no pointer-sized member, so the same 24 bytes open the native and the 32-bit tables, and
// slots are counted from their end.
struct efi_table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};
CHECK_SIZE(efi_table_header, 24);
CHECK_OFFSET(efi_table_header, revision, 8);

// The same in both layouts. A map must be walked by the descriptor size that get_memory_map
// returns, which may exceed these 40 bytes. The range is physical_start plus number_of_pages times
// 0x1000, end excluded: 0x100000 with 0x200 pages ends at 0x300000.
struct efi_memory_descriptor {
    uint32_t type;
    // Keeps physical_start at offset 8 whatever alignment the compiler gives 64-bit members.
    uint32_t pad;
    uint64_t physical_start;
    uint64_t virtual_start;
    uint64_t number_of_pages;
    uint64_t attribute;
};
CHECK_SIZE(efi_memory_descriptor, 40);
CHECK_OFFSET(efi_memory_descriptor, physical_start, 8);
CHECK_OFFSET(efi_memory_descriptor, virtual_start, 16);
CHECK_OFFSET(efi_memory_descriptor, number_of_pages, 24);
CHECK_OFFSET(efi_memory_descriptor, attribute, 32);

// ---- Simple text output ----
struct efi_simple_text_output_protocol {
    efi_status(EFIAPI *reset)(efi_simple_text_output_protocol *self, uint8_t extended);
    efi_status(EFIAPI *output_string)(efi_simple_text_output_protocol *self, const char16 *text);
    void *rest[7];  // TestString .. EnableCursor
    void *mode;
};
CHECK_OFFSET(efi_simple_text_output_protocol, output_string, 8);
CHECK_SIZE(efi_simple_text_output_protocol, 80);

// The same ten slots at half the width: output_string is slot 1, at 8 natively and at 4 here.
struct efi_simple_text_output_protocol32 {
    uint32_t reset;
    uint32_t output_string;
    uint32_t rest[7];
    uint32_t mode;
};
CHECK_OFFSET(efi_simple_text_output_protocol32, output_string, 4);
CHECK_SIZE(efi_simple_text_output_protocol32, 40);

// ---- Boot services ----
struct efi_boot_services {
    efi_table_header hdr;
    void *raise_tpl;
    void *restore_tpl;
    efi_status(EFIAPI *allocate_pages)(uint32_t type, uint32_t memory_type, uint64_t pages,
                                       efi_physical_address *address);
    efi_status(EFIAPI *free_pages)(efi_physical_address address, uint64_t pages);
    efi_status(EFIAPI *get_memory_map)(uint64_t *map_size, efi_memory_descriptor *map, uint64_t *map_key,
                                       uint64_t *descriptor_size, uint32_t *descriptor_version);
    efi_status(EFIAPI *allocate_pool)(uint32_t pool_type, uint64_t size, void **buffer);
    efi_status(EFIAPI *free_pool)(void *buffer);
    efi_status(EFIAPI *create_event)(uint32_t type, uint64_t notify_tpl, void *notify_function, void *notify_context,
                                     void **event);
    efi_status(EFIAPI *set_timer)(void *event, uint32_t type, efi_u64 trigger_time);
    efi_status(EFIAPI *wait_for_event)(uint64_t number_of_events, void *const *events, uint64_t *index);
    void *signal_event;
    efi_status(EFIAPI *close_event)(void *event);
    void *check_event;
    void *install_protocol_interface;
    void *reinstall_protocol_interface;
    void *uninstall_protocol_interface;
    efi_status(EFIAPI *handle_protocol)(efi_handle handle, const efi_guid *protocol, void **interface);
    void *reserved;
    void *register_protocol_notify;
    // buffer: an array of handles, pointer-sized in the firmware's layout.
    efi_status(EFIAPI *locate_handle)(uint32_t search_type, const efi_guid *protocol, void *search_key,
                                      uint64_t *buffer_size, void *buffer);
    efi_status(EFIAPI *locate_device_path)(const efi_guid *protocol, void **device_path, efi_handle *device);
    efi_status(EFIAPI *install_configuration_table)(const efi_guid *guid, void *table);
    void *load_image;
    void *start_image;
    efi_status(EFIAPI *exit)(efi_handle image, efi_status status, uint64_t data_size, char16 *data);
    void *unload_image;
    efi_status(EFIAPI *exit_boot_services)(efi_handle image, uint64_t map_key);
    void *get_next_monotonic_count;
    efi_status(EFIAPI *stall)(uint64_t microseconds);
    void *set_watchdog_timer;
    void *connect_controller;
    efi_status(EFIAPI *disconnect_controller)(efi_handle controller, efi_handle driver, efi_handle child);
    void *open_protocol;
    void *close_protocol;
    void *open_protocol_information;
    void *protocols_per_handle;
    void *locate_handle_buffer;
    efi_status(EFIAPI *locate_protocol)(const efi_guid *protocol, void *registration, void **interface);
    void *install_multiple_protocol_interfaces;
    void *uninstall_multiple_protocol_interfaces;
    void *calculate_crc32;
    void *copy_mem;
    void *set_mem;
    void *create_event_ex;
};
CHECK_SIZE(efi_boot_services, 24 + 44 * 8);
CHECK_OFFSET(efi_boot_services, allocate_pages, 24 + 2 * 8);
CHECK_OFFSET(efi_boot_services, get_memory_map, 24 + 4 * 8);
CHECK_OFFSET(efi_boot_services, handle_protocol, 24 + 16 * 8);
CHECK_OFFSET(efi_boot_services, locate_handle, 24 + 19 * 8);
CHECK_OFFSET(efi_boot_services, install_configuration_table, 24 + 21 * 8);
CHECK_OFFSET(efi_boot_services, exit, 24 + 24 * 8);
CHECK_OFFSET(efi_boot_services, exit_boot_services, 24 + 26 * 8);
CHECK_OFFSET(efi_boot_services, disconnect_controller, 24 + 31 * 8);
CHECK_OFFSET(efi_boot_services, locate_protocol, 24 + 37 * 8);
template <>
inline constexpr uint32_t efi_members_offset<efi_boot_services> = sizeof(efi_table_header);

// ---- Runtime services ----
struct efi_runtime_services {
    efi_table_header hdr;
    void *get_time;
    void *set_time;
    void *get_wakeup_time;
    void *set_wakeup_time;
    void *set_virtual_address_map;
    void *convert_pointer;
    // data_size is the buffer's capacity on entry and the variable's size on return, also when the
    // buffer was too small. attributes may be null.
    efi_status(EFIAPI *get_variable)(const char16 *name, const efi_guid *vendor, uint32_t *attributes,
                                     uint64_t *data_size, void *data);
    void *get_next_variable_name;
    // A data_size of 0 deletes the variable, unless the attributes ask for an append.
    efi_status(EFIAPI *set_variable)(const char16 *name, const efi_guid *vendor, uint32_t attributes,
                                     uint64_t data_size, const void *data);
    void *get_next_high_monotonic_count;
    void *reset_system;
    void *update_capsule;
    void *query_capsule_capabilities;
    void *query_variable_info;
};
CHECK_SIZE(efi_runtime_services, 24 + 14 * 8);
CHECK_OFFSET(efi_runtime_services, get_variable, 24 + 6 * 8);
CHECK_OFFSET(efi_runtime_services, set_variable, 24 + 8 * 8);
template <>
inline constexpr uint32_t efi_members_offset<efi_runtime_services> = sizeof(efi_table_header);

// ---- System table ----
struct efi_configuration_table {
    // The tables form an array to be searched by GUID. An entry is 16 + 8 = 24 bytes here but 16 +
    // 4 = 20 on 32-bit firmware, so the step between entries depends on the firmware's width.
    efi_guid vendor_guid;
    void *vendor_table;
};
CHECK_SIZE(efi_configuration_table, 24);

struct efi_system_table {
    efi_table_header hdr;
    const char16 *firmware_vendor;
    uint32_t firmware_revision;
    // Fills out the revision's 8-byte slot, which keeps the slot rule true: con_out is slot 5
    // after the header in both layouts, at 0x18 + 5 * 8 = 0x40 and at 0x18 + 5 * 4 = 0x2c.
    uint32_t pad;
    efi_handle console_in_handle;
    void *con_in;
    efi_handle console_out_handle;
    efi_simple_text_output_protocol *con_out;
    efi_handle standard_error_handle;
    efi_simple_text_output_protocol *std_err;
    efi_runtime_services *runtime_services;
    efi_boot_services *boot_services;
    // The length of the configuration_table array; the array has no end marker.
    uint64_t number_of_table_entries;
    efi_configuration_table *configuration_table;
};
CHECK_SIZE(efi_system_table, 0x78);
CHECK_OFFSET(efi_system_table, firmware_vendor, 0x18);
CHECK_OFFSET(efi_system_table, con_out, 0x40);
CHECK_OFFSET(efi_system_table, runtime_services, 0x58);
CHECK_OFFSET(efi_system_table, boot_services, 0x60);
CHECK_OFFSET(efi_system_table, number_of_table_entries, 0x68);
CHECK_OFFSET(efi_system_table, configuration_table, 0x70);

struct efi_system_table32 {
    efi_table_header hdr;
    uint32_t firmware_vendor;
    uint32_t firmware_revision;
    uint32_t console_in_handle;
    uint32_t con_in;
    uint32_t console_out_handle;
    uint32_t con_out;
    uint32_t standard_error_handle;
    uint32_t std_err;
    uint32_t runtime_services;
    uint32_t boot_services;
    uint32_t number_of_table_entries;
    uint32_t configuration_table;
};
CHECK_SIZE(efi_system_table32, 0x48);
CHECK_OFFSET(efi_system_table32, firmware_vendor, 0x18);
CHECK_OFFSET(efi_system_table32, con_out, 0x2c);
CHECK_OFFSET(efi_system_table32, runtime_services, 0x38);
CHECK_OFFSET(efi_system_table32, boot_services, 0x3c);
CHECK_OFFSET(efi_system_table32, number_of_table_entries, 0x40);
CHECK_OFFSET(efi_system_table32, configuration_table, 0x44);

// ---- Loaded image ----
struct efi_loaded_image_protocol {
    uint32_t revision;
    uint32_t pad;
    efi_handle parent_handle;
    efi_system_table *system_table;
    efi_handle device_handle;
    void *file_path;
    void *reserved;
    // In bytes, not characters, and the options need not end in a NUL, so a reader must stop at
    // this size.
    uint32_t load_options_size;
    uint32_t pad2;
    void *load_options;
    void *image_base;
    uint64_t image_size;
    uint32_t image_code_type;
    uint32_t image_data_type;
    void *unload;
};
CHECK_OFFSET(efi_loaded_image_protocol, load_options_size, 0x30);
CHECK_OFFSET(efi_loaded_image_protocol, load_options, 0x38);
CHECK_OFFSET(efi_loaded_image_protocol, image_base, 0x40);
CHECK_SIZE(efi_loaded_image_protocol, 0x60);

struct efi_loaded_image_protocol32 {
    uint32_t revision;
    uint32_t parent_handle;
    uint32_t system_table;
    uint32_t device_handle;
    uint32_t file_path;
    uint32_t reserved;
    uint32_t load_options_size;
    // The declaration stops here. image_size, two members on, is 64 bits wide on 32-bit firmware
    // as well, so it would not fit a 4-byte slot.
    uint32_t load_options;
};
CHECK_OFFSET(efi_loaded_image_protocol32, load_options_size, 0x18);
CHECK_OFFSET(efi_loaded_image_protocol32, load_options, 0x1c);

// ---- Random numbers ----
struct efi_rng_protocol {
    void *get_info;
    // A null algorithm selects the firmware's default. size is in bytes.
    efi_status(EFIAPI *get_rng)(efi_rng_protocol *self, const efi_guid *algorithm, uint64_t size, uint8_t *buffer);
};
CHECK_OFFSET(efi_rng_protocol, get_rng, 8);

// ---- PCI I/O ----

struct efi_pci_io_protocol {
    void *poll_mem;
    void *poll_io;
    void *mem[2];
    void *io[2];
    efi_status(EFIAPI *pci_read)(efi_pci_io_protocol *self, uint32_t width, uint32_t offset, uint64_t count,
                                 void *buffer);
    efi_status(EFIAPI *pci_write)(efi_pci_io_protocol *self, uint32_t width, uint32_t offset, uint64_t count,
                                  void *buffer);
    void *copy_mem;
    void *map;
    void *unmap;
    void *allocate_buffer;
    void *free_buffer;
    void *flush;
    efi_status(EFIAPI *get_location)(efi_pci_io_protocol *self, uint64_t *segment, uint64_t *bus, uint64_t *device,
                                     uint64_t *function);
    void *attributes;
    void *get_bar_attributes;
    void *set_bar_attributes;
    uint64_t rom_size;
    void *rom_image;
};
CHECK_OFFSET(efi_pci_io_protocol, pci_read, 6 * 8);
CHECK_OFFSET(efi_pci_io_protocol, pci_write, 7 * 8);
CHECK_OFFSET(efi_pci_io_protocol, get_location, 14 * 8);
CHECK_OFFSET(efi_pci_io_protocol, rom_size, 18 * 8);

// ---- Files ----
// LoadFile2: LoadFile(self, file path, boot policy, size cell, buffer).
struct efi_load_file2_protocol {
    // boot_policy must be false for LoadFile2. A null buffer asks for the size, which comes back
    // in buffer_size with EFI_BUFFER_TOO_SMALL.
    efi_status(EFIAPI *load_file)(efi_load_file2_protocol *self, void *file_path, uint8_t boot_policy,
                                  uint64_t *buffer_size, void *buffer);
};
CHECK_SIZE(efi_load_file2_protocol, 8);

struct efi_device_path_from_text_protocol {
    void *convert_text_to_device_node;
    // Returns the path itself, not a status: null on failure, otherwise pool memory that the
    // caller must free.
    void *(EFIAPI *convert_text_to_device_path)(const char16 *text);
};
CHECK_OFFSET(efi_device_path_from_text_protocol, convert_text_to_device_path, 8);

// Both the file-system and the file protocol start with a 64-bit revision in either
// layout; their members follow it.
#define EFI_FILE_MEMBERS_OFFSET 8
struct efi_simple_file_system_protocol {
    uint64_t revision;
    efi_status(EFIAPI *open_volume)(efi_simple_file_system_protocol *self, void **root);
};
CHECK_OFFSET(efi_simple_file_system_protocol, open_volume, EFI_FILE_MEMBERS_OFFSET);
template <>
inline constexpr uint32_t efi_members_offset<efi_simple_file_system_protocol> = EFI_FILE_MEMBERS_OFFSET;

struct efi_file_protocol {
    uint64_t revision;
    efi_status(EFIAPI *open)(efi_file_protocol *self, efi_file_protocol **file, const char16 *name, efi_u64 mode,
                             efi_u64 attributes);
    efi_status(EFIAPI *close)(efi_file_protocol *self);
    void *delete_file;
    efi_status(EFIAPI *read)(efi_file_protocol *self, uint64_t *size, void *buffer);
    void *write;
    void *get_position;
    void *set_position;
    efi_status(EFIAPI *get_info)(efi_file_protocol *self, const efi_guid *type, uint64_t *size, void *buffer);
};
CHECK_OFFSET(efi_file_protocol, open, 8);
CHECK_OFFSET(efi_file_protocol, read, 8 + 3 * 8);
CHECK_OFFSET(efi_file_protocol, get_info, 8 + 7 * 8);
template <>
inline constexpr uint32_t efi_members_offset<efi_file_protocol> = EFI_FILE_MEMBERS_OFFSET;
#define EFI_FILE_MODE_READ 1ull

struct efi_file_info {
    // The size of this whole record, name included; the file's length is file_size.
    uint64_t size;
    uint64_t file_size;
    uint64_t physical_size;
    uint8_t times[48];
    uint64_t attribute;
    // The name follows the fixed 0x50 bytes, so a get_info buffer of only sizeof(efi_file_info) is
    // too small for it.
    char16 file_name[];
};
CHECK_OFFSET(efi_file_info, file_size, 8);
CHECK_OFFSET(efi_file_info, attribute, 0x48);
CHECK_SIZE(efi_file_info, 0x50);

// ---- Memory attributes ----
struct efi_memory_attribute_protocol {
    void *get_memory_attributes;
    efi_status(EFIAPI *set_memory_attributes)(efi_memory_attribute_protocol *self, efi_physical_address base,
                                              efi_u64 length, efi_u64 attributes);
    efi_status(EFIAPI *clear_memory_attributes)(efi_memory_attribute_protocol *self, efi_physical_address base,
                                                efi_u64 length, efi_u64 attributes);
};
CHECK_OFFSET(efi_memory_attribute_protocol, set_memory_attributes, 8);
CHECK_OFFSET(efi_memory_attribute_protocol, clear_memory_attributes, 16);

// ---- DXE services (Platform Initialization) ----
struct efi_gcd_memory_space_descriptor {
    uint64_t base_address;
    uint64_t length;
    // What the range can support, whereas attributes holds what is in force now.
    uint64_t capabilities;
    uint64_t attributes;
    uint32_t gcd_memory_type;
    uint32_t pad;
    efi_handle image_handle;
    efi_handle device_handle;
};
CHECK_OFFSET(efi_gcd_memory_space_descriptor, attributes, 24);
CHECK_OFFSET(efi_gcd_memory_space_descriptor, gcd_memory_type, 32);

struct efi_dxe_services_table {
    efi_table_header hdr;
    void *add_memory_space;
    void *allocate_memory_space;
    void *free_memory_space;
    void *remove_memory_space;
    efi_status(EFIAPI *get_memory_space_descriptor)(efi_physical_address base,
                                                    efi_gcd_memory_space_descriptor *descriptor);
    efi_status(EFIAPI *set_memory_space_attributes)(efi_physical_address base, efi_u64 length, efi_u64 attributes);
};
CHECK_OFFSET(efi_dxe_services_table, get_memory_space_descriptor, 24 + 4 * 8);
CHECK_OFFSET(efi_dxe_services_table, set_memory_space_attributes, 24 + 5 * 8);
template <>
inline constexpr uint32_t efi_members_offset<efi_dxe_services_table> = sizeof(efi_table_header);

// ---- Measurement: TCG2, and the confidential-computing protocol of the same shape ----
struct efi_measurement_protocol {
    void *get_capability;
    efi_status(EFIAPI *get_event_log)(efi_measurement_protocol *self, uint32_t format, efi_physical_address *location,
                                      efi_physical_address *last_entry, uint8_t *truncated);
    efi_status(EFIAPI *hash_log_extend_event)(efi_measurement_protocol *self, efi_u64 flags, efi_physical_address data,
                                              efi_u64 data_size, void *event);
    // TCG2's SubmitCommand; the confidential-computing protocol's MapPcrToMrIndex.
    efi_status(EFIAPI *map_pcr_to_mr_index)(efi_measurement_protocol *self, uint32_t pcr, uint32_t *mr_index);
};
CHECK_OFFSET(efi_measurement_protocol, get_event_log, 8);
CHECK_OFFSET(efi_measurement_protocol, hash_log_extend_event, 16);
CHECK_OFFSET(efi_measurement_protocol, map_pcr_to_mr_index, 24);

// ---- SMBIOS (Platform Initialization) ----
struct efi_smbios_protocol {
    void *add;
    void *update_string;
    void *remove;
    efi_status(EFIAPI *get_next)(efi_smbios_protocol *self, uint16_t *handle, uint8_t *type, void **record,
                                 efi_handle *producer);
};
CHECK_OFFSET(efi_smbios_protocol, get_next, 24);

// ---- Apple's device properties and set-OS protocols, the UGA draw protocol ----
struct apple_properties_protocol {
    uint64_t version;
    void *get;
    void *set;
    void *del;
    efi_status(EFIAPI *get_all)(apple_properties_protocol *self, void *buffer, uint32_t *size);
};
CHECK_OFFSET(apple_properties_protocol, get_all, 32);

// Its members follow a 64-bit version in the only layout it is called in (native).
struct apple_set_os_protocol {
    uint64_t version;
    efi_status(EFIAPI *set_os_version)(const char *version);
    efi_status(EFIAPI *set_os_vendor)(const char *vendor);
};
CHECK_OFFSET(apple_set_os_protocol, set_os_vendor, 0x10);
template <>
inline constexpr uint32_t efi_members_offset<apple_set_os_protocol> = 8;

struct efi_uga_draw_protocol {
    efi_status(EFIAPI *get_mode)(efi_uga_draw_protocol *self, uint32_t *horizontal, uint32_t *vertical,
                                 uint32_t *color_depth, uint32_t *refresh_rate);
};

// ---- The notice that the system accepts memory itself ----
struct efi_memory_acceptance_protocol {
    efi_status(EFIAPI *allow_unaccepted_memory)(efi_memory_acceptance_protocol *self);
};
