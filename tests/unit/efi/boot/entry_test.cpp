// The PE entry, the main flow's failure paths and its hand-off, against the fake firmware.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/processor.h"
#include "efi/boot/entry.h"
#include "efi/boot/gather.h"
#include "efi/boot/main_flow.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

struct stub_entry_call {
    int count = 0;
    efi_handle handle = nullptr;
    zero_page *block = nullptr;
} stub_entry;

}  // namespace

// The image's efi_stub_entry fills the steps from its own payload; here the PE entry's
// tests only see that it was reached.
void efi_stub_entry(efi_handle image_handle, void *, zero_page *block)
{
    stub_entry.count++;
    stub_entry.handle = image_handle;
    stub_entry.block = block;
    // Must come last: it does not return, and enter() takes the halt as the sign that the entry
    // ran to its end.
    arch_halt_forever();
}

namespace {

constexpr uint64_t MiB = 1 << 20;
const efi_handle image_handle = (efi_handle)0x1234;

struct entry_test : efi_both_layouts {
    void SetUp() override
    {
        efi_both_layouts::SetUp();
        stub_entry = {};
    }
    void *loaded_image_with(const std::u16string &text)
    {
        uint16_t *options = (uint16_t *)fake_low_alloc(text.size() * 2 + 2);
        std::memcpy(options, text.data(), text.size() * 2);
        options[text.size()] = 0;
        void *image = fake_low_alloc(sizeof(efi_loaded_image_protocol));
        std::memset(image, 0, sizeof(efi_loaded_image_protocol));
        if (GetParam()) {
            auto *compat = (efi_loaded_image_protocol32 *)image;
            compat->load_options = (uint32_t)(uint64_t)options;
            compat->load_options_size = (uint32_t)text.size() * 2;
        } else {
            auto *native = (efi_loaded_image_protocol *)image;
            native->load_options = options;
            native->load_options_size = (uint32_t)text.size() * 2;
        }
        fake_firmware_add_handle_protocol((uint64_t)image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, image);
        return image;
    }
    // Runs the PE entry until it halts (in efi_stub_entry, or after Exit returned).
    void enter()
    {
        run([&] {
            bool halted = fake_runs_into_halt([&] { pe_image_entry(image_handle, (void *)firmware_system_table); });
            EXPECT_TRUE(halted);
        });
    }
};

TEST_P(entry_test, BuildsAFreshBlockAndCommandLine)
{
    loaded_image_with(u"quiet \"a b\"");
    enter();
    ASSERT_EQ(stub_entry.count, 1);
    zero_page *block = stub_entry.block;
    EXPECT_EQ(block->hdr.type_of_loader, 0x21);
    EXPECT_EQ(block->hdr.root_flags, 1);
    EXPECT_EQ(block->hdr.vid_mode, 0xffff);
    EXPECT_EQ(block->hdr.initrd_addr_max, 0x7fffffffu);
    // The address is split over two 32-bit fields. The cast must precede the shift, as shifting a
    // 32-bit value by 32 is undefined.
    uint64_t cmdline = block->hdr.cmd_line_ptr | (uint64_t)block->ext_cmd_line_ptr << 32;
    EXPECT_STREQ((const char *)cmdline, "quiet \"a b\"");
    // Six fields and no others: the image's own header is not copied.
    zero_page expected;
    std::memset(&expected, 0, sizeof expected);
    expected.hdr.type_of_loader = 0x21;
    expected.hdr.root_flags = 1;
    expected.hdr.vid_mode = 0xffff;
    expected.hdr.initrd_addr_max = 0x7fffffff;
    expected.hdr.cmd_line_ptr = block->hdr.cmd_line_ptr;
    expected.ext_cmd_line_ptr = block->ext_cmd_line_ptr;
    EXPECT_EQ(std::memcmp(block, &expected, sizeof expected), 0);
    EXPECT_TRUE(firmware.exit_statuses.empty());
}

// One flipped bit is enough. The empty pool, page and console records show that the check comes
// before any allocation or message.
TEST_P(entry_test, WrongSignatureLeavesAtOnce)
{
    ((efi_table_header *)firmware_system_table)->signature ^= 1;
    enter();
    EXPECT_EQ(firmware.exit_statuses, (std::vector<efi_status>{EFI_INVALID_PARAMETER}));
    EXPECT_TRUE(firmware.pool.empty());
    EXPECT_TRUE(firmware.page_calls.empty());
    EXPECT_TRUE(firmware.console.empty());
    // The 32-bit layout has the error flag in bit 31 instead of bit 63, so invalid parameter (2)
    // reaches Exit as 0x80000002. args[1] is the status, after the image handle.
    if (GetParam()) {
        EXPECT_EQ(firmware.compat_calls.back().args[1], 0x80000002u);
    }
}

// Three runs on one fixture, each getting a step further than the last, so the recorded statuses
// are cleared between them.
TEST_P(entry_test, FailuresEndInExit)
{
    // No loaded-image protocol on the handle.
    enter();
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
    EXPECT_EQ(firmware.exit_statuses, (std::vector<efi_status>{EFI_UNSUPPORTED}));

    loaded_image_with(u"x");
    firmware.exit_statuses.clear();
    firmware.console.clear();
    fake_firmware_fail_next("AllocatePages", {EFI_OUT_OF_RESOURCES});
    enter();
    EXPECT_EQ(firmware.exit_statuses, (std::vector<efi_status>{EFI_OUT_OF_RESOURCES}));
    EXPECT_TRUE(firmware.console.empty());

    // No pool for the command line: the block's page goes back.
    firmware.exit_statuses.clear();
    // The injected status is a device error, yet Exit must report out of resources: for this step
    // the firmware's own status is not passed on.
    fake_firmware_fail_next("AllocatePool", {EFI_DEVICE_ERROR});
    enter();
    EXPECT_EQ(firmware.exit_statuses, (std::vector<efi_status>{EFI_OUT_OF_RESOURCES}));
    ASSERT_EQ(firmware.freed_pages.size(), 1u);
    EXPECT_EQ(firmware.freed_pages[0].second, 1u);
    if (GetParam()) {
        EXPECT_EQ(firmware.compat_calls.back().args[1], 0x80000009u);
    }
    EXPECT_EQ(stub_entry.count, 0);
}

// ExitBootServices can fail because the map has changed, and the map is then read again, so a
// second fill must replace the values of the first.
TEST_P(entry_test, FillEfiInfoTwiceKeepsTheSecondMap)
{
    efi_info *info = (efi_info *)fake_low_alloc(sizeof(efi_info));
    exit_boot_context context = {nullptr, info};
    auto *map = (memory_map_record *)fake_low_alloc(sizeof(memory_map_record) + 64);
    *map = {0x1740, 0x30, 1, 0, 0x55, 64};
    fill_efi_info(map, &context);
    map->memory_map_size = 0x1000000001800ull;  // recorded by its low 32 bits
    map->descriptor_size = 0x100000030ull;
    EXPECT_EQ(fill_efi_info(map, &context), EFI_SUCCESS);
    EXPECT_EQ(info->loader_tag, GetParam() ? EFI_LOADER_TAG_32 : EFI_LOADER_TAG_64);
    EXPECT_EQ(info->map_bytes, 0x1800u);
    EXPECT_EQ(info->map_descriptor_size, 0x30u);
    EXPECT_EQ(info->map_descriptor_version, 1u);
    uint64_t address = info->map_address_low | (uint64_t)info->map_address_high << 32;
    // The descriptors start 0x28 bytes into the record, right behind its fixed fields, and the
    // kernel is given that address, not the record's.
    EXPECT_EQ(address, (uint64_t)map + 0x28);
    uint64_t table = info->system_table_low | (uint64_t)info->system_table_high << 32;
    EXPECT_EQ(table, firmware_system_table);
}

EFI_BOTH_LAYOUTS(entry_test);

// ---- The handover entries' block ----

// A loader that builds its block by copying the image's first 1024 bytes, as the image
// lays them out: the MZ and PE headers, the section table, 0xff padding up to the setup
// header (the sentinel among it); then the loader's own fields.
struct handover_test : efi_test {
    zero_page *block = nullptr;
    void SetUp() override
    {
        efi_test::SetUp();
        stub_entry = {};
        stub_loaded_image = 0;
        block = (zero_page *)fake_low_alloc(sizeof(zero_page));
        std::memset(block, 0, sizeof *block);
        uint8_t *bytes = (uint8_t *)block;
        static const uint8_t pe_header[] = {'P', 'E', 0, 0, 0x64, 0x86, 4, 0};
        bytes[0] = 'M';
        bytes[1] = 'Z';
        bytes[0x3c] = 0x40;
        std::memcpy(bytes + 0x40, pe_header, sizeof pe_header);
        for (uint32_t i = 0x58; i < 0x198; i += 3)
            bytes[i] = (uint8_t)(i | 0x40);
        bytes[0xc4] = 6;
        std::memset(bytes + 0x198, 0xff, SETUP_HEADER_OFFSET - 0x198);
        block->hdr.setup_sects = 0x27;
        block->hdr.ramdisk_image = 0x3fe37000;
        block->hdr.ramdisk_size = 300001;
        block->hdr.cmd_line_ptr = 0x3e000000;
        block->hdr.initrd_addr_max = 0x7fffffff;
    }
    // The handover roads' way into the main flow, which stops there.
    void enter()
    {
        EXPECT_TRUE(
            fake_runs_into_halt([&] { handover_stub_entry(image_handle, (void *)firmware_system_table, block); }));
        ASSERT_EQ(stub_entry.count, 1);
        EXPECT_EQ(stub_entry.block, block);
    }
};

TEST_F(handover_test, ImageBytesInTheBlockCountAsUnset)
{
    enter();
    struct field {
        const char *name;
        uint64_t value, want;
    } fields[] = {
        {"sentinel", block->sentinel, 0},
        {"ext_ramdisk_size", block->ext_ramdisk_size, 0},
        {"ext_ramdisk_image", block->ext_ramdisk_image, 0},
        {"ext_cmd_line_ptr", block->ext_cmd_line_ptr, 0},
        {"kbd_status", block->kbd_status, 0},
        {"edid_info nonzero bytes",
         (uint64_t)std::count_if(block->edid_info, block->edid_info + 0x80, [](uint8_t b) { return b != 0; }), 0},
        // Kept, but beyond any table or state a loader can mean.
        {"eddbuf_entries", block->eddbuf_entries, 0},
        {"edd_mbr_sig_buf_entries", block->edd_mbr_sig_buf_entries, 0},
        {"secure_boot", block->secure_boot, 0},
        // The loader's own fields stay.
        {"ramdisk_image", block->hdr.ramdisk_image, 0x3fe37000},
        {"ramdisk_size", block->hdr.ramdisk_size, 300001},
        {"cmd_line_ptr", block->hdr.cmd_line_ptr, 0x3e000000},
        {"setup_sects", block->hdr.setup_sects, 0x27},
    };
    for (const field &f : fields)
        EXPECT_EQ(f.value, f.want) << f.name;

    // secure_boot counts as unset, so the main flow asks the firmware's variables.
    firmware.variables[u"SecureBoot"] = {1};
    EXPECT_EQ(efi_gather_for_kernel(block), EFI_SUCCESS);
    EXPECT_EQ(block->secure_boot, 3);
    EXPECT_EQ(block->ext_ramdisk_size, 0u);
}

TEST_F(handover_test, KeptValuesALoaderCanMeanStay)
{
    struct row {
        uint8_t eddbuf_entries, mbr_signatures, secure_boot;
        uint8_t want_eddbuf, want_mbr, want_secure_boot;
    } rows[] = {
        {ZERO_PAGE_EDDBUF_MAX, ZERO_PAGE_MBR_SIGNATURES_MAX, 3, ZERO_PAGE_EDDBUF_MAX, ZERO_PAGE_MBR_SIGNATURES_MAX, 3},
        {ZERO_PAGE_EDDBUF_MAX + 1, ZERO_PAGE_MBR_SIGNATURES_MAX + 1, 4, 0, 0, 0},
        {1, 0, 1, 1, 0, 1},
        {0, 1, 2, 0, 1, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (int)r.eddbuf_entries << " " << (int)r.mbr_signatures << " "
                                        << (int)r.secure_boot);
        test_state_reset_all();
        SetUp();
        block->eddbuf_entries = r.eddbuf_entries;
        block->edd_mbr_sig_buf_entries = r.mbr_signatures;
        block->secure_boot = r.secure_boot;
        enter();
        EXPECT_EQ(block->eddbuf_entries, r.want_eddbuf);
        EXPECT_EQ(block->edd_mbr_sig_buf_entries, r.want_mbr);
        EXPECT_EQ(block->secure_boot, r.want_secure_boot);
    }
}

TEST_F(handover_test, ClearSentinelBlockIsTakenAsItIs)
{
    block->sentinel = 0;
    std::vector<uint8_t> before((uint8_t *)block, (uint8_t *)block + ZERO_PAGE_SIZE);
    enter();
    EXPECT_EQ(std::memcmp(block, before.data(), ZERO_PAGE_SIZE), 0);
    // The loader's secure_boot stays, whatever it holds.
    firmware.variables[u"SecureBoot"] = {1};
    EXPECT_EQ(efi_gather_for_kernel(block), EFI_SUCCESS);
    EXPECT_EQ(block->secure_boot, 0xff);
}

// ---- The main flow ----

struct unpack_call {
    int count = 0;
    uint64_t output = 0;
    uint64_t virtual_base = 0;
    // Offset of the entry point from the output address: unpacking to 16 MiB makes the kernel
    // entry 16 MiB + 0x40.
    int64_t result = 0x40;
    bool fail = false;
} unpack;

int64_t fake_unpack(uint64_t output, uint64_t virtual_base, unpack_error_routine error_routine)
{
    unpack.count++;
    unpack.output = output;
    unpack.virtual_base = virtual_base;
    if (unpack.fail) {
        error_routine("ZSTD-compressed data is corrupt");
        return -1;
    }
    return unpack.result;
}

// One value serves two choices: the high 32 bits pick the virtual base, the low 32 bits the
// physical slot. Either can be pushed to its end alone; zero selects the lowest of both.
uint64_t entropy_value;
uint64_t fake_entropy(const char *)
{
    return entropy_value;
}

struct kernel_entry {
    int count = 0;
    uint64_t entry = 0;
    zero_page *block = nullptr;
} kernel;

void fake_enter_kernel(uint64_t entry, zero_page *block)
{
    kernel.count++;
    kernel.entry = entry;
    kernel.block = block;
    arch_halt_forever();
}

struct main_flow_test : efi_both_layouts {
    zero_page *block = nullptr;
    efi_stub_image image = {0x300000, 0x400000, 0x200000};
    efi_stub_steps steps = {fake_unpack, fake_entropy, fake_enter_kernel};

