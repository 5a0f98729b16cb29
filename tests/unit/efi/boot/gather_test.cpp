// The second half of the main flow: the initrd fields, the Secure Boot state, option ROMs,
// Apple's device properties, the UGA fallback and the memory-acceptance notice.
#include <algorithm>
#include <cstring>
#include <vector>

#include "efi/boot/entry.h"
#include "efi/boot/gather.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// Drives the hand-over steps against a scripted fake firmware and checks what they leave in a zero
// page. The fixture resets the fake and then allocates a cleared block from fake low memory; a
// test scripts the shared `firmware` object, calls one step, and reads back the block, the console
// text and the log of firmware calls. The Apple tests add a vendor string and a properties
// protocol whose answers come from two globals that their SetUp refills. Scripting has to follow
// SetUp, because SetUp starts with the firmware reset.
struct gather_test : efi_test {
    zero_page *block = nullptr;
    void SetUp() override
    {
        efi_test::SetUp();
        block = (zero_page *)fake_low_alloc(sizeof(zero_page));
        std::memset(block, 0, sizeof *block);
        // Set after the memset, which would wipe it. It is the highest address the header allows
        // for the initrd, here the last byte below 2 GiB.
        block->hdr.initrd_addr_max = 0x7fffffff;
    }
};

TEST_F(gather_test, InitrdFieldsAndSecureBootState)
{
    fake_firmware_add_load_file2(std::vector<uint8_t>(0x1234, 7));
    // One byte of 1, the firmware's way of saying that Secure Boot is on.
    firmware.variables[u"SecureBoot"] = {1};
    EXPECT_EQ(efi_gather_for_kernel(block), EFI_SUCCESS);
    // The address is split over two 32-bit fields. The cast comes before the shift because
    // shifting a 32-bit value by 32 is undefined; halves 0x12345000 and 0x5 would give
    // 0x512345000.
    uint64_t base = block->hdr.ramdisk_image | (uint64_t)block->ext_ramdisk_image << 32;
    EXPECT_NE(base, 0u);
    EXPECT_EQ(block->hdr.ramdisk_size, 0x1234u);
    EXPECT_EQ(block->ext_ramdisk_size, 0u);
    EXPECT_EQ(*(const uint8_t *)base, 7);
    // 3 is the boot protocol's value for "enabled". The block was cleared to 0, so the call must
    // have written it.
    EXPECT_EQ(block->secure_boot, 3);

    // A loader's values stay: its secure_boot, and its ramdisk when there is no initrd here.
    test_state_reset_all();
    // SetUp is called by hand to get a new firmware and a new cleared block. `block` changes here,
    // so the loader's values can be stored only afterwards.
    SetUp();
    // 2 means "disabled", while the variable below says enabled and would give 3. Finding 2
    // afterwards shows that a value already present wins over the firmware's.
    block->secure_boot = 2;
    block->hdr.ramdisk_image = 0x5000000;
    block->hdr.ramdisk_size = 0x1000;
    firmware.variables[u"SecureBoot"] = {1};
    EXPECT_EQ(efi_gather_for_kernel(block), EFI_SUCCESS);
    EXPECT_EQ(block->secure_boot, 2);
    EXPECT_EQ(block->hdr.ramdisk_image, 0x5000000u);
}

TEST_F(gather_test, InitrdFailureStopsTheBoot)
{
    fake_firmware_add_load_file2(std::vector<uint8_t>(10, 7));
    // The size query still works and only the read that fills the buffer fails, so the error comes
    // after the initrd was found.
    firmware.load_file2_read_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_gather_for_kernel(block), EFI_LOAD_ERROR);
    // No variable was read, so the initrd step runs before the Secure Boot step and its failure
    // ends the gathering at once.
    EXPECT_EQ(std::count(firmware.calls.begin(), firmware.calls.end(), "GetVariable"), 0);
}

