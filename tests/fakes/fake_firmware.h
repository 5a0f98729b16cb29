#pragma once
// A UEFI firmware for host tests, in the native or the 32-bit layout. Its boot and runtime
// services are implemented here over state the test presets and reads: a memory map whose
// key changes with every allocation, pool and page allocations from memory below 4 GiB,
// configuration tables, variables, protocols by GUID and PCI handles. Any service fails on
// request (fail_next). One table lists every service once (its slot, how its arguments
// travel, its body) and drives both layouts: natively the slots hold ms_abi entries; in
// the 32-bit layout they hold routine numbers that this file's call_32bit_firmware
// dispatches, writing only four bytes of every pointer or UINTN cell and keeping each
// call's eight u32 arguments for the test to check.
//
// 32-bit tests must pass addresses below 4 GiB: the unit binaries link without PIE (their
// globals then lie low) and run such bodies on a low stack (fake_run_on_low_stack).

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi/lib/efi_types.h"

struct fake_pool_block {
    uint64_t address;
    uint64_t size;
    uint32_t type;
    bool freed;
};

struct fake_page_call {
    uint32_t kind;  // AllocateAnyPages, AllocateMaxAddress, AllocateAddress
    uint32_t memory_type;
    uint64_t pages;
    uint64_t address_in;  // the address cell on entry
};

struct fake_compat_call {
    std::string service;
    uint32_t args[8];
};

struct fake_uga_mode {
    uint32_t width;
    uint32_t height;
    bool fails;
};

struct fake_firmware_state {
    bool compat = false;

    // Memory map.
    std::vector<efi_memory_descriptor> memory_map;
    uint64_t map_key = 0x100;
    uint64_t descriptor_size = 48;
    uint32_t descriptor_version = 1;
    std::function<void()> before_get_memory_map;  // runs at the start of each GetMemoryMap
    int exit_boot_stale_keys = 0;                 // ExitBootServices calls that find the map changed
    bool exited = false;

    // Allocations.
    std::vector<fake_pool_block> pool;
    std::vector<fake_page_call> page_calls;
    std::vector<std::pair<uint64_t, uint64_t>> freed_pages;  // address, pages

    // Tables, variables, protocols.
    std::vector<std::pair<efi_guid, void *>> config_tables;
    std::map<std::u16string, std::vector<uint8_t>> variables;
    std::map<std::u16string, uint32_t> variable_attributes;  // 7 when not given; SetVariable records them
    bool variables_write_protected = false;
    std::vector<std::pair<efi_guid, void *>> protocols;                   // LocateProtocol
    std::map<std::pair<uint64_t, std::string>, void *> handle_protocols;  // HandleProtocol
    std::vector<uint64_t> pci_handles;
    std::vector<uint64_t> disconnected;

    // RNG, console, exit.
    std::vector<uint8_t> rng_bytes;        // GetRNG hands these out, repeating
    std::vector<bool> rng_algorithm_null;  // per GetRNG call: default algorithm asked
    std::u16string console;
    std::vector<size_t> output_calls;       // units per OutputString
    std::vector<efi_status> exit_statuses;  // as native statuses

    // LoadFile2 on the initrd media path, files on a volume, SMBIOS records.
    bool load_file2_present = false;
    std::vector<uint8_t> load_file2_data;
    uint64_t load_file2_excess = 0;                        // reported beyond what was copied
    efi_status load_file2_read_status = EFI_SUCCESS;       // of the call that reads
    std::map<std::u16string, std::vector<uint8_t>> files;  // by the name Open is given
    uint64_t file_size_override = 0;
    uint64_t read_limit = ~0ull;  // most bytes one Read delivers
    std::vector<uint64_t> read_requests;
    std::vector<std::u16string> opened, closed;
    std::deque<std::u16string> open_names;  // what the fake's open files point to
    std::map<uint8_t, const uint8_t *> smbios_records;
    uint64_t lowest_max_address = 0;  // AllocateMaxAddress below this fails
    uint64_t path_volume_handle = 0;  // LocateDevicePath for a file system finds this handle

    // Log and failures.
    std::vector<std::string> calls;
    std::map<std::string, std::vector<efi_status>> failures;  // next calls of a service fail
    std::vector<fake_compat_call> compat_calls;
};

