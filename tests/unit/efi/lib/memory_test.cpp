// Memory-map snapshots, ExitBootServices with its retry, page allocation, configuration
// tables, page protection and the PCI bus-mastering shutdown, natively and on 32-bit
// firmware.
#include <algorithm>
#include <cstring>
#include <vector>

#include "efi/lib/memory.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// Adds nothing to its base; it gives these tests a suite name of their own. GetParam() is true for
// the run on 32-bit firmware.
struct memory_test : efi_both_layouts {};

// Replaces the firmware's map rather than adding to it. Entries are one page long and start 0x2000
// apart, so a free page lies between neighbours and no two of them touch.
void fill_map(size_t descriptors)
{
    firmware.memory_map.clear();
    for (size_t i = 0; i < descriptors; i++)
        firmware.memory_map.push_back({EfiConventionalMemory, 0, 0x100000 + i * 0x2000, 0, 1, 0});
}

TEST_P(memory_test, SnapshotSizedWithRoomFor32More)
{
    fill_map(100);  // 4800 bytes of 48-byte descriptors
    memory_map_record *record = nullptr;
    run([&] { EXPECT_EQ(get_memory_map_alloc(&record, false), EFI_SUCCESS); });
    ASSERT_NE(record, nullptr);
    // 6336 is the 4800 bytes in use plus 32 * 48 = 1536 spare bytes. The spare room lets the map
    // grow between the size probe and the read.
    EXPECT_EQ(record->buffer_size, 6336u);
    EXPECT_EQ(record->memory_map_size, 4800u);
    EXPECT_EQ(record->descriptor_size, 48u);
    EXPECT_EQ(record->memory_map_key, firmware.map_key);
    auto *block = fake_pool_block_at(record);
    ASSERT_NE(block, nullptr);
    // The record and its descriptors share one pool block, so one free releases both. The 40 bytes
    // beyond buffer_size hold the record's own fields, and the figure is the same in both layouts.
    EXPECT_EQ(block->size, 6376u);
    EXPECT_EQ(block->type, (uint32_t)EfiLoaderData);
    // With false as the second argument the snapshot stays private: no configuration table may
    // point at it.
    EXPECT_TRUE(firmware.config_tables.empty());
}

TEST_P(memory_test, InstalledSnapshotIsTheKernelsTable)
{
    memory_map_record *record = nullptr;
    run([&] { EXPECT_EQ(get_memory_map_alloc(&record, true), EFI_SUCCESS); });
    // An installed record gets another memory type than the EfiLoaderData of a private one, and
    // the lookup below must return the very same pointer, not a copy.
    EXPECT_EQ(fake_pool_block_at(record)->type, (uint32_t)EfiACPIReclaimMemory);
    efi_guid guid = BOOT_MEMORY_MAP_TABLE_GUID;
    run([&] { EXPECT_EQ(find_config_table(guid), record); });
}

TEST_P(memory_test, SnapshotFailures)
{
    memory_map_record *record = nullptr;
    // A probe that succeeds is as wrong as one that fails.
    fake_firmware_fail_next("GetMemoryMap", {EFI_SUCCESS});
    // The first GetMemoryMap call only asks for the size and is expected to be refused. A success
    // there gives no usable size, so it becomes EFI_LOAD_ERROR.
    run([&] { EXPECT_EQ(get_memory_map_alloc(&record, false), EFI_LOAD_ERROR); });
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    run([&] { EXPECT_EQ(get_memory_map_alloc(&record, true), EFI_OUT_OF_RESOURCES); });
    // Neither failure may leave a pointer behind in the caller's variable.
    EXPECT_EQ(record, nullptr);

    // The map grows by more than 32 descriptors between probe and read: the table is
    // removed again and the record freed.
    fill_map(10);
    // The hook runs on each GetMemoryMap call: the first is the probe, the second the read. With
    // 10 descriptors probed the buffer holds 42 * 48 = 2016 bytes, while 43 descriptors need 2064,
    // so the read falls short by exactly one.
    int reads = 0;
    firmware.before_get_memory_map = [&] {
        if (++reads == 2)
            fill_map(10 + 33);
    };
    run([&] { EXPECT_EQ(get_memory_map_alloc(&record, true), EFI_BUFFER_TOO_SMALL); });
    EXPECT_EQ(record, nullptr);
    // The table entry has to go along with the record, or it would point at freed memory.
    EXPECT_TRUE(firmware.config_tables.empty());
    for (const auto &block : firmware.pool)
        EXPECT_TRUE(block.freed);
}