TEST_F(gather_test, OptionRomRecordsInHandleOrder)
{
    // A loader's record already on the chain.
    auto *earlier = (setup_data_record *)fake_low_alloc(sizeof(setup_data_record));
    *earlier = {0, SETUP_DATA_EFI_TABLES, 0};
    // The chain's head is a physical address. With a record already there, new ones have to be
    // linked behind it and the head left alone.
    block->hdr.setup_data = (uint64_t)earlier;

    // Two of the four must give no record. The second has no ROM; the third holds 16 bytes but
    // reports 16 + 0x1000000 - 15 = 0x1000001, one byte more than 16 MiB. A good device follows
    // them, to show that a skipped one doesn't end the walk.
    fake_pci_device devices[] = {
        {1, 0x0300, 0, false, 0x8086, 0x1001, std::vector<uint8_t>(0x200, 0xa1)},
        {1, 0x0200, 0, false, 0x8086, 0x1002, {}},                                           // RomSize 0
        {1, 0x0200, 0, false, 0x8086, 0x1003, std::vector<uint8_t>(16, 1), 0x1000000 - 15},  // 0x1000001
        {2, 0x0200, 0, false, 0x10ec, 0x8139, std::vector<uint8_t>(0x100, 0xb2)},
    };
    for (int i = 0; i < 4; i++) {
        // The same handle value goes into the list and gets the PCI I/O protocol, in array order,
        // which is the order the records are checked in.
        firmware.pci_handles.push_back(0x7000 + i);
        fake_firmware_add_handle_protocol(0x7000 + i, EFI_PCI_IO_PROTOCOL_GUID, fake_pci_io_protocol(&devices[i]));
    }
    efi_record_pci_roms(block);
    auto *first = (pci_rom_record *)earlier->next;
    ASSERT_NE(first, nullptr);
    // 3 is the boot protocol's setup-data type for a PCI option ROM.
    EXPECT_EQ(first->type, 3u);
    // The length counts the ROM and the 0x30 bytes of record fields in front of it: 0x230 here.
    EXPECT_EQ(first->len, 0x200u + 0x30);
    EXPECT_EQ(first->vendor, 0x8086);
    EXPECT_EQ(first->devid, 0x1001);
    EXPECT_EQ(first->rom_length, 0x200u);
    EXPECT_EQ(first->bus, 1u);
    EXPECT_EQ(first->device, 1u);
    // The last byte of the image, which would be wrong if the copy stopped short.
    EXPECT_EQ(first->rom_image[0x1ff], 0xa1);
    // The next record is already the fourth device's: the two in between leave no empty record
    // behind.
    auto *second = (pci_rom_record *)first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->devid, 0x8139);
    EXPECT_EQ(second->bus, 2u);
    EXPECT_EQ(second->next, 0u);
    // Passing over a device without a usable ROM is normal and prints nothing.
    EXPECT_TRUE(firmware.console.empty());
}

TEST_F(gather_test, OptionRomFailures)
{
    fake_pci_device device = {1, 0x0200, 0, false, 0x8086, 0x1001, std::vector<uint8_t>(0x20, 1)};
    firmware.pci_handles = {0x7000};
    fake_firmware_add_handle_protocol(0x7000, EFI_PCI_IO_PROTOCOL_GUID, fake_pci_io_protocol(&device));
    // Fails the first configuration read. The message names the vendor, so that field is read
    // first.
    fake_firmware_fail_next("Pci.Read", {EFI_DEVICE_ERROR});
    efi_record_pci_roms(block);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to read rom->vendor\r\n");
    EXPECT_EQ(block->hdr.setup_data, 0u);
    // Each pool block has to be back, the unfinished record as well as the handle list.
    for (const auto &pool : firmware.pool)
        EXPECT_TRUE(pool.freed);

    // Without this the second message would be appended to the first and the comparison below
    // would fail.
    firmware.console.clear();
    // The first pool allocation of a run is the buffer for the handle list, so this fails before
    // any device is looked at.
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    efi_record_pci_roms(block);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
}

// Apple's device-properties protocol, in the native layout: version, then get-all as the
// fifth member.
struct properties_protocol {
    uint64_t version;
    // Fills the three slots in between, which puts get_all at offset 8 + 3 * 8 = 32.
    void *unused[3];
    efi_status(EFIAPI *get_all)(properties_protocol *self, void *buffer, uint32_t *size);
};

std::vector<uint8_t> properties_blob;
// Status for the call that would deliver the data; zero lets it succeed.
efi_status properties_failure;