    // Also called in the middle of tests to start another run. It clears the command line and the
    // entropy, so a test has to set those afterwards.
    void SetUp() override
    {
        efi_both_layouts::SetUp();
        unpack = {};
        kernel = {};
        entropy_value = 0;
        block = (zero_page *)fake_low_alloc(sizeof(zero_page));
        std::memset(block, 0, sizeof *block);
        // The gap from 8 to 16 MiB keeps the ranges from merging, hence two e820 entries later.
        // Only the upper one can take the kernel, whose lowest place is 16 MiB.
        firmware.memory_map = {
            {EfiConventionalMemory, 0, 0x100000, 0, 0x700, 0xf},    // RAM [1 MiB, 8 MiB)
            {EfiConventionalMemory, 0, 16 * MiB, 0, 0x10000, 0xf},  // RAM [16 MiB, 272 MiB)
        };
    }
    void set_cmdline(const char *text)
    {
        char *copy = (char *)fake_low_alloc(std::strlen(text) + 1);
        std::strcpy(copy, text);
        // Only the low 32 bits are stored and the extension field stays zero, so the copy must lie
        // below 4 GiB. Without this call the address is 0.
        block->hdr.cmd_line_ptr = (uint32_t)(uint64_t)copy;
    }
    void flow()
    {
        run([&] {
            bool halted = fake_runs_into_halt(
                [&] { run_efi_stub(image_handle, (void *)firmware_system_table, block, &image, &steps); });
            EXPECT_TRUE(halted);
        });
    }
    // messages is what precedes the shared closing line. exited must be false, because Exit is a
    // boot service and ends with ExitBootServices.
    void expect_failure(const std::string &messages, efi_status status)
    {
        EXPECT_EQ(kernel.count, 0);
        EXPECT_EQ(fake_console_text(), messages + "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
        EXPECT_EQ(firmware.exit_statuses, (std::vector<efi_status>{status}));
        EXPECT_FALSE(firmware.exited);
    }
};

TEST_P(main_flow_test, BootsWithTheFinalMap)
{
    set_cmdline("nokaslr");
    flow();
    ASSERT_EQ(kernel.count, 1);
    EXPECT_TRUE(firmware.exited);
    // nokaslr: slot 0 at 16 MiB, the link-time virtual base, loadflags untouched.
    EXPECT_EQ(unpack.output, 16 * MiB);
    EXPECT_EQ(unpack.virtual_base, 0x1000000u);
    EXPECT_EQ(kernel.entry, 16 * MiB + 0x40);
    EXPECT_EQ(kernel.block, block);
    EXPECT_EQ(block->hdr.loadflags, 0);
    EXPECT_EQ(block->efi.loader_tag, GetParam() ? EFI_LOADER_TAG_32 : EFI_LOADER_TAG_64);
    EXPECT_EQ(block->alt_mem_k, 0x8000u);
    ASSERT_EQ(block->e820_entries, 2);
    EXPECT_EQ(block->e820_table[1].addr, 16 * MiB);
    EXPECT_EQ(firmware.page_calls.back().memory_type, (uint32_t)EfiLoaderCode);
    EXPECT_EQ(firmware.page_calls.back().pages, 0x400000u / 4096);
    // After ExitBootServices nothing but the kernel.
    EXPECT_EQ(firmware.calls.back(), "ExitBootServices");
}

TEST_P(main_flow_test, RandomizedPlacement)
{
    set_cmdline("quiet");
    entropy_value = 0xffffffff00000000ull;  // highest virtual base, physical slot 0
    flow();
    ASSERT_EQ(kernel.count, 1);
    EXPECT_EQ(block->hdr.loadflags & LOADFLAG_RANDOMIZED, LOADFLAG_RANDOMIZED);
    EXPECT_EQ(unpack.virtual_base, efi_virtual_base(entropy_value, image.kernel_mem_size));
    EXPECT_EQ(unpack.output, 16 * MiB);
    // The low half picks the last slot.
    test_state_reset_all();
    SetUp();
    entropy_value = 0xffffffff;
    set_cmdline("");
    flow();
    EXPECT_EQ(unpack.virtual_base, 0x1000000u);
    // 4 MiB in RAM [16 MiB, 272 MiB): 127 slots, the last at 268 MiB.
    EXPECT_EQ(unpack.output, 268 * MiB);
}

TEST(efi_virtual_base, Ends)
{
    EXPECT_EQ(efi_virtual_base(0, 0x3830000), 0x1000000u);
    // The top base keeps the image below 1 GiB: 0x3c600000 + 0x3830000 ends at 0x3fe30000, while
    // one 2 MiB step higher would end at 0x40030000.
    EXPECT_EQ(efi_virtual_base(~0ull, 0x3830000), 0x3c600000u);
}

TEST_P(main_flow_test, VetoesOfPhysicalRandomization)
{
    struct veto_case {
        const char *line;
        const char *message;
    } cases[] = {
        {"memmap=1G", "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"a\tmemmap=1G", "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"xmem=1G", ""},
        {"memmap=1 mem=2", "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        test_state_reset_all();
        SetUp();
        entropy_value = 0xffffffff;
        set_cmdline(c.line);
        flow();
        EXPECT_EQ(fake_console_text(), c.message);
        EXPECT_EQ(unpack.output == 16 * MiB, *c.message != 0);
    }
}

TEST_P(main_flow_test, FailurePaths)
{
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    set_cmdline("quiet");
    flow();
    expect_failure("EFI stub: ERROR: Failed to parse options\r\n", EFI_OUT_OF_RESOURCES);

    test_state_reset_all();
    SetUp();
    firmware.memory_map = {{EfiConventionalMemory, 0, 0x100000, 0, 0x700, 0xf}};  // nothing at 16 MiB
    flow();
    expect_failure("EFI stub: ERROR: Failed to decompress kernel\r\n", EFI_OUT_OF_RESOURCES);

    test_state_reset_all();
    SetUp();
    unpack.fail = true;
    flow();
    expect_failure("EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\r\n"
                   "EFI stub: ERROR: Failed to decompress kernel\r\n",
                   EFI_LOAD_ERROR);
    ASSERT_EQ(firmware.freed_pages.size(), 1u);
    EXPECT_EQ(firmware.freed_pages[0], std::make_pair(unpack.output, (uint64_t)0x400000 / 4096));

    // Making the kernel text read-only fails after the unpacking.
    test_state_reset_all();
    SetUp();
    void *attributes = fake_low_alloc(sizeof(efi_memory_attribute_protocol));
    std::memset(attributes, 0, sizeof(efi_memory_attribute_protocol));
    fake_firmware_set_slot(attributes, 0, EFI_MEMBER_SLOT(efi_memory_attribute_protocol, set_memory_attributes),
                           [](const uint64_t *) { return EFI_UNSUPPORTED; });
    fake_firmware_add_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, attributes);
    flow();
    expect_failure("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
                   "EFI stub: ERROR: Failed to decompress kernel\r\n",
                   EFI_UNSUPPORTED);

    test_state_reset_all();
    SetUp();
    fake_firmware_fail_next("ExitBootServices", {EFI_DEVICE_ERROR});
    flow();
    expect_failure("EFI stub: ERROR: exit_boot() failed!\r\n", EFI_DEVICE_ERROR);

    // The paging-depth pages are prepared only on 64-bit firmware offering LA57.
    if (!GetParam()) {
        test_state_reset_all();
        SetUp();
        fake_cpuid_set(0, 0, {7, 0, 0, 0});
        fake_cpuid_set(7, 0, {0, 0, CPUID_7_ECX_LA57, 0});
        fake_firmware_fail_next("AllocatePages", {EFI_OUT_OF_RESOURCES});
        flow();
        expect_failure("EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n", EFI_OUT_OF_RESOURCES);
    }

    test_state_reset_all();
    SetUp();
    ((efi_table_header *)firmware_system_table)->signature = 0;
    flow();
    EXPECT_TRUE(firmware.console.empty());
    EXPECT_EQ(firmware.exit_statuses, (std::vector<efi_status>{EFI_INVALID_PARAMETER}));
}

TEST_P(main_flow_test, OldAmiFirmwareKeepsThePhysicalPlace)
{
    static const char16_t ami[] = u"American Megatrends";
    char16 *vendor = (char16 *)fake_low_alloc(sizeof ami);
    std::memcpy(vendor, ami, sizeof ami);
    auto set_vendor = [&](uint32_t revision) {
        if (GetParam()) {
            auto *table = (efi_system_table32 *)firmware_system_table;
            table->firmware_vendor = (uint32_t)(uint64_t)vendor;
            table->hdr.revision = revision;
        } else {
            auto *table = (efi_system_table *)firmware_system_table;
            table->firmware_vendor = vendor;
            table->hdr.revision = revision;
        }
    };
    set_vendor(0x20000);
    entropy_value = 0xffffffffffffffffull;
    flow();
    EXPECT_EQ(unpack.output, 16 * MiB);
    EXPECT_EQ(block->hdr.loadflags & LOADFLAG_RANDOMIZED, LOADFLAG_RANDOMIZED);
    EXPECT_NE(unpack.virtual_base, 0x1000000u);

    test_state_reset_all();
    SetUp();
    set_vendor(0x20001);
    entropy_value = 0xffffffffffffffffull;
    flow();
    EXPECT_NE(unpack.output, 16 * MiB);
}

// The final map has 130 + 40 = 170 descriptors, which need 170 - 128 = 42 entries beyond the
// table, more than the 34 there is room for.
TEST_P(main_flow_test, HaltsWhenTheFinalMapOutgrowsTheE820Room)
{
    // 130 descriptors that do not merge: the extension is sized for 34 entries beyond 96.
    for (int i = 0; i < 128; i++)
        firmware.memory_map.push_back({i % 2 ? (uint32_t)EfiACPIMemoryNVS : (uint32_t)EfiReservedMemoryType, 0,
                                       0x100000000ull + i * 0x1000ull, 0, 1, 0});
    // The fifth map read is the final one in this flow. If the flow gains or loses a read, this
    // count must follow, or the growth no longer lands after the snapshot.
    int reads = 0;
    firmware.before_get_memory_map = [&] {
        // The final map, read after the snapshot, has grown by more than 32 descriptors.
        if (++reads == 5)
            for (int i = 128; i < 128 + 40; i++)
                firmware.memory_map.push_back({i % 2 ? (uint32_t)EfiACPIMemoryNVS : (uint32_t)EfiReservedMemoryType, 0,
                                               0x100000000ull + i * 0x1000ull, 0, 1, 0});
    };
    set_cmdline("nokaslr");
    flow();
    // Boot services are gone by now, so there is no Exit to call and the halt is the only end
    // left.
    EXPECT_TRUE(firmware.exited);
    EXPECT_EQ(kernel.count, 0);
    EXPECT_TRUE(firmware.exit_statuses.empty());
    EXPECT_EQ(firmware.calls.back(), "ExitBootServices");
}

EFI_BOTH_LAYOUTS(main_flow_test);

}  // namespace