// What record_exit saw on its latest call, and in result the status it is to answer with. The
// tests read it after the exit attempt to count callbacks and to compare the key and the record.
struct exit_context {
    int calls = 0;
    uint64_t last_key = 0;
    memory_map_record *last_map = nullptr;
    efi_status result = EFI_SUCCESS;
};

// The callback that exit_boot_services_with_map runs with a fresh map before each exit attempt. An
// error from it stops the exit, as ExitBootServicesFailures checks.
efi_status record_exit(memory_map_record *map, void *context)
{
    auto *c = (exit_context *)context;
    c->calls++;
    c->last_key = map->memory_map_key;
    c->last_map = map;
    return c->result;
}

TEST_P(memory_test, ExitBootServicesFirstTime)
{
    exit_context context;
    run([&] { EXPECT_EQ(exit_boot_services_with_map((efi_handle)0x77, &context, record_exit), EFI_SUCCESS); });
    EXPECT_TRUE(firmware.exited);
    EXPECT_EQ(context.calls, 1);
}

TEST_P(memory_test, ExitBootServicesRetriesOnceWithTheSameRecord)
{
    // The number of exit attempts the fake refuses because of a stale key; here the first fails
    // and the second goes through.
    firmware.exit_boot_stale_keys = 1;
    exit_context context;
    run([&] { EXPECT_EQ(exit_boot_services_with_map((efi_handle)0x77, &context, record_exit), EFI_SUCCESS); });
    EXPECT_TRUE(firmware.exited);
    // The callback runs again for the retry, because the key it saw the first time is no longer
    // valid. Its last key must be the one the firmware accepted.
    EXPECT_EQ(context.calls, 2);
    EXPECT_EQ(context.last_key, firmware.map_key);
    efi_guid guid = BOOT_MEMORY_MAP_TABLE_GUID;
    // The record installed before the first attempt is still the one in the table, so the retry
    // refilled it in place.
    run([&] { EXPECT_EQ(find_config_table(guid), context.last_map); });
    // After the failed attempt only the map and the exit itself were touched.
    auto failed = std::find(firmware.calls.begin(), firmware.calls.end(), "ExitBootServices");
    // The list starts behind the first ExitBootServices. A single GetMemoryMap means no new size
    // probe, and the absence of AllocatePool means the refresh has to fit into the spare room of
    // the first buffer.
    std::vector<std::string> after(failed + 1, firmware.calls.end());
    EXPECT_EQ(after, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
}

TEST_P(memory_test, ExitBootServicesGivesUpAfterTheSecondStaleKey)
{
    // One refusal more than the single retry covers. The caller then gets the stale-key status,
    // EFI_INVALID_PARAMETER, and boot services remain in place.
    firmware.exit_boot_stale_keys = 2;
    exit_context context;
    run([&] {
        EXPECT_EQ(exit_boot_services_with_map((efi_handle)0x77, &context, record_exit), EFI_INVALID_PARAMETER);
    });
    EXPECT_FALSE(firmware.exited);
    EXPECT_EQ(std::count(firmware.calls.begin(), firmware.calls.end(), "ExitBootServices"), 2);
}

TEST_P(memory_test, ExitBootServicesFailures)
{
    exit_context context;
    context.result = EFI_ACCESS_DENIED;
    run([&] { EXPECT_EQ(exit_boot_services_with_map((efi_handle)0x77, &context, record_exit), EFI_ACCESS_DENIED); });
    // When the callback refuses, the firmware must not be asked to exit at all.
    EXPECT_EQ(std::count(firmware.calls.begin(), firmware.calls.end(), "ExitBootServices"), 0);

    // Any refusal other than a stale key is final.
    context = {};
    // The context was reset first, so the callback succeeds again and the error can only come from
    // the firmware. One callback call shows that no retry followed.
    fake_firmware_fail_next("ExitBootServices", {EFI_DEVICE_ERROR});
    run([&] { EXPECT_EQ(exit_boot_services_with_map((efi_handle)0x77, &context, record_exit), EFI_DEVICE_ERROR); });
    EXPECT_EQ(context.calls, 1);
}

TEST_P(memory_test, RefreshFailureAfterStaleKeyIsReturned)
{
    firmware.exit_boot_stale_keys = 1;
    exit_context context;
    int reads = 0;
    // The fake consumes a queued failure only when asked: queue it after the second read.
    firmware.before_get_memory_map = [&] {
        // Queued from within the second read, the failure does not hit that read but the third,
        // which is the refresh after the stale key. That is why one callback and one exit attempt
        // are still seen below.
        if (++reads == 2)
            fake_firmware_fail_next("GetMemoryMap", {EFI_DEVICE_ERROR});
    };
    run([&] { EXPECT_EQ(exit_boot_services_with_map((efi_handle)0x77, &context, record_exit), EFI_DEVICE_ERROR); });
    EXPECT_EQ(context.calls, 1);
    EXPECT_EQ(std::count(firmware.calls.begin(), firmware.calls.end(), "ExitBootServices"), 1);
}

// One request and what must reach the firmware for it: the page count, and the highest allowed
// address as passed natively and on 32-bit firmware.
struct pages_case {
    uint64_t size;
    uint64_t max_address;
    uint64_t expected_pages;
    uint64_t expected_limit64;
    uint64_t expected_limit32;
};

TEST_P(memory_test, PagesBelowALimit)
{
    // Sizes round up to whole pages: 0x1001 bytes take 2. The limit is inclusive and drops to the
    // last byte of a page that fits whole, so 0x1000 becomes 0xfff while 0x1fff stays. On 32-bit
    // firmware it is also capped at 0xffffffff.
    const pages_case cases[] = {
        {1, ~0ull, 1, ~0ull, 0xffffffff},
        {0x1000, ~0ull, 1, ~0ull, 0xffffffff},
        {0x1001, ~0ull, 2, ~0ull, 0xffffffff},
        {0x1000, 0x1000, 1, 0xfff, 0xfff},  // the page at 0x1000 would end above it
        {0x1000, 0x1fff, 1, 0x1fff, 0x1fff},
        {0x1000, 0x100000000ull, 1, 0xffffffff, 0xffffffff},
        {0x1000, 0x17fffffffull, 1, 0x17fffffffull, 0xffffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        firmware.page_calls.clear();
        // A marker that is not page-aligned, so it cannot be mistaken for an allocated page. The
        // failure checks after the loop use the same value to show that the output is left alone.
        uint64_t address = 0x5a5a;
        run([&] { alloc_pages_below(c.size, &address, c.max_address); });
        ASSERT_EQ(firmware.page_calls.size(), 1u);
        EXPECT_EQ(firmware.page_calls[0].kind, (uint32_t)AllocateMaxAddress);
        EXPECT_EQ(firmware.page_calls[0].memory_type, (uint32_t)EfiLoaderData);
        EXPECT_EQ(firmware.page_calls[0].pages, c.expected_pages);
        EXPECT_EQ(firmware.page_calls[0].address_in, GetParam() ? c.expected_limit32 : c.expected_limit64);
    }
    uint64_t address = 0x5a5a;
    fake_firmware_fail_next("AllocatePages", {EFI_OUT_OF_RESOURCES});
    run([&] { EXPECT_EQ(alloc_pages_below(0x1000, &address, ~0ull), EFI_OUT_OF_RESOURCES); });
    EXPECT_EQ(address, 0x5a5au);

    // A size whose page count does not fit in 64 bits asks the firmware for nothing.
    firmware.page_calls.clear();
    // The size is 0xfffffffffffff001. Adding 0xfff to round it up gives exactly 2^64, which wraps
    // to 0, so without a check the request would turn into one for 0 pages.
    run([&] { EXPECT_EQ(alloc_pages_below(~0ull - 0xffe, &address, ~0ull), EFI_OUT_OF_RESOURCES); });
    EXPECT_TRUE(firmware.page_calls.empty());
    EXPECT_EQ(address, 0x5a5au);
}

TEST_P(memory_test, FreePagesSized)
{
    // The size comes first, then the address. Size 0 must return without any firmware call.
    run([] { free_pages_sized(0, 0x200000); });
    EXPECT_TRUE(firmware.calls.empty());
    // 0x2001 bytes round up to 3 pages, as in the allocation. The address lies above 4 GiB, so
    // losing its high half would show.
    run([] { free_pages_sized(0x2001, 0x123456789000ull); });
    ASSERT_EQ(firmware.freed_pages.size(), 1u);
    // On 32-bit firmware the high half travels as its own argument.
    EXPECT_EQ(firmware.freed_pages[0].first, GetParam() ? 0x123456789000ull : 0x123456789000ull);
    EXPECT_EQ(firmware.freed_pages[0].second, 3u);
}

TEST_P(memory_test, ConfigTableByGuid)
{
    // Low memory keeps the pointers within 32 bits, which the 32-bit layout of the table needs.
    auto *tables = (uint32_t *)fake_low_alloc(5 * sizeof(uint32_t));
    for (int i = 0; i < 5; i++) {
        efi_guid guid = {0x1000u + i, 1, 2, {3, 4, 5, 6, 7, 8, 9, (uint8_t)i}};
        fake_firmware_add_config_table(guid, &tables[i]);
    }
    efi_guid wanted = {0x1003, 1, 2, {3, 4, 5, 6, 7, 8, 9, 3}};
    // Differs from the wanted GUID only in its last byte, so a comparison that stops early would
    // wrongly find tables[3].
    efi_guid missing = {0x1003, 1, 2, {3, 4, 5, 6, 7, 8, 9, 9}};
    run([&] {
        EXPECT_EQ(find_config_table(wanted), &tables[3]);
        EXPECT_EQ(find_config_table(missing), nullptr);
    });
}

// TEST_P bodies run only once their suite is instantiated, so each fixture here needs a line like
// this.
EFI_BOTH_LAYOUTS(memory_test);

// protect_code_range through the memory-attribute protocol or the DXE services, each
// firmware call recorded as (member, base, length, attributes) whatever the layout.
struct protection_call {
    const char *member;
    uint64_t base, length, attributes;
    bool operator==(const protection_call &) const = default;
};

struct protection_test : efi_both_layouts {
    // Filled by the fake members in the order they are called, whichever interface they belong to;
    // tests clear it between steps.
    std::vector<protection_call> calls;
    std::vector<efi_gcd_memory_space_descriptor> space;  // what GetMemorySpaceDescriptor answers

    // Argument i of a call, counting an efi_u64 as one: on 32-bit firmware those come
    // as two cells, low half first, after a 4-byte self where there is one.
    uint64_t argument(const uint64_t *args, int first_u64, int index)
    {
        if (!GetParam())
            return args[first_u64 + index];
        // With one cell for self, first_u64 is 1 and argument 1 sits in cells 3 (low) and 4
        // (high); natively it is cell 2 alone.
        return args[first_u64 + 2 * index] | args[first_u64 + 2 * index + 1] << 32;
    }

    // The two statuses are what the fake members answer. A call is recorded before its status is
    // returned, so failed calls appear in the list too.
    void add_attribute_protocol(efi_status set_status = EFI_SUCCESS, efi_status clear_status = EFI_SUCCESS)
    {
        void *interface = fake_low_alloc(sizeof(efi_memory_attribute_protocol));
        std::memset(interface, 0, sizeof(efi_memory_attribute_protocol));
        auto member = [&](const char *name, efi_status status) {
            // Name, status and interface are captured by value because the firmware call comes
            // after this function has returned. The first argument must be the interface itself.
            return [this, name, status, interface](const uint64_t *args) -> efi_status {
                EXPECT_EQ(args[0], (uint64_t)interface);
                calls.push_back({name, argument(args, 1, 0), argument(args, 1, 1), argument(args, 1, 2)});
                return status;
            };
        };
        // The offset is 0 because this protocol starts directly with its members; the DXE table
        // below has a header to skip.
        fake_firmware_set_slot(interface, 0, EFI_MEMBER_SLOT(efi_memory_attribute_protocol, set_memory_attributes),
                               member("set", set_status));
        fake_firmware_set_slot(interface, 0, EFI_MEMBER_SLOT(efi_memory_attribute_protocol, clear_memory_attributes),
                               member("clear", clear_status));
        // Calling the helper again points this at a new interface, which is how one test switches
        // to other statuses.
        memory_attribute_interface = (uint64_t)interface;
    }

    void add_dxe_services()
    {
        auto *table = (efi_dxe_services_table *)fake_low_alloc(sizeof(efi_dxe_services_table));
        std::memset(table, 0, sizeof *table);
        table->hdr.signature = EFI_DXE_SERVICES_SIGNATURE;
        fake_firmware_set_slot(table, sizeof(efi_table_header),
                               EFI_MEMBER_SLOT(efi_dxe_services_table, get_memory_space_descriptor),
                               [this](const uint64_t *args) -> efi_status {
                                   uint64_t base = argument(args, 0, 0);
                                   // These members take no self, so base comes first. It fills
                                   // cells 0 and 1 on 32-bit firmware, which moves the output
                                   // pointer to cell 2.
                                   auto *out = (efi_gcd_memory_space_descriptor *)args[GetParam() ? 2 : 1];
                                   // The first descriptor that contains base wins. The offset is
                                   // compared with the length, so no end address is computed that
                                   // could overflow. A length of 0 counts as 1 here, so that an
                                   // empty descriptor can still be returned for its own base.
                                   for (const auto &descriptor : space)
                                       if (base >= descriptor.base_address &&
                                           base - descriptor.base_address < descriptor.length + !descriptor.length) {
                                           *out = descriptor;
                                           return EFI_SUCCESS;
                                       }
                                   return EFI_NOT_FOUND;
                               });
        fake_firmware_set_slot(
            table, sizeof(efi_table_header), EFI_MEMBER_SLOT(efi_dxe_services_table, set_memory_space_attributes),
            [this](const uint64_t *args) -> efi_status {
                // Only recorded: the descriptors in space keep their attributes, so later walks
                // see the same state.
                calls.push_back({"space", argument(args, 0, 0), argument(args, 0, 1), argument(args, 0, 2)});
                return EFI_SUCCESS;
            });
        dxe_services_table = (uint64_t)table;
    }
};

TEST_P(protection_test, AttributeProtocolMakesThePagesReadOnlyAndExecutable)
{
    add_attribute_protocol();
    add_dxe_services();  // not asked when the protocol exists
    // [0x1234567, 0x1236567) covers the pages [0x1234000, 0x1237000).
    run([] { EXPECT_EQ(protect_code_range(0x1234567, 0x2000), EFI_SUCCESS); });
    // Write access goes first and execution is allowed second, both over the same whole pages. The
    // DXE fake would have added a "space" entry.
    EXPECT_EQ(calls, (std::vector<protection_call>{{"set", 0x1234000, 0x3000, EFI_MEMORY_RO},
                                                   {"clear", 0x1234000, 0x3000, EFI_MEMORY_XP}}));
    EXPECT_TRUE(firmware.console.empty());
}

TEST_P(protection_test, AttributeProtocolFailuresAreReported)
{
    add_attribute_protocol(EFI_UNSUPPORTED);
    run([] { EXPECT_EQ(protect_code_range(0x2000000, 0x1000), EFI_UNSUPPORTED); });
    EXPECT_EQ(calls.size(), 1u);  // nothing cleared after a failed set
    EXPECT_EQ(fake_console_text(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

    calls.clear();
    firmware.console.clear();
    // Now the first step succeeds and the second fails, so both calls are recorded and the status
    // of the second is returned.
    add_attribute_protocol(EFI_SUCCESS, EFI_DEVICE_ERROR);
    run([] { EXPECT_EQ(protect_code_range(0x2000000, 0x1000), EFI_DEVICE_ERROR); });
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(fake_console_text(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_P(protection_test, DxeServicesLiftProtectionFromSystemMemoryOnly)
{
    add_dxe_services();
    // Three neighbours without gaps, so the walk can go from one to the next. Each gives base,
    // length, capabilities, attributes and type.
    space = {
        {0x1000000, 0x200000, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, 0, nullptr, nullptr},  // [16, 18) MiB
        {0x1200000, 0x100000, 0, EFI_MEMORY_RO, 1, 0, nullptr, nullptr},  // [18, 19) MiB, not system memory
        {0x1300000, 0x100000, 0, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory, 0, nullptr, nullptr},  // unprotected
    };
    // [0x11ff000, 0x137f000): only the piece inside the first descriptor changes.
    run([] { EXPECT_EQ(protect_code_range(0x11ff000, 0x180000), EFI_SUCCESS); });
    // The range starts 0x1000 bytes before the first descriptor ends at 0x1200000, so only that
    // page changes. The second is skipped for its type, the third because it has neither RO nor XP
    // set.
    EXPECT_EQ(calls, (std::vector<protection_call>{{"space", 0x11ff000, 0x1000, EFI_MEMORY_WB}}));

    // A range inside one protected descriptor is clipped to its own pages.
    calls.clear();
    run([] { EXPECT_EQ(protect_code_range(0x1000800, 0x1000), EFI_SUCCESS); });
    // [0x1000800, 0x1001800) widens to [0x1000000, 0x1002000), hence 0x2000 bytes and not the
    // whole 2 MiB of the descriptor.
    EXPECT_EQ(calls, (std::vector<protection_call>{{"space", 0x1000000, 0x2000, EFI_MEMORY_WB}}));
}

TEST_P(protection_test, DxeWalkEndsAtAnUnknownOrEmptyDescriptor)
{
    add_dxe_services();
    // No descriptor answers: the walk ends at once, still a success.
    run([] { EXPECT_EQ(protect_code_range(0x1000000, 0x1000), EFI_SUCCESS); });
    EXPECT_TRUE(calls.empty());
    // A descriptor that ends where the walk stands does not move it on.
    space = {{0x1000000, 0, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, 0, nullptr, nullptr}};
    // The empty descriptor ends at its own base, so a walk that went on from its end would ask for
    // the same address forever. The test finishes only if the walk stops there.
    run([] { EXPECT_EQ(protect_code_range(0x1000000, 0x1000), EFI_SUCCESS); });
    EXPECT_TRUE(calls.empty());
}

TEST_P(protection_test, NeitherInterfaceIsASuccessWithoutCalls)
{
    run([] { EXPECT_EQ(protect_code_range(0x1000000, 0x1000), EFI_SUCCESS); });
    // Both call lists are checked, so a firmware call made in either layout would show.
    EXPECT_TRUE(firmware.calls.empty());
    EXPECT_TRUE(firmware.compat_calls.empty());
}

EFI_BOTH_LAYOUTS(protection_test);

struct pci_test : efi_both_layouts {
    // The columns are bus, class with subclass, command register, and whether a write to the
    // device fails. Bit 2 (0x4) of the command register enables bus mastering. The index matters:
    // device i gets handle 0x5000 + i.
    fake_pci_device devices[6] = {
        {2, 0x0300, 0x7, false},  // display on bus 2: stays
        {2, 0x0380, 0x7, false},  // other display class: disconnected
        {0, 0x0200, 0x7, false},  // bus 0: stays
        {0, 0x0604, 0x7, false},  // bridge on bus 0: bus mastering cleared
        {3, 0x0604, 0x3, false},  // bridge without bus mastering: untouched
        {4, 0x0604, 0x7, true},   // bridge whose write fails
    };
    void add_devices()
    {
        efi_guid guid = EFI_PCI_IO_PROTOCOL_GUID;
        for (int i = 0; i < 6; i++) {
            uint64_t handle = 0x5000 + i;
            firmware.pci_handles.push_back(handle);
            // The protocol works on the fixture's own array element, so the tests can read the
            // resulting command values from devices.
            fake_firmware_add_handle_protocol(handle, guid, fake_pci_io_protocol(&devices[i]));
        }
    }
};

TEST_P(pci_test, DisconnectsAndClearsBusMastering)
{
    add_devices();
    run([] { disable_pci_bus_mastering(); });
    // Devices 1, 4 and 5 are off bus 0 and not of class 0x0300. Bridges are no exception to the
    // disconnect.
    EXPECT_EQ(firmware.disconnected, (std::vector<uint64_t>{0x5001, 0x5004, 0x5005}));
    // 0x7 without bit 2 is 0x3: the two lower enable bits must survive the write.
    EXPECT_EQ(devices[3].command, 0x3);
    EXPECT_EQ(devices[4].command, 0x3);
    EXPECT_EQ(devices[0].command, 0x7);
    // The text comes from device 5, whose write fails. It is compared whole, so no other device
    // may report anything.
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    for (const auto &block : firmware.pool)
        EXPECT_TRUE(block.freed);
}

TEST_P(pci_test, NoDevicesIsSilent)
{
    run([] { disable_pci_bus_mastering(); });
    // With no handles found there is nothing to allocate and nothing to report; a real
    // LocateHandle error, queued next, does print a message.
    EXPECT_TRUE(firmware.pool.empty());
    EXPECT_TRUE(firmware.console.empty());
    fake_firmware_fail_next("LocateHandle", {EFI_DEVICE_ERROR});
    run([] { disable_pci_bus_mastering(); });
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n");
}

TEST_P(pci_test, RunsBeforeExitWhenAsked)
{
    add_devices();
    // The shutdown is optional, and this switch makes the exit path run it. Disconnecting drivers
    // is a boot service, so it has to happen while those still exist.
    opt_disable_early_pci_dma = 1;
    exit_context context;
    run([&] { EXPECT_EQ(exit_boot_services_with_map((efi_handle)0x77, &context, record_exit), EFI_SUCCESS); });
    EXPECT_FALSE(firmware.disconnected.empty());
}

EFI_BOTH_LAYOUTS(pci_test);

}  // namespace
