/*
 * Plays UEFI firmware in memory for the tests, with table layouts of either 64-bit or 32-bit
 * firmware. fake_firmware_reset begins a scenario: it replaces the shared state in firmware,
 * builds the system table and its services, and publishes the table through firmware_system_table,
 * so helpers that add protocols, files or routines must run after it. A call arrives through a
 * native entry stored in a table slot or, in compat mode, through a routine number that
 * call_32bit_firmware looks up. Both ways decode the arguments from the same services row and run
 * the same body. Bodies read and update firmware, which tests fill beforehand and inspect
 * afterwards.
 */
#include "tests/fakes/fake_firmware.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "efi/lib/firmware_call.h"

// State shared by the service bodies and the tests. fake_firmware_reset assigns a whole new value,
// so pointers into its containers do not outlive a reset.
fake_firmware_state firmware;
extern std::vector<fake_routine> test_routines;

namespace {

// ---- Low memory ----

uint8_t *low_arena;
// Bytes of the current arena already handed out. A reset leaves this alone, so blocks from an
// earlier test are not handed out again.
uint64_t low_arena_used;
constexpr uint64_t low_arena_size = 256ull << 20;

// 32-bit routine numbers: services of the table below, then the tests' own routines.
constexpr uint32_t id_service = 0x1000, id_test_routine = 0x9000;
// Measurement interfaces keep their pointer at this offset too. It lies beyond the function slots
// and the ROM fields in both layouts: the highest slot used, 14, ends at 120 with 8-byte entries,
// and the native ROM pointer ends at 0xa0.
constexpr uint64_t pci_device_slot = 0x100;  // where a PCI interface keeps its device pointer

// Only the table matching firmware.compat is rebuilt by a reset. The other pointer may be null or
// left from an earlier test, so code must check the mode before writing through either.
efi_system_table *native_system_table;
void rebuild_config_array();
efi_system_table32 *compat_system_table;

// Moves the error bit from 63 down to 31 and keeps the low 31 bits of the code.
// EFI_BUFFER_TOO_SMALL, 0x8000000000000005, becomes 0x80000005, while success stays 0.
uint64_t to_compat_status(efi_status status)
{
    return (uint32_t)((status >> 32) & 0x80000000u) | (uint32_t)(status & 0x7fffffffu);
}

// Writes a pointer-sized output the way the emulated firmware would: 4 bytes in compat mode, 8
// otherwise. Writing 8 bytes for a 32-bit caller would overwrite whatever follows its 4-byte
// variable. The short copy takes the low half because x86 is little-endian.
void put_cell(uint64_t address, uint64_t value)
{
    if (firmware.compat)
        std::memcpy((void *)address, &value, 4);
    else
        std::memcpy((void *)address, &value, 8);
}

// Logs the call whether or not a failure is queued, then takes the oldest queued status for this
// service. With {A, B} queued, the first call gets A, the second B, and the third runs normally. A
// queued EFI_SUCCESS also returns true, so the caller reports success without doing its work.
bool take_failure(const char *service, efi_status *status)
{
    firmware.calls.push_back(service);
    auto found = firmware.failures.find(service);
    if (found == firmware.failures.end() || found->second.empty())
        return false;
    *status = found->second.front();
    found->second.erase(found->second.begin());
    return true;
}

// Returns from the enclosing body when a status is queued. Statements placed before it take effect
// even on a forced failure, and those after it do not. That is why AllocatePages records its
// request first.
#define FAKE_SERVICE(name)               \
    do {                                 \
        efi_status forced;               \
        if (take_failure(name, &forced)) \
            return forced;               \
    } while (0)

// ---- Boot services ----

efi_status allocate_pages(uint64_t kind, uint64_t memory_type, uint64_t pages, uint64_t address_cell)
{
    // The address cell is a 64-bit physical address in both layouts, so it is read and written in
    // full and not through put_cell.
    uint64_t *cell = (uint64_t *)address_cell;
    firmware.page_calls.push_back({(uint32_t)kind, (uint32_t)memory_type, pages, *cell});
    FAKE_SERVICE("AllocatePages");
    // The key moves before the request is judged, so even a refused allocation makes an earlier
    // memory map stale for ExitBootServices. A forced failure returns sooner and leaves the key
    // alone.
    firmware.map_key++;
    if (kind == AllocateAddress)
        return EFI_SUCCESS;
    // Lets a test refuse low ceilings outright. The cell still holds the caller's maximum address
    // at this point.
    if (kind == AllocateMaxAddress && *cell < firmware.lowest_max_address)
        return EFI_OUT_OF_RESOURCES;
    // The arena aligns to 16 bytes only, so one extra page leaves room to round up. A block at
    // 0x40001010 yields address 0x40002000, and the requested pages still fit behind it.
    uint8_t *block = (uint8_t *)fake_low_alloc(pages * 4096 + 4096);
    uint64_t address = ((uint64_t)block + 4095) & ~4095ull;
    // The ceiling is inclusive, so the last byte is compared. Two pages at 0x40002000 end at
    // 0x40003fff, and a maximum of exactly that value is accepted. On refusal the cell keeps the
    // caller's value.
    if (kind == AllocateMaxAddress && address + pages * 4096 - 1 > *cell)
        return EFI_NOT_FOUND;
    *cell = address;
    return EFI_SUCCESS;
}

// Only records the release. The address is not matched against earlier allocations and the memory
// stays mapped and readable, so tests compare freed_pages with what they expect.
efi_status free_pages(uint64_t address, uint64_t pages)
{
    FAKE_SERVICE("FreePages");
    firmware.map_key++;
    firmware.freed_pages.push_back({address, pages});
    return EFI_SUCCESS;
}

efi_status get_memory_map(uint64_t size_cell, uint64_t map, uint64_t key_cell, uint64_t descriptor_size_cell,
                          uint64_t version_cell)
{
    FAKE_SERVICE("GetMemoryMap");
    // The hook runs before the size is computed, so a test can grow the map between the caller's
    // sizing call and its real one.
    if (firmware.before_get_memory_map)
        firmware.before_get_memory_map();
    uint64_t needed = firmware.memory_map.size() * firmware.descriptor_size;
    // The room must be read before the next line replaces it with the size needed. Size,
    // descriptor size and version are reported even when the buffer is too small, but the key is
    // written only on success.
    uint64_t room = firmware.compat ? *(uint32_t *)size_cell : *(uint64_t *)size_cell;
    put_cell(size_cell, needed);
    put_cell(descriptor_size_cell, firmware.descriptor_size);
    *(uint32_t *)version_cell = firmware.descriptor_version;
    if (room < needed)
        return EFI_BUFFER_TOO_SMALL;
    // descriptor_size is the stride and may exceed the structure, so clearing first gives the gaps
    // a known value. With a stride of 48, two descriptors take 96 bytes and the second starts at
    // 48.
    std::memset((void *)map, 0, needed);
    for (size_t i = 0; i < firmware.memory_map.size(); i++)
        std::memcpy((uint8_t *)map + i * firmware.descriptor_size, &firmware.memory_map[i],
                    sizeof(efi_memory_descriptor));
    put_cell(key_cell, firmware.map_key);
    return EFI_SUCCESS;
}

efi_status allocate_pool(uint64_t type, uint64_t size, uint64_t out_cell)
{
    FAKE_SERVICE("AllocatePool");
    firmware.map_key++;
    // A zero-byte request still takes one byte, so the next block starts at a different address
    // and FreePool can tell the two apart.
    void *block = fake_low_alloc(size ? size : 1);
    std::memset(block, 0xa5, size);  // pool memory is not cleared
    firmware.pool.push_back({(uint64_t)block, size, (uint32_t)type, false});
    put_cell(out_cell, (uint64_t)block);
    return EFI_SUCCESS;
}

// Marks the matching live block as freed and keeps its record, so tests can see what was released.
// The memory is not reused. A second free, or a pointer that is not the start of a block, ends the
// test run with an abort instead of an error status.
efi_status free_pool(uint64_t buffer)
{
    FAKE_SERVICE("FreePool");
    firmware.map_key++;
    for (auto &block : firmware.pool)
        if (block.address == buffer && !block.freed) {
            block.freed = true;
            return EFI_SUCCESS;
        }
    std::fprintf(stderr, "fake firmware: FreePool of %#llx, not a live block\n", (unsigned long long)buffer);
    std::abort();
}

efi_status handle_protocol(uint64_t handle, uint64_t guid, uint64_t out_cell)
{
    FAKE_SERVICE("HandleProtocol");
    auto found = firmware.handle_protocols.find({handle, fake_guid_key(*(const efi_guid *)guid)});
    if (found == firmware.handle_protocols.end())
        return EFI_UNSUPPORTED;
    put_cell(out_cell, (uint64_t)found->second);
    return EFI_SUCCESS;
}

// Ignores the search type and the GUID and answers each search with pci_handles. Handles are
// written at the width of the layout: three handles need 12 bytes in compat mode and 24 natively.
// The size needed is stored even when the room is too small.
efi_status locate_handle(uint64_t, uint64_t, uint64_t, uint64_t size_cell, uint64_t buffer)
{
    FAKE_SERVICE("LocateHandle");
    if (firmware.pci_handles.empty())
        return EFI_NOT_FOUND;
    uint64_t width = firmware.compat ? 4 : 8;
    uint64_t needed = firmware.pci_handles.size() * width;
    uint64_t room = firmware.compat ? *(uint32_t *)size_cell : *(uint64_t *)size_cell;
    put_cell(size_cell, needed);
    if (room < needed)
        return EFI_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < firmware.pci_handles.size(); i++)
        std::memcpy((uint8_t *)buffer + i * width, &firmware.pci_handles[i], width);
    return EFI_SUCCESS;
}