// Follows the usual two-call pattern: a call without enough room learns the size, a second one
// gets the bytes.
efi_status EFIAPI get_all_properties(properties_protocol *, void *buffer, uint32_t *size)
{
    uint32_t have = (uint32_t)properties_blob.size();
    // A null buffer counts as too small even for an empty blob, so the caller then sees
    // EFI_BUFFER_TOO_SMALL with a size of 0.
    if (!buffer || *size < have) {
        *size = have;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Checked after the size answer, so the failure reaches a caller that already holds a buffer
    // it must give back.
    if (properties_failure)
        return properties_failure;
    std::memcpy(buffer, properties_blob.data(), have);
    *size = have;
    return EFI_SUCCESS;
}

struct apple_test : gather_test {
    properties_protocol *properties = nullptr;
    void SetUp() override
    {
        // Has to come first: it resets the fake, and the lines below change the system table and
        // add a protocol.
        gather_test::SetUp();
        static const char16 apple[] = L"Apple";
        char16 *vendor = (char16 *)fake_low_alloc(sizeof apple);
        std::memcpy(vendor, apple, sizeof apple);
        ((efi_system_table *)firmware_system_table)->firmware_vendor = vendor;
        properties = (properties_protocol *)fake_low_alloc(sizeof(properties_protocol));
        std::memset(properties, 0, sizeof *properties);
        properties->version = 0x10000;
        properties->get_all = get_all_properties;
        fake_firmware_add_protocol(APPLE_PROPERTIES_PROTOCOL_GUID, properties);
        // Both globals outlive a test, so they are refilled for each one.
        properties_blob = std::vector<uint8_t>(40, 0x5c);
        properties_failure = EFI_SUCCESS;
    }
};

TEST_F(apple_test, DevicePropertiesRecord)
{
    efi_apple_quirks(block);
    auto *record = (setup_data_record *)block->hdr.setup_data;
    ASSERT_NE(record, nullptr);
    // 5 is the boot protocol's setup-data type for Apple's device properties.
    EXPECT_EQ(record->type, 5u);
    EXPECT_EQ(record->len, 40u);
    EXPECT_EQ(record->data[39], 0x5c);
}

TEST_F(apple_test, NothingToRecordOrAnotherVersion)
{
    // The size query now answers 0 bytes, and no record may be linked for that.
    properties_blob.clear();
    efi_apple_quirks(block);
    EXPECT_EQ(block->hdr.setup_data, 0u);
    properties->version = 0x20000;
    efi_apple_quirks(block);
    // The whole console text is this one message, so the empty blob before it was passed over
    // silently.
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unsupported properties proto version\r\n");
}

TEST_F(apple_test, AFailedFetchIsNotHandedOver)
{
    // Changed from the plain rule (append whatever the buffer holds): a failed fetch
    // leaves the bytes undefined, so the record is released instead.
    properties_failure = EFI_DEVICE_ERROR;
    efi_apple_quirks(block);
    EXPECT_EQ(block->hdr.setup_data, 0u);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to get device properties: 0x8000000000000007\r\n");
    for (const auto &pool : firmware.pool)
        EXPECT_TRUE(pool.freed);
}

TEST_F(gather_test, OtherVendorsGetNoQuirks)
{
    // The protocol is there to be found, so only the vendor check can explain that nobody looks
    // for it.
    fake_firmware_add_protocol(APPLE_PROPERTIES_PROTOCOL_GUID, fake_low_alloc(64));
    efi_apple_quirks(block);
    EXPECT_EQ(std::count(firmware.calls.begin(), firmware.calls.end(), "LocateProtocol"), 0);
}

TEST_F(gather_test, UgaFallbackPrefersAPciDevice)
{
    // The 800 by 600 device comes earlier and has a usable size, yet the third must win, because
    // it is the only one that also carries PCI I/O.
    fake_uga_mode modes[] = {{0, 0, true}, {800, 600, false}, {1024, 768, false}};
    uint64_t handles[] = {0x8000, 0x8001, 0x8002};
    for (int i = 0; i < 3; i++)
        fake_firmware_add_handle_protocol(handles[i], EFI_UGA_DRAW_PROTOCOL_GUID, fake_uga_protocol(&modes[i]));
    // Only the third is also a PCI device.
    fake_pci_device device = {1, 0x0300, 0, false};
    fake_firmware_add_handle_protocol(handles[2], EFI_PCI_IO_PROTOCOL_GUID, fake_pci_io_protocol(&device));
    firmware.pci_handles = {handles[0], handles[1], handles[2]};  // the fake's LocateHandle answers these
    efi_setup_graphics(&block->screen);
    // 0x70 is the screen-info type for an EFI framebuffer.
    EXPECT_EQ(block->screen.display_type, 0x70);
    EXPECT_EQ(block->screen.fb_width, 1024);
    EXPECT_EQ(block->screen.fb_height, 768);
    EXPECT_EQ(block->screen.fb_depth, 32);
    // Red at bit 16 and the reserved byte at bit 24 describe 32-bit pixels with blue in the lowest
    // byte.
    EXPECT_EQ(block->screen.red_shift, 16);
    EXPECT_EQ(block->screen.reserved_shift, 24);
    // UGA reports a mode but no framebuffer address, so the base stays 0.
    EXPECT_EQ(block->screen.fb_base, 0u);
}

TEST_F(gather_test, MemoryAcceptanceNotice)
{
    // This test sets up nothing that would need a notice, so the console has to stay empty.
    efi_hand_over_memory_acceptance();
    EXPECT_TRUE(firmware.console.empty());
}

}  // namespace