extern fake_firmware_state firmware;

// Fresh firmware of the given layout; points firmware_system_table and firmware_is_64bit
// at it. The memory map starts as two conventional regions.
void fake_firmware_reset(bool compat = false);

// The next calls of service (its UEFI name, e.g. "AllocatePool") return these statuses.
void fake_firmware_fail_next(const std::string &service, std::vector<efi_status> statuses);

// Adds a protocol interface found by LocateProtocol / by HandleProtocol on handle.
void fake_firmware_add_protocol(const efi_guid &guid, void *interface);
void fake_firmware_add_handle_protocol(uint64_t handle, const efi_guid &guid, void *interface);
void fake_firmware_add_config_table(const efi_guid &guid, void *table);

// Memory below 4 GiB that stays valid until the process ends (never reused).
void *fake_low_alloc(uint64_t size);

// Protocol interfaces the fake implements, in the layout of the firmware.
void *fake_rng_protocol();
struct fake_pci_device {
    uint64_t bus;
    uint16_t class_word;
    uint16_t command;
    bool write_fails;
    uint16_t vendor = 0x1234;
    uint16_t devid = 0x1111;
    std::vector<uint8_t> rom = {};
    uint64_t rom_size_extra = 0;  // RomSize beyond the bytes of rom
};
void *fake_pci_io_protocol(fake_pci_device *device);

// LoadFile2 on the initrd media device path serving data and a file system on
// device_handle over firmware.files; an SMBIOS protocol over firmware.smbios_records and
// a UGA instance with the given mode (the road calls these two natively only).
void fake_firmware_add_load_file2(const std::vector<uint8_t> &data);
void fake_firmware_add_volume(uint64_t device_handle);
void *fake_smbios_protocol();
void *fake_uga_protocol(fake_uga_mode *mode);

// TCG2 (or, with cc, the confidential-computing measurement protocol), in either layout.
struct fake_measurement {
    bool cc = false;
    uint64_t log = 0, last = 0;    // what GetEventLog answers for format 2
    uint64_t log1 = 0, last1 = 0;  // for format 1
    efi_status format2_status = EFI_SUCCESS;
    efi_status format1_status = EFI_SUCCESS;
    std::vector<uint32_t> formats;
    efi_status extend_status = EFI_SUCCESS;
    std::vector<std::vector<uint8_t>> events;  // each HashLogExtendEvent's event bytes
    std::vector<std::vector<uint8_t>> data;    // and the data it hashed
    std::vector<uint64_t> flags;
    uint32_t mr_index = 2;
    efi_status map_status = EFI_SUCCESS;
    std::vector<uint32_t> mapped_pcrs;
};
void *fake_measurement_protocol(fake_measurement *measurement);

// The console text as UTF-8-free ASCII (units above 0x7f as \uXXXX), for expectations.
std::string fake_console_text();

// The live pool block at address, or null.
fake_pool_block *fake_pool_block_at(const void *address);

// Runs body on a thread whose stack lies below 4 GiB.
void fake_run_on_low_stack(const std::function<void()> &body);

// A GUID as text, for the maps above.
std::string fake_guid_key(const efi_guid &guid);

// Routines a test writes itself, for services and protocols the fake does not model. A
// routine sees the call's arguments as eight 64-bit values (on 32-bit firmware the eight
// u32, zero-extended) and returns a native status. fake_firmware_routine gives the value
// for a table slot in the current layout: a native ms_abi entry or a 32-bit routine
// number. Routines are forgotten by fake_firmware_reset.
using fake_routine = std::function<efi_status(const uint64_t *args)>;
uint64_t fake_firmware_routine(fake_routine routine);
// Puts a routine into member slot of table (header_bytes of header first), 8- or 4-byte slots.
void fake_firmware_set_slot(void *table, uint32_t header_bytes, uint32_t slot, fake_routine routine);
// Replaces or adds the boot service in slot.
void fake_firmware_set_boot_service(uint32_t slot, fake_routine routine);
// Sets the system table's ConIn.
void fake_firmware_set_con_in(void *interface);
// Writes a pointer or UINTN cell as the firmware of the current layout does (4 or 8 bytes).
void fake_put_cell(uint64_t address, uint64_t value);