// A known GUID gets its pointer replaced, or its entry removed when the table is null. An unknown
// GUID is added, or answered with EFI_NOT_FOUND when the table is null.
efi_status install_configuration_table(uint64_t guid, uint64_t table)
{
    FAKE_SERVICE("InstallConfigurationTable");
    const efi_guid &key = *(const efi_guid *)guid;
    auto &tables = firmware.config_tables;
    for (auto entry = tables.begin(); entry != tables.end(); ++entry)
        if (std::memcmp(&entry->first, &key, 16) == 0) {
            if (table)
                entry->second = (void *)table;
            else
                tables.erase(entry);
            // The system table points at a separate copy of the list, so the change is invisible
            // to callers until that copy is rebuilt. Returning right away also matters, since
            // erase has invalidated the loop's iterator.
            rebuild_config_array();
            return EFI_SUCCESS;
        }
    if (!table)
        return EFI_NOT_FOUND;
    fake_firmware_add_config_table(key, (void *)table);
    return EFI_SUCCESS;
}

efi_status exit_image(uint64_t, efi_status status, uint64_t, uint64_t)
{
    FAKE_SERVICE("Exit");
    firmware.exit_statuses.push_back(status);
    return EFI_SUCCESS;  // a firmware that returns from Exit
}

efi_status exit_boot_services(uint64_t, uint64_t key)
{
    FAKE_SERVICE("ExitBootServices");
    // Each stale key refuses one call whatever key was passed, and moves the map key on. With one
    // stale key and a current key of 5, the call with 5 fails, the key becomes 6, and the caller
    // succeeds only after fetching the map again.
    if (firmware.exit_boot_stale_keys > 0) {
        firmware.exit_boot_stale_keys--;
        firmware.map_key++;
        return EFI_INVALID_PARAMETER;
    }
    if (key != firmware.map_key)
        return EFI_INVALID_PARAMETER;
    firmware.exited = true;
    return EFI_SUCCESS;
}

efi_status disconnect_controller(uint64_t handle, uint64_t, uint64_t)
{
    FAKE_SERVICE("DisconnectController");
    firmware.disconnected.push_back(handle);
    return EFI_SUCCESS;
}

efi_status locate_protocol(uint64_t guid, uint64_t, uint64_t out_cell)
{
    FAKE_SERVICE("LocateProtocol");
    // The first registered match wins, so adding a second interface for the same GUID does not
    // replace the first.
    for (auto &entry : firmware.protocols)
        if (std::memcmp(&entry.first, (const void *)guid, 16) == 0) {
            put_cell(out_cell, (uint64_t)entry.second);
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

// ---- Runtime services ----

std::u16string name_of(uint64_t name)
{
    // Copies 16-bit units up to the terminating zero. The variable services look up by this name
    // alone and ignore the vendor GUID, so equal names under two GUIDs are one variable here.
    std::u16string text;
    for (const uint16_t *unit = (const uint16_t *)name; *unit; unit++)
        text.push_back((char16_t)*unit);
    return text;
}

efi_status get_variable(uint64_t name, uint64_t, uint64_t attributes, uint64_t size_cell, uint64_t data)
{
    FAKE_SERVICE("GetVariable");
    auto found = firmware.variables.find(name_of(name));
    if (found == firmware.variables.end())
        return EFI_NOT_FOUND;
    // The attributes pointer may be null. Otherwise it is filled before the size check, so a
    // caller that only asks for the size gets the attributes too. A variable without recorded
    // attributes reports 7.
    if (attributes)
        *(uint32_t *)attributes =
            firmware.variable_attributes.count(found->first) ? firmware.variable_attributes[found->first] : 7;
    uint64_t room = firmware.compat ? *(uint32_t *)size_cell : *(uint64_t *)size_cell;
    put_cell(size_cell, found->second.size());
    if (room < found->second.size())
        return EFI_BUFFER_TOO_SMALL;
    std::memcpy((void *)data, found->second.data(), found->second.size());
    return EFI_SUCCESS;
}

efi_status set_variable(uint64_t name, uint64_t, uint64_t attributes, uint64_t size, uint64_t data)
{
    FAKE_SERVICE("SetVariable");
    if (firmware.variables_write_protected)
        return EFI_WRITE_PROTECTED;
    // A size of zero deletes the variable and succeeds even if it did not exist. Other writes
    // replace the whole value; nothing is appended.
    if (size == 0) {
        firmware.variables.erase(name_of(name));
    } else {
        firmware.variables[name_of(name)].assign((const uint8_t *)data, (const uint8_t *)data + size);
        firmware.variable_attributes[name_of(name)] = (uint32_t)attributes;
    }
    return EFI_SUCCESS;
}

// ---- Protocols ----

efi_status output_string(uint64_t, uint64_t text)
{
    // Logs directly instead of through FAKE_SERVICE, so a queued failure has no effect on console
    // output. The text gathers in one string, while output_calls keeps the length of each call.
    firmware.calls.push_back("OutputString");
    size_t units = 0;
    for (const uint16_t *unit = (const uint16_t *)text; *unit; unit++, units++)
        firmware.console.push_back((char16_t)*unit);
    firmware.output_calls.push_back(units);
    return EFI_SUCCESS;
}

efi_status get_rng(uint64_t, uint64_t algorithm, uint64_t size, uint64_t buffer)
{
    // Recorded ahead of the failure check, so a test sees which algorithm argument was passed even
    // on an attempt forced to fail.
    firmware.rng_algorithm_null.push_back(algorithm == 0);
    FAKE_SERVICE("GetRNG");
    // Without prepared bytes the output counts 0, 1, 2 and wraps after 255. Otherwise the prepared
    // bytes repeat: {7, 8, 9} fills five bytes as 7, 8, 9, 7, 8.
    for (uint64_t i = 0; i < size; i++)
        ((uint8_t *)buffer)[i] =
            firmware.rng_bytes.empty() ? (uint8_t)i : firmware.rng_bytes[i % firmware.rng_bytes.size()];
    return EFI_SUCCESS;
}

fake_pci_device *device_of(uint64_t self)
{
    // The stored pointer belongs to the fake, not to the firmware layout, so it is a full 8 bytes
    // in compat mode as well.
    return *(fake_pci_device **)(self + pci_device_slot);
}

efi_status pci_read(uint64_t self, uint64_t, uint64_t offset, uint64_t, uint64_t buffer)
{
    FAKE_SERVICE("Pci.Read");
    fake_pci_device *device = device_of(self);
    // Only four configuration offsets are modelled and any other reads as zero. Two bytes are
    // stored whatever width and count the caller gave, so the buffer must hold at least that.
    uint16_t value = offset == 0x0a   ? device->class_word
                     : offset == 0x04 ? device->command
                     : offset == 0x00 ? device->vendor
                     : offset == 0x02 ? device->devid
                                      : 0;
    std::memcpy((void *)buffer, &value, 2);
    return EFI_SUCCESS;
}

efi_status pci_write(uint64_t self, uint64_t, uint64_t offset, uint64_t, uint64_t buffer)
{
    FAKE_SERVICE("Pci.Write");
    fake_pci_device *device = device_of(self);
    if (device->write_fails)
        return EFI_DEVICE_ERROR;
    // Only the command word is kept, so a later read shows it. Writes to other offsets succeed
    // without effect.
    if (offset == 0x04)
        std::memcpy(&device->command, (const void *)buffer, 2);
    return EFI_SUCCESS;
}

efi_status get_location(uint64_t self, uint64_t segment, uint64_t bus, uint64_t device, uint64_t function)
{
    FAKE_SERVICE("GetLocation");
    put_cell(segment, 0);
    put_cell(bus, device_of(self)->bus);
    put_cell(device, 1);
    put_cell(function, 0);
    return EFI_SUCCESS;
}

// ---- Files, LoadFile2, SMBIOS, UGA ----

constexpr uint64_t load_file2_handle = 0x4411;
constexpr uint8_t media_path_prefix[4] = {4, 3, 0x14, 0};

// Two lookups are answered. For LoadFile2 the path must begin with the known prefix, and the path
// cell then moves 20 bytes on, past that node. For the file system protocol the handle comes from
// path_volume_handle, where zero means no volume.
efi_status locate_device_path(uint64_t guid, uint64_t path_cell, uint64_t handle_cell)
{
    FAKE_SERVICE("LocateDevicePath");
    efi_guid load_file2 = EFI_LOAD_FILE2_PROTOCOL_GUID;
    const uint8_t *path = (const uint8_t *)(firmware.compat ? *(uint32_t *)path_cell : *(uint64_t *)path_cell);
    if (std::memcmp((const void *)guid, &load_file2, 16) == 0 && firmware.load_file2_present &&
        std::memcmp(path, media_path_prefix, 4) == 0) {
        put_cell(path_cell, (uint64_t)(path + 20));
        put_cell(handle_cell, load_file2_handle);
        return EFI_SUCCESS;
    }
    efi_guid file_system = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    if (std::memcmp((const void *)guid, &file_system, 16) == 0 && firmware.path_volume_handle) {
        put_cell(handle_cell, firmware.path_volume_handle);  // the whole path remains
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

uint64_t get_cell(uint64_t address)
{
    return firmware.compat ? *(uint32_t *)address : *(uint64_t *)address;
}

// Declared early because file objects install their own services when opened, while the services
// table that install_service reads must itself refer to file_open.
void set_slot(void *table, uint32_t header, uint32_t slot, void *native_function, uint32_t compat_id);
void install_service(void *table, const char *name);

efi_status load_file(uint64_t, uint64_t, uint64_t, uint64_t size_cell, uint64_t buffer)
{
    FAKE_SERVICE("LoadFile");
    uint64_t room = get_cell(size_cell);
    uint64_t have = firmware.load_file2_data.size();
    // A null buffer or too little room is a size query, answered before load_file2_read_status is
    // looked at. A test can thus let the sizing call go as usual and fail only the read that
    // follows.
    if (!buffer || room < have) {
        put_cell(size_cell, have);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (firmware.load_file2_read_status != EFI_SUCCESS)
        return firmware.load_file2_read_status;
    std::memcpy((void *)buffer, firmware.load_file2_data.data(), have);
    // The excess lets the reported size exceed the bytes copied, so a test can see how the caller
    // treats a file whose length changes between calls.
    put_cell(size_cell, have + firmware.load_file2_excess);
    return EFI_SUCCESS;
}

// The interface handed to the caller, with the fake's own fields behind it. The eight members
// cover slots 0 to 7, and in compat mode the 4-byte slots fill only the first half of that space,
// so name and position are clear of them in both layouts.
struct fake_file_object {
    uint64_t revision;
    void *members[8];
    std::u16string *name;  // null for a volume's root
    uint64_t position;
};

efi_status file_open(uint64_t, uint64_t out, uint64_t name, uint64_t mode, uint64_t attributes);
efi_status file_close(uint64_t self)
{
    firmware.calls.push_back("Close");
    auto *file = (fake_file_object *)self;
    firmware.closed.push_back(file->name ? *file->name : u"<root>");
    return EFI_SUCCESS;
}
efi_status file_read(uint64_t self, uint64_t size_cell, uint64_t buffer)
{
    FAKE_SERVICE("Read");
    auto *file = (fake_file_object *)self;
    const auto &data = firmware.files[*file->name];
    uint64_t asked = get_cell(size_cell);
    firmware.read_requests.push_back(asked);
    // The smallest of the request, the remaining data and read_limit. With 100 asked, a 250-byte
    // file at position 200 and a limit of 64, the call gives 50. At the end of the file it gives 0
    // and still succeeds. The root has no name and must not be read.
    uint64_t give = std::min<uint64_t>({asked, data.size() - file->position, firmware.read_limit});
    std::memcpy((void *)buffer, data.data() + file->position, give);
    file->position += give;
    put_cell(size_cell, give);
    return EFI_SUCCESS;
}
efi_status file_get_info(uint64_t self, uint64_t, uint64_t size_cell, uint64_t buffer)
{
    FAKE_SERVICE("GetInfo");
    auto *file = (fake_file_object *)self;
    if (get_cell(size_cell) < sizeof(efi_file_info))
        return EFI_BUFFER_TOO_SMALL;
    efi_file_info *info = (efi_file_info *)buffer;
    std::memset(info, 0, sizeof *info);
    // A nonzero override replaces the true length, so the reported size can disagree with what
    // Read delivers.
    info->file_size = firmware.file_size_override ? firmware.file_size_override : firmware.files[*file->name].size();
    return EFI_SUCCESS;
}

// Clears the object first, so members without a fake service stay null and the position starts at
// 0. The name is not copied and must live as long as the object does.
fake_file_object *new_file_object(std::u16string *name)
{
    auto *file = (fake_file_object *)fake_low_alloc(sizeof(fake_file_object));
    std::memset(file, 0, sizeof *file);
    for (const char *member : {"Open", "Close", "Read", "GetInfo"})
        install_service(file, member);
    file->name = name;
    return file;
}

efi_status file_open(uint64_t, uint64_t out, uint64_t name, uint64_t mode, uint64_t)
{
    FAKE_SERVICE("Open");
    std::u16string text = name_of(name);
    // Noted before the lookup, so attempts to open missing files show up as well. The lookup
    // ignores which volume or directory was used: all of them share firmware.files.
    firmware.opened.push_back(text);
    auto found = firmware.files.find(text);
    if (found == firmware.files.end() || mode != 1)
        return EFI_NOT_FOUND;
    // The file object keeps a pointer to this element, so open_names must be a container whose
    // elements stay in place as it grows.
    firmware.open_names.push_back(found->first);
    put_cell(out, (uint64_t)new_file_object(&firmware.open_names.back()));
    return EFI_SUCCESS;
}

efi_status open_volume(uint64_t, uint64_t root_cell)
{
    FAKE_SERVICE("OpenVolume");
    put_cell(root_cell, (uint64_t)new_file_object(nullptr));
    return EFI_SUCCESS;
}

efi_status smbios_get_next(uint64_t, uint64_t, uint64_t type, uint64_t record_cell, uint64_t)
{
    FAKE_SERVICE("GetNext");
    auto found = firmware.smbios_records.find(*(const uint8_t *)type);
    if (found == firmware.smbios_records.end())
        return EFI_NOT_FOUND;
    // Gives the one record registered for the type. The search does not advance, so a repeated
    // call returns the same record again.
    put_cell(record_cell, (uint64_t)found->second);
    return EFI_SUCCESS;
}

efi_status uga_get_mode(uint64_t self, uint64_t h, uint64_t v, uint64_t d, uint64_t r)
{
    auto *mode = *(fake_uga_mode **)(self + 8);
    if (mode->fails)
        return EFI_DEVICE_ERROR;
    *(uint32_t *)h = mode->width;
    *(uint32_t *)v = mode->height;
    *(uint32_t *)d = 32;
    *(uint32_t *)r = 60;
    return EFI_SUCCESS;
}

fake_measurement *measurement_of(uint64_t self)
{
    return *(fake_measurement **)(self + pci_device_slot);
}

efi_status get_event_log(uint64_t self, uint64_t format, uint64_t log_cell, uint64_t last_cell, uint64_t truncated)
{
    FAKE_SERVICE("GetEventLog");
    fake_measurement *m = measurement_of(self);
    m->formats.push_back((uint32_t)format);
    // Format 2 selects one set of status and addresses, and any other format selects the other
    // set. The requested format is recorded first, so the order in which a caller tries formats
    // can be checked.
    efi_status status = format == 2 ? m->format2_status : m->format1_status;
    if (status != EFI_SUCCESS)
        return status;
    // Addresses are 64-bit in both layouts.
    uint64_t log = format == 2 ? m->log : m->log1, last = format == 2 ? m->last : m->last1;
    std::memcpy((void *)log_cell, &log, 8);
    std::memcpy((void *)last_cell, &last, 8);
    *(uint8_t *)truncated = 0;
    return EFI_SUCCESS;
}

efi_status hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t data, uint64_t length, uint64_t event)
{
    FAKE_SERVICE("HashLogExtendEvent");
    fake_measurement *m = measurement_of(self);
    uint32_t size;
    // The event begins with its own total size in 4 bytes, which sets how much to copy. Event and
    // data are copied because the caller may release them after the call. They are recorded even
    // when extend_status reports a failure.
    std::memcpy(&size, (const void *)event, 4);
    m->events.emplace_back((const uint8_t *)event, (const uint8_t *)event + size);
    m->data.emplace_back((const uint8_t *)data, (const uint8_t *)data + length);
    m->flags.push_back(flags);
    return m->extend_status;
}

efi_status map_pcr_to_mr_index(uint64_t self, uint64_t pcr, uint64_t index)
{
    FAKE_SERVICE("MapPcrToMrIndex");
    fake_measurement *m = measurement_of(self);
    m->mapped_pcrs.push_back((uint32_t)pcr);
    *(uint32_t *)index = m->mr_index;
    return m->map_status;
}

// ---- The services, each once: where it sits and how its arguments travel ----

// One letter per argument: 'p' a pointer, handle or UINTN (one cell on 32-bit firmware),
// 'w' a 32-bit value (whose register may carry anything above it natively), 'q' a
// genuine 64-bit value (two cells, low half first), 's' a status (bit 31 widened to 63).
struct fake_service {
    // The key used by install_service. An entry's position in the table also forms its 32-bit
    // routine number, so both lookups depend on the same array.
    const char *name;
    uint32_t header;  // bytes before the table's first member
    uint32_t slot;
    // At most eight arguments, and at most eight cells once each 'q' counts twice.
    // HashLogExtendEvent, "pqqqp", takes 1 + 2 + 2 + 2 + 1 = 8 and fills the call exactly.
    const char *arguments;
    // Receives arguments already decoded into one 64-bit value each, so a body does not need to
    // know which way the call came.
    efi_status (*body)(const uint64_t *a);
};

// clang-format off
constexpr fake_service services[] = {
    // Boot services.
    {"AllocatePages", 24, 2, "wwpp", [](const uint64_t *a) { return allocate_pages(a[0], a[1], a[2], a[3]); }},
    {"FreePages", 24, 3, "qp", [](const uint64_t *a) { return free_pages(a[0], a[1]); }},
    {"GetMemoryMap", 24, 4, "ppppp", [](const uint64_t *a) { return get_memory_map(a[0], a[1], a[2], a[3], a[4]); }},
    {"AllocatePool", 24, 5, "wpp", [](const uint64_t *a) { return allocate_pool(a[0], a[1], a[2]); }},
    {"FreePool", 24, 6, "p", [](const uint64_t *a) { return free_pool(a[0]); }},
    {"HandleProtocol", 24, 16, "ppp", [](const uint64_t *a) { return handle_protocol(a[0], a[1], a[2]); }},
    {"LocateHandle", 24, 19, "wpppp", [](const uint64_t *a) { return locate_handle(a[0], a[1], a[2], a[3], a[4]); }},
    {"LocateDevicePath", 24, 20, "ppp", [](const uint64_t *a) { return locate_device_path(a[0], a[1], a[2]); }},
    {"InstallConfigurationTable", 24, 21, "pp",
     [](const uint64_t *a) { return install_configuration_table(a[0], a[1]); }},
    {"Exit", 24, 24, "pspp", [](const uint64_t *a) { return exit_image(a[0], a[1], a[2], a[3]); }},
    {"ExitBootServices", 24, 26, "pp", [](const uint64_t *a) { return exit_boot_services(a[0], a[1]); }},
    {"DisconnectController", 24, 31, "ppp", [](const uint64_t *a) { return disconnect_controller(a[0], a[1], a[2]); }},
    {"LocateProtocol", 24, 37, "ppp", [](const uint64_t *a) { return locate_protocol(a[0], a[1], a[2]); }},
    // Runtime services.
    {"GetVariable", 24, 6, "ppppp", [](const uint64_t *a) { return get_variable(a[0], a[1], a[2], a[3], a[4]); }},
    {"SetVariable", 24, 8, "ppwpp", [](const uint64_t *a) { return set_variable(a[0], a[1], a[2], a[3], a[4]); }},
    // Protocols.
    {"OutputString", 0, 1, "pp", [](const uint64_t *a) { return output_string(a[0], a[1]); }},
    {"GetRNG", 0, 1, "pppp", [](const uint64_t *a) { return get_rng(a[0], a[1], a[2], a[3]); }},
    {"Pci.Read", 0, 6, "pwwpp", [](const uint64_t *a) { return pci_read(a[0], a[1], a[2], a[3], a[4]); }},
    {"Pci.Write", 0, 7, "pwwpp", [](const uint64_t *a) { return pci_write(a[0], a[1], a[2], a[3], a[4]); }},
    {"GetLocation", 0, 14, "ppppp", [](const uint64_t *a) { return get_location(a[0], a[1], a[2], a[3], a[4]); }},
    {"LoadFile", 0, 0, "ppwpp", [](const uint64_t *a) { return load_file(a[0], a[1], a[2], a[3], a[4]); }},
    {"OpenVolume", 8, 0, "pp", [](const uint64_t *a) { return open_volume(a[0], a[1]); }},
    {"Open", 8, 0, "pppqq", [](const uint64_t *a) { return file_open(a[0], a[1], a[2], a[3], a[4]); }},
    {"Close", 8, 1, "p", [](const uint64_t *a) { return file_close(a[0]); }},
    {"Read", 8, 3, "ppp", [](const uint64_t *a) { return file_read(a[0], a[1], a[2]); }},
    {"GetInfo", 8, 7, "pppp", [](const uint64_t *a) { return file_get_info(a[0], a[1], a[2], a[3]); }},
    {"GetEventLog", 0, 1, "pwppp", [](const uint64_t *a) { return get_event_log(a[0], a[1], a[2], a[3], a[4]); }},
    {"HashLogExtendEvent", 0, 2, "pqqqp",
     [](const uint64_t *a) { return hash_log_extend_event(a[0], a[1], a[2], a[3], a[4]); }},
    {"MapPcrToMrIndex", 0, 3, "pwp", [](const uint64_t *a) { return map_pcr_to_mr_index(a[0], a[1], a[2]); }},
    {"GetNext", 0, 3, "ppppp", [](const uint64_t *a) { return smbios_get_next(a[0], a[1], a[2], a[3], a[4]); }},
    {"UGA.GetMode", 0, 0, "ppppp", [](const uint64_t *a) { return uga_get_mode(a[0], a[1], a[2], a[3], a[4]); }},
};
// clang-format on
constexpr size_t service_count = sizeof services / sizeof services[0];

// The native entry of service index: every argument arrives in a 64-bit register or slot.
template <size_t index>
efi_status EFIAPI native_service(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                 uint64_t a7, uint64_t a8)
{
    uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    const char *kinds = services[index].arguments;
    // Clears the upper half of 32-bit arguments, since the calling convention leaves it undefined.
    // Without this a leftover bit could make a valid allocation kind compare unequal.
    for (size_t i = 0; kinds[i]; i++)
        if (kinds[i] == 'w')
            args[i] = (uint32_t)args[i];
    return services[index].body(args);
}

// A firmware function pointer carries no context, so each service needs an entry of its own.
// Expanding the index sequence creates them in table order, which keeps native_services[i] matched
// to services[i].
template <size_t... index>
constexpr auto native_service_table(std::index_sequence<index...>)
{
    return std::array<void *, sizeof...(index)>{(void *)native_service<index>...};
}

const auto native_services = native_service_table(std::make_index_sequence<service_count>{});

// A service's arguments out of the eight u32 cells of a 32-bit call.
void compat_arguments(const fake_service &service, const uint32_t *cell, uint64_t *args)
{
    // Cells and arguments are counted apart because a 'q' uses two cells. For FreePages, "qp", the
    // cells {0x1000, 1, 5} become address 0x100001000 and page count 5.
    size_t next = 0;
    for (size_t i = 0; service.arguments[i]; i++) {
        switch (service.arguments[i]) {
        case 'q':
            args[i] = cell[next] | (uint64_t)cell[next + 1] << 32;
            next += 2;
            break;
        case 's':
            args[i] = efi_widen_status(cell[next++]);
            break;
        default:
            args[i] = cell[next++];
        }
    }
}

// A misspelt name aborts at once, so an interface is not left with an empty slot that fails later
// and far from the cause.
size_t service_index(const char *name)
{
    for (size_t i = 0; i < service_count; i++)
        if (std::strcmp(services[i].name, name) == 0)
            return i;
    std::fprintf(stderr, "fake firmware: no service %s\n", name);
    std::abort();
}

// The slot width follows the mode, while the header size is given in bytes and is the same in
// both. Slot 2 behind a 24-byte header lies at 32 in compat mode and at 40 natively. Changing
// firmware.compat after tables are built would put later entries in the wrong place.
void set_slot(void *table, uint32_t header, uint32_t slot, void *native_function, uint32_t compat_id)
{
    if (firmware.compat)
        ((uint32_t *)((uint8_t *)table + header))[slot] = compat_id;
    else
        ((void **)((uint8_t *)table + header))[slot] = native_function;
}

void install_service(void *table, const char *name)
{
    size_t index = service_index(name);
    // Passes both forms of the service and lets set_slot choose. Index 3 gets the 32-bit number
    // 0x1003, which call_32bit_firmware turns back into 3.
    set_slot(table, services[index].header, services[index].slot, native_services[index], id_service + (uint32_t)index);
}

void *con_out_interface;
// Kept after the reset so that fake_firmware_set_boot_service can replace single slots later.
void *boot_table;
void *runtime_table;

// Copies config_tables into a new array in the active layout and points the system table at it.
// The system table must exist already. Older arrays are left untouched, so a pointer read before a
// change still sees the old list.
void rebuild_config_array()
{
    size_t count = firmware.config_tables.size();
    if (firmware.compat) {
        // A 32-bit entry is 16 bytes of GUID and a 4-byte pointer, 20 in all, against 24 natively.
        // The extra byte keeps the request above zero when the list is empty.
        uint8_t *array = (uint8_t *)fake_low_alloc(count * 20 + 1);
        for (size_t i = 0; i < count; i++) {
            std::memcpy(array + i * 20, &firmware.config_tables[i].first, 16);
            uint32_t table = (uint32_t)(uint64_t)firmware.config_tables[i].second;
            std::memcpy(array + i * 20 + 16, &table, 4);
        }
        compat_system_table->configuration_table = (uint32_t)(uint64_t)array;
        compat_system_table->number_of_table_entries = (uint32_t)count;
    } else {
        efi_configuration_table *array = (efi_configuration_table *)fake_low_alloc(count * 24 + 1);
        for (size_t i = 0; i < count; i++)
            array[i] = {firmware.config_tables[i].first, firmware.config_tables[i].second};
        native_system_table->configuration_table = array;
        native_system_table->number_of_table_entries = count;
    }
}

}  // namespace

// Hands out memory from a region that only moves forward, and there is no matching free. MAP_32BIT
// keeps the region in the low 2 GiB, so each returned address survives being cut to 32 bits.
// Blocks are aligned to 16 bytes.
void *fake_low_alloc(uint64_t size)
{
    // A request larger than a whole arena could not be met by a fresh one either, so it is refused
    // before one is mapped.
    if (size > low_arena_size) {
        std::fprintf(stderr, "fake firmware: %llu bytes of low memory asked for at once\n", (unsigned long long)size);
        std::abort();
    }
    // Rounds up to the next multiple of 16. With 17 bytes used, the next block starts at 32.
    uint64_t start = (low_arena_used + 15) & ~15ull;
    // A full arena stays mapped, so what it handed out stays valid; a repeated run of the
    // suites (--gtest_repeat) goes on in a fresh one.
    if (!low_arena || start + size > low_arena_size) {
        low_arena = (uint8_t *)mmap(nullptr, low_arena_size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (low_arena == MAP_FAILED) {
            std::perror("fake firmware: mmap(MAP_32BIT)");
            std::abort();
        }
        start = 0;
    }
    low_arena_used = start + size;
    return low_arena + start;
}

std::string fake_guid_key(const efi_guid &guid)
{
    // The length is given explicitly because a GUID may contain zero bytes, which would otherwise
    // end the string early.
    return std::string((const char *)&guid, 16);
}

void fake_firmware_add_config_table(const efi_guid &guid, void *table)
{
    // Appends without looking for an existing entry, unlike InstallConfigurationTable, so a test
    // can build a list that holds the same GUID twice.
    firmware.config_tables.push_back({guid, table});
    rebuild_config_array();
}

void fake_firmware_add_protocol(const efi_guid &guid, void *interface)
{
    firmware.protocols.push_back({guid, interface});
}

void fake_firmware_add_handle_protocol(uint64_t handle, const efi_guid &guid, void *interface)
{
    // Registering the same handle and GUID again replaces the interface, whereas
    // fake_firmware_add_protocol keeps the earlier one in front.
    firmware.handle_protocols[{handle, fake_guid_key(guid)}] = interface;
}

void fake_firmware_fail_next(const std::string &service, std::vector<efi_status> statuses)
{
    auto &queue = firmware.failures[service];
    // Adds behind statuses still waiting, so several calls build one sequence. The name must match
    // the one the body logs, such as "Pci.Read"; a name that no body uses simply stays queued.
    queue.insert(queue.end(), statuses.begin(), statuses.end());
}

// Builds an interface whose services find the measurement through a stored pointer. The
// measurement is not copied, so it must outlive the interface.
void *fake_measurement_protocol(fake_measurement *measurement)
{
    void *interface = fake_low_alloc(pci_device_slot + 8);
    std::memset(interface, 0, pci_device_slot + 8);
    install_service(interface, "GetEventLog");
    install_service(interface, "HashLogExtendEvent");
    // Without cc this slot stays null from the clearing above.
    if (measurement->cc)
        install_service(interface, "MapPcrToMrIndex");
    *(fake_measurement **)((uint8_t *)interface + pci_device_slot) = measurement;
    return interface;
}

void *fake_rng_protocol()
{
    void *interface = fake_low_alloc(sizeof(efi_rng_protocol));
    install_service(interface, "GetRNG");
    return interface;
}

void fake_firmware_add_load_file2(const std::vector<uint8_t> &data)
{
    firmware.load_file2_present = true;
    firmware.load_file2_data = data;
    void *interface = fake_low_alloc(8);
    install_service(interface, "LoadFile");
    // Makes the interface reachable from the handle that LocateDevicePath returns. A caller finds
    // the handle by path first and then asks HandleProtocol for it.
    fake_firmware_add_handle_protocol(load_file2_handle, EFI_LOAD_FILE2_PROTOCOL_GUID, interface);
}

void fake_firmware_add_volume(uint64_t device_handle)
{
    auto *file_system = (efi_simple_file_system_protocol *)fake_low_alloc(sizeof(efi_simple_file_system_protocol));
    file_system->revision = 0x10000;
    install_service(file_system, "OpenVolume");
    // Registers the volume under its handle only. LocateDevicePath reports a volume through
    // path_volume_handle, which a test sets separately.
    fake_firmware_add_handle_protocol(device_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, file_system);
}

void *fake_smbios_protocol()
{
    void **interface = (void **)fake_low_alloc(5 * sizeof(void *));
    std::memset(interface, 0, 5 * sizeof(void *));
    install_service(interface, "GetNext");
    return interface;
}

void *fake_uga_protocol(fake_uga_mode *mode)
{
    void **interface = (void **)fake_low_alloc(2 * sizeof(void *));
    install_service(interface, "UGA.GetMode");
    interface[1] = mode;  // at 8 in either layout
    return interface;
}

void *fake_pci_io_protocol(fake_pci_device *device)
{
    void *interface = fake_low_alloc(pci_device_slot + 8);
    for (const char *member : {"Pci.Read", "Pci.Write", "GetLocation"})
        install_service(interface, member);
    *(fake_pci_device **)((uint8_t *)interface + pci_device_slot) = device;
    // The claimed size may exceed the bytes actually copied, so tests can present an image whose
    // length does not match. An empty ROM gives a null pointer, though its claimed size can still
    // be nonzero.
    uint64_t rom_size = device->rom.size() + device->rom_size_extra;
    void *rom = device->rom.empty() ? nullptr : fake_low_alloc(device->rom.size());
    if (rom)
        std::memcpy(rom, device->rom.data(), device->rom.size());
    // The ROM fields follow 18 function slots: 18 times 4 is 0x48, and 18 times 8 is 0x90. The
    // size takes 8 bytes in both layouts, and only the pointer after it changes width.
    if (firmware.compat) {
        std::memcpy((uint8_t *)interface + 0x48, &rom_size, 8);
        uint32_t image = (uint32_t)(uint64_t)rom;
        std::memcpy((uint8_t *)interface + 0x50, &image, 4);
    } else {
        std::memcpy((uint8_t *)interface + 0x90, &rom_size, 8);
        std::memcpy((uint8_t *)interface + 0x98, &rom, 8);
    }
    return interface;
}

// Everything a test sets up must come after this call, because it discards the state, the queued
// failures and the registered routines. Tables from an earlier test stay mapped but are no longer
// published.
void fake_firmware_reset(bool compat)
{
    firmware = fake_firmware_state{};
    test_routines.clear();
    // Must precede the first install_service, since set_slot reads the mode to choose the slot
    // width and the kind of entry.
    firmware.compat = compat;
    firmware.memory_map = {
        {EfiConventionalMemory, 0, 0x100000, 0, 0x700, 0xf},     // RAM [1 MiB, 8 MiB)
        {EfiConventionalMemory, 0, 0x1000000, 0, 0x10000, 0xf},  // RAM [16 MiB, 272 MiB)
    };

    boot_table = fake_low_alloc(sizeof(efi_boot_services));
    std::memset(boot_table, 0, sizeof(efi_boot_services));
    for (const char *service : {"AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
                                "HandleProtocol", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
                                "Exit", "ExitBootServices", "DisconnectController", "LocateProtocol"})
        install_service(boot_table, service);

    runtime_table = fake_low_alloc(sizeof(efi_runtime_services));
    std::memset(runtime_table, 0, sizeof(efi_runtime_services));
    install_service(runtime_table, "GetVariable");
    install_service(runtime_table, "SetVariable");

    con_out_interface = fake_low_alloc(sizeof(efi_simple_text_output_protocol));
    std::memset(con_out_interface, 0, sizeof(efi_simple_text_output_protocol));
    install_service(con_out_interface, "OutputString");

    static const char16 vendor[] = L"Fake";
    // Copied into the arena because the 32-bit system table has only 4 bytes for this pointer, and
    // a static array may lie above that range.
    char16 *vendor_copy = (char16 *)fake_low_alloc(sizeof vendor);
    std::memcpy(vendor_copy, vendor, sizeof vendor);

    if (compat) {
        compat_system_table = (efi_system_table32 *)fake_low_alloc(sizeof(efi_system_table32));
        std::memset(compat_system_table, 0, sizeof(efi_system_table32));
        compat_system_table->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        compat_system_table->hdr.revision = 0x20046;
        compat_system_table->firmware_vendor = (uint32_t)(uint64_t)vendor_copy;
        compat_system_table->con_out = (uint32_t)(uint64_t)con_out_interface;
        compat_system_table->boot_services = (uint32_t)(uint64_t)boot_table;
        compat_system_table->runtime_services = (uint32_t)(uint64_t)runtime_table;
        firmware_system_table = (uint64_t)compat_system_table;
        firmware_is_64bit = 0;
    } else {
        native_system_table = (efi_system_table *)fake_low_alloc(sizeof(efi_system_table));
        std::memset(native_system_table, 0, sizeof(efi_system_table));
        native_system_table->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        native_system_table->hdr.revision = 0x20046;
        native_system_table->firmware_vendor = vendor_copy;
        native_system_table->con_out = (efi_simple_text_output_protocol *)con_out_interface;
        native_system_table->boot_services = (efi_boot_services *)boot_table;
        native_system_table->runtime_services = (efi_runtime_services *)runtime_table;
        firmware_system_table = (uint64_t)native_system_table;
        firmware_is_64bit = 1;
    }
    // Comes last because it writes through the system table made just above. It also gives an
    // empty list a valid array pointer.
    rebuild_config_array();
}

std::string fake_console_text()
{
    std::string text;
    for (char16_t unit : firmware.console) {
        if (unit < 0x80) {
            text.push_back((char)unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", (unsigned)unit);
            text += escaped;
        }
    }
    return text;
}

// Matches only the start of a live block; an address inside one, or a freed block, gives null. The
// result points at the record itself, so changes made through it are seen by later calls.
fake_pool_block *fake_pool_block_at(const void *address)
{
    for (auto &block : firmware.pool)
        if (block.address == (uint64_t)address && !block.freed)
            return &block;
    return nullptr;
}

// Runs the body on a thread whose stack lies in the low arena. Addresses of its local variables
// then fit in 32 bits, which a 32-bit firmware call needs when it is given pointers to them.
void fake_run_on_low_stack(const std::function<void()> &body)
{
    constexpr size_t stack_size = 1 << 20;
    void *stack = fake_low_alloc(stack_size + 4096);
    // The stack start is rounded up to a page boundary. The extra 4096 bytes asked for above keep
    // the full 1 MiB available after rounding.
    stack = (void *)(((uint64_t)stack + 4095) & ~4095ull);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, stack_size);
    pthread_t thread;
    auto run = [](void *argument) -> void * {
        (*(const std::function<void()> *)argument)();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, (void *)&body) != 0) {
        std::fprintf(stderr, "fake firmware: no low-stack thread\n");
        std::abort();
    }
    // The body is passed by address and belongs to the caller, so waiting here keeps it alive
    // until the thread has finished with it. The caller also sees all its effects on return.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// ---- The 32-bit call path ----

std::vector<fake_routine> test_routines;

// Stands in for the switch to 32-bit code. The function value is a routine number, not an address:
// 0x1003 runs services[3], and 0x9002 runs the third test routine. Any other value aborts.
extern "C" uint64_t call_32bit_firmware(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                        uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    // Cut to 32 bits before anything reads them, so a pointer above 4 GiB loses its upper half
    // just as it would in a real 32-bit call.
    uint32_t a[8] = {(uint32_t)a1, (uint32_t)a2, (uint32_t)a3, (uint32_t)a4,
                     (uint32_t)a5, (uint32_t)a6, (uint32_t)a7, (uint32_t)a8};
    uint32_t id = (uint32_t)function;
    efi_status status;
    std::string service;
    uint64_t args[8] = {};
    if (id >= id_service && id - id_service < service_count) {
        service = services[id - id_service].name;
        compat_arguments(services[id - id_service], a, args);
        status = services[id - id_service].body(args);
    } else if (id >= id_test_routine && id - id_test_routine < test_routines.size()) {
        service = "routine";
        // Test routines get the raw cells, because no argument pattern exists for them. A 64-bit
        // argument therefore takes two entries here, low half first, but one entry when the same
        // routine is called natively.
        for (int i = 0; i < 8; i++)
            args[i] = a[i];
        status = test_routines[id - id_test_routine](args);
    } else {
        std::fprintf(stderr, "fake firmware: call of unknown 32-bit routine %#x\n", id);
        std::abort();
    }
    // Recorded after the body returns, so a call made from inside a routine appears before the one
    // that contains it. The cells are stored undecoded, as the caller passed them.
    fake_compat_call call{service, {}};
    std::memcpy(call.args, a, sizeof a);
    firmware.compat_calls.push_back(call);
    // Garbage in the upper half: the caller must look at EAX alone.
    return 0xdead000000000000ull | to_compat_status(status);
}

// ---- Routines of the tests ----

namespace {

// Native entries are created at compile time, so their number is fixed. The limit counts routines
// registered since the last reset and holds in compat mode too.
constexpr size_t native_routine_count = 64;

template <size_t index>
efi_status EFIAPI native_routine(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                 uint64_t a7, uint64_t a8)
{
    const uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    // Looks the routine up at the time of the call, so an entry serves whichever routine currently
    // holds its index. After a reset an old pointer may reach a different routine or none.
    return test_routines[index](args);
}

template <size_t... index>
constexpr auto native_routine_table(std::index_sequence<index...>)
{
    return std::array<void *, sizeof...(index)>{(void *)native_routine<index>...};
}

const auto native_routines = native_routine_table(std::make_index_sequence<native_routine_count>{});

}  // namespace

uint64_t fake_firmware_routine(fake_routine routine)
{
    size_t index = test_routines.size();
    if (index >= native_routine_count) {
        std::fprintf(stderr, "fake firmware: too many test routines\n");
        std::abort();
    }
    test_routines.push_back(std::move(routine));
    // The result is what a caller would find in a function slot: a number such as 0x9000 for the
    // first routine in compat mode, or the address of a native entry otherwise.
    return firmware.compat ? id_test_routine + index : (uint64_t)native_routines[index];
}

void fake_firmware_set_slot(void *table, uint32_t header_bytes, uint32_t slot, fake_routine routine)
{
    uint64_t value = fake_firmware_routine(std::move(routine));
    // The same value is passed in both forms, and set_slot uses only the one that fits the mode.
    // Any service installed in the slot before is replaced.
    set_slot(table, header_bytes, slot, (void *)value, (uint32_t)value);
}

void fake_firmware_set_boot_service(uint32_t slot, fake_routine routine)
{
    // Changes the table built by the latest reset, so an override lasts until the next one. The
    // slot counts from the first member after the table header.
    fake_firmware_set_slot(boot_table, sizeof(efi_table_header), slot, std::move(routine));
}

void fake_firmware_set_con_in(void *interface)
{
    // The 32-bit field keeps only the low half of the address, so in compat mode the interface
    // should come from fake_low_alloc.
    if (firmware.compat)
        compat_system_table->con_in = (uint32_t)(uint64_t)interface;
    else
        native_system_table->con_in = interface;
}

void fake_put_cell(uint64_t address, uint64_t value)
{
    // Gives test routines the same width rule as the built-in services when they fill a caller's
    // output.
    put_cell(address, value);
}
