// The initrd: LoadFile2 first, then the files "initrd=" names, and the table for the kernel.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi/lib/initrd.h"
#include "efi/lib/memory.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

// Tests how the initrd gets into memory: through the LoadFile2 protocol if the loader offers it,
// else from the files named by "initrd=" in the load options. A test describes the firmware in the
// shared `firmware` object, builds a loaded image whose options hold the text, and calls
// load_initrd_any for the whole path or load_named_files for the files alone. This handle links
// the image to the volume its files are read from. Later suites add path conversion by the
// firmware and the 32-bit layout.
constexpr uint64_t own_device = 0x6600;

struct initrd_test : efi_test {
    void *image = nullptr;
    // Turns the text into bytes without a terminator, so the loader has only the size to tell it
    // where the options end.
    void options(const std::u16string &text)
    {
        std::vector<uint8_t> bytes(text.size() * 2);
        if (!text.empty())
            std::memcpy(bytes.data(), text.data(), bytes.size());
        options_bytes(bytes);
    }
    // Takes plain bytes because one test needs an odd number of them. A further call replaces
    // `image`, which is how a test changes its options after a firmware reset.
    void options_bytes(const std::vector<uint8_t> &bytes)
    {
        uint8_t *units = (uint8_t *)fake_low_alloc(bytes.size() + 2);
        if (!bytes.empty())
            std::memcpy(units, bytes.data(), bytes.size());
        auto *loaded = (efi_loaded_image_protocol *)fake_low_alloc(sizeof(efi_loaded_image_protocol));
        std::memset(loaded, 0, sizeof *loaded);
        loaded->load_options = units;
        // Counted in bytes, not in UTF-16 units.
        loaded->load_options_size = (uint32_t)bytes.size();
        loaded->device_handle = (efi_handle)own_device;
        image = loaded;
    }
    std::vector<uint8_t> bytes_of(const initrd_table *table)
    {
        const uint8_t *data = (const uint8_t *)table->base;
        return std::vector<uint8_t>(data, data + table->size);
    }
};

// Bytes that go up by 7 from the seed (1, 8, 15 for seed 1) and repeat only after 256, so
// misplaced data is noticed. Different seeds tell files apart.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = (uint8_t)(seed + i * 7);
    return data;
}

TEST_F(initrd_test, LoadFile2FirstAndTheTable)
{
    fake_firmware_add_load_file2(pattern(10000, 1));
    // Names a file that must not be opened while LoadFile2 can deliver.
    options(u"initrd=ignored");
    initrd_table *table = nullptr;
    // The two numbers are a soft limit, which is tried first for files, and a hard one that must
    // hold.
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(bytes_of(table), pattern(10000, 1));
    // The kernel finds the initrd through the configuration table, so the entry has to be the very
    // table returned here.
    EXPECT_EQ(find_config_table(INITRD_MEDIA_GUID), table);
    // Loader data survives the end of boot services, after which the kernel still has to read the
    // table.
    EXPECT_EQ(fake_pool_block_at(table)->type, (uint32_t)EfiLoaderData);
    // Only the hard limit applies to LoadFile2.
    EXPECT_EQ(firmware.page_calls.back().address_in, ~0ull);
    EXPECT_EQ(fake_console_text(), "EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\r\n");
    EXPECT_TRUE(firmware.opened.empty());
}

TEST_F(initrd_test, LoadFile2SizeProbeFailures)
{
    // A probe that does not ask for a buffer is a failure, never a fallback to the files.
    for (efi_status probe : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(probe);
        fake_firmware_reset(false);
        fake_firmware_add_load_file2(pattern(100, 2));
        // Replaces only the first call's answer, the one without a buffer. The normal reply there
        // is EFI_BUFFER_TOO_SMALL; both success and a device error must be refused.
        fake_firmware_fail_next("LoadFile", {probe});
        options(u"initrd=x");
        initrd_table *table = nullptr;
        EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_LOAD_ERROR);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
        EXPECT_TRUE(firmware.opened.empty());
    }
}

TEST_F(initrd_test, LoadFile2ReadFailureFreesThePages)
{
    fake_firmware_add_load_file2(pattern(100, 2));
    options(u"");
    initrd_table *table = nullptr;
    // The size query succeeds, so pages are already allocated when the read fails, and they must
    // go back.
    firmware.load_file2_read_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_LOAD_ERROR);
    EXPECT_EQ(firmware.freed_pages.size(), 1u);
    EXPECT_EQ(table, nullptr);
}

TEST_F(initrd_test, LoadFile2ReportingMoreThanItsRoom)
{
    fake_firmware_add_load_file2(pattern(100, 2));
    // The read claims 101 bytes for a buffer of 100. Taking that size would hand the kernel a byte
    // beyond the data.
    firmware.load_file2_excess = 1;
    options(u"");
    initrd_table *table = nullptr;
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_LOAD_ERROR);
    EXPECT_EQ(firmware.freed_pages.size(), 1u);
}

TEST_F(initrd_test, LoadFile2ZeroSizeAndTooLarge)
{
    fake_firmware_add_load_file2({});
    options(u"");
    initrd_table *table = nullptr;
    // An initrd of size 0 from LoadFile2 still counts as found: it gets a table but no pages.
    // Empty files, tested below, give no table.
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 0u);
    EXPECT_TRUE(firmware.page_calls.empty());

    fake_firmware_reset(false);
    fake_firmware_add_load_file2(pattern(0x3000, 3));
    fake_firmware_fail_next("AllocatePages", {EFI_OUT_OF_RESOURCES});
    // The first half left a pointer here, which would hide whether the failing call sets one.
    table = nullptr;
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
}

TEST_F(initrd_test, LoadFile2InitrdWithNoRoomBelowTheLimitIsAFailure)
{
    // The firmware answers "not found" for pages it cannot find below the limit: the
    // loader's initrd is lost then, which must not read as "no LoadFile2 initrd".
    fake_firmware_add_load_file2(pattern(0x3000, 3));
    options(u"");
    initrd_table *table = nullptr;
    // Both limits are the last byte below 1 MiB, so there is no higher limit to fall back on.
    EXPECT_EQ(load_initrd_any(image, 0xfffff, 0xfffff, &table), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(table, nullptr);
    // A failed load leaves nothing for the kernel to find.
    EXPECT_EQ(find_config_table(INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
}

TEST_F(initrd_test, NoInitrdAnywhere)
{
    options(u"quiet");
    initrd_table *table = nullptr;
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    // A null image means there are no options to search, and that is no error.
    EXPECT_EQ(load_initrd_any(nullptr, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    // The option has to win even over a LoadFile2 initrd that is ready, and without a message.
    opt_noinitrd = 1;
    fake_firmware_add_load_file2(pattern(10, 1));
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(firmware.console.empty());
}

struct files_case {
    const char *name;
    std::u16string options;
    std::vector<std::u16string> opened;
};

TEST_F(initrd_test, NamesFromTheOptions)
{
    // Leading separators are dropped and the remaining slashes become backslashes, so "/boot/x"
    // and "//boot/x" both open "boot\x". A name ends at a space or line feed but not at a tab.
    // "initrd=" is also found in the middle of a word, and with nothing after it no file is
    // opened.
    const files_case cases[] = {
        {"one", u"quiet initrd=a.img", {u"a.img"}},
        {"separators", u"initrd=/boot/x initrd=\\boot\\x initrd=//boot/x", {u"boot\\x", u"boot\\x", u"boot\\x"}},
        {"inside a word", u"xinitrd=a", {u"a"}},
        {"tab is part of the name", u"initrd=a\tb c", {u"a\tb"}},
        {"name last, nothing after", u"quiet initrd=", {}},
        {"ends at line feed", u"initrd=a\nb", {u"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware_reset(false);
        fake_firmware_add_volume(own_device);
        // The expected names are created as files, so every open succeeds and the search goes on
        // to the next name.
        for (const auto &name : c.opened)
            firmware.files[name] = {1};
        options(c.options);
        uint64_t address = 0, size = 0;
        // 14 is the length of "initrd=" in bytes: 7 units of 2.
        load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size);
        EXPECT_EQ(firmware.opened, c.opened);
    }
}

// A load-option record whose device path node has an odd length puts the text at an odd
// address; its units are read where they are.
TEST_F(initrd_test, NamesFromOptionalDataAtAnOddAddress)
{
    fake_firmware_add_volume(own_device);
    firmware.files[u"a.img"] = {1};
    // 15 bytes stand before the text, the last of them the node's extra one, so each unit of the
    // text begins at an odd offset.
    std::vector<uint8_t> record = {1, 0, 0, 0, 5, 0, 'D', 0, 0, 0, 0x7f, 0xff, 5, 0, 0xee};
    // Each unit is stored low byte first, the order UTF-16 has in memory on x86.
    for (char16_t unit : std::u16string(u"quiet initrd=/a.img")) {
        record.push_back((uint8_t)unit);
        record.push_back((uint8_t)(unit >> 8));
    }
    // 15 + 19 * 2 = 53 bytes, an odd size that options() could not produce.
    options_bytes(record);
    uint64_t address = 0, size = 0;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(firmware.opened, std::vector<std::u16string>{u"a.img"});
}

TEST_F(initrd_test, LongNameIsCutAt255)
{
    std::u16string name(300, u'n');
    fake_firmware_add_volume(own_device);
    // Only the name cut to 255 units exists as a file. The other 45 letters contain no "initrd="
    // and are passed over.
    firmware.files[std::u16string(255, u'n')] = {1, 2};
    options(u"initrd=" + name);
    uint64_t address = 0, size = 0;
    load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size);
    ASSERT_GE(firmware.opened.size(), 1u);
    EXPECT_EQ(firmware.opened[0].size(), 255u);

    // What is past the 255 units stays in the options and is searched again.
    fake_firmware_reset(false);
    fake_firmware_add_volume(own_device);
    std::u16string kept(255, u'k');
    firmware.files[kept] = {1};
    firmware.files[u"second"] = {2};
    // The name is cut before "xx". The search continues from there, skips those two letters and
    // finds the second option.
    options(u"initrd=" + kept + u"xxinitrd=second");
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(firmware.opened, (std::vector<std::u16string>{kept, u"second"}));
    // One byte from each of the two files.
    EXPECT_EQ(size, 2u);
}

TEST_F(initrd_test, SeveralFilesConcatenated)
{
    fake_firmware_add_volume(own_device);
    firmware.files[u"a"] = pattern(5000, 1);
    firmware.files[u"b"] = pattern(3000, 2);  // fits the first file's last page: read in place
    firmware.files[u"empty"] = {};
    firmware.files[u"c"] = pattern(9000, 3);
    // The running total decides when to allocate: 5000 bytes take 2 pages (8192), 8000 still fit,
    // the empty file adds nothing, and 17000 need 5 pages.
    options(u"initrd=a initrd=b initrd=empty initrd=c");
    initrd_table *table = nullptr;
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    std::vector<uint8_t> expected = pattern(5000, 1);
    for (auto part : {pattern(3000, 2), pattern(9000, 3)})
        expected.insert(expected.end(), part.begin(), part.end());
    // The files follow each other in the order of the options, with no padding, and survive the
    // move to the larger block.
    EXPECT_EQ(bytes_of(table), expected);
    // a: 2 pages; b fits them; c: a new block of 5 pages, the old one freed.
    EXPECT_EQ(firmware.page_calls.size(), 2u);
    EXPECT_EQ(firmware.freed_pages.size(), 1u);
    // Files try the soft limit first, unlike LoadFile2.
    EXPECT_EQ(firmware.page_calls[0].address_in, 0x7fffffffu);
    EXPECT_EQ(fake_console_text(), "EFI stub: Loaded initrd from command line option\r\n");
    // Every file and volume closed.
    EXPECT_EQ(std::count(firmware.closed.begin(), firmware.closed.end(), u"<root>"), 4);
}

TEST_F(initrd_test, EmptyFilesAreNoInitrd)
{
    fake_firmware_add_volume(own_device);
    firmware.files[u"empty"] = {};
    options(u"initrd=empty");
    initrd_table *table = nullptr;
    // Opening an empty file works, so the call succeeds, but a total of 0 bytes makes no table.
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
}

TEST_F(initrd_test, FileFailures)
{
    fake_firmware_add_volume(own_device);
    firmware.files[u"a"] = pattern(5000, 1);
    // The first file loads and the second doesn't exist, so the failure comes with a block already
    // in hand.
    options(u"initrd=a initrd=missing");
    uint64_t address = 1, size = 1;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_NOT_FOUND);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to open file: missing\r\n");
    // The block loaded so far goes back; the open volume is closed.
    ASSERT_EQ(firmware.freed_pages.size(), 1u);
    // The second value is the page count: 5000 bytes took 2 pages, and the whole block is freed.
    EXPECT_EQ(firmware.freed_pages[0].second, 2u);
    EXPECT_EQ(firmware.closed.back(), u"<root>");

    // No file system on the image's device: no initrd.
    fake_firmware_reset(false);
    options(u"initrd=a");
    initrd_table *table = nullptr;
    // The problem is printed, but the caller gets success without a table, so the boot can go on.
    EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");

    // There is nowhere to store the address, so the call is refused.
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0, 0, nullptr, &size), EFI_INVALID_PARAMETER);
}

TEST_F(initrd_test, ReadsInChunksUnlessNoChunk)
{
    fake_firmware_add_volume(own_device);
    firmware.files[u"big"] = pattern(0x250000, 4);
    options(u"initrd=big");
    uint64_t address = 0, size = 0;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    // 0x250000 is two chunks of 1 MiB and a rest of 0x50000.
    EXPECT_EQ(firmware.read_requests, (std::vector<uint64_t>{0x100000, 0x100000, 0x50000}));
    firmware.read_requests.clear();
    // With the option set, the same file is asked for in a single read.
    opt_nochunk = 1;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(firmware.read_requests, (std::vector<uint64_t>{0x250000}));
}

TEST_F(initrd_test, ShortReadsAndHostileSizes)
{
    fake_firmware_add_volume(own_device);
    firmware.files[u"a"] = pattern(5000, 1);
    // 5000 bytes then take five reads. Each must continue where the last one ended, or the
    // comparison below fails.
    firmware.read_limit = 1000;  // short reads advance
    options(u"initrd=a");
    uint64_t address = 0, size = 0;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(std::memcmp((const void *)address, pattern(5000, 1).data(), 5000), 0);

    // A file that claims more than it holds: a read delivering nothing ends the load.
    firmware.read_limit = ~0ull;
    // After the real 5000 bytes a read returns 0. A loop that waited for all 8000 would never end.
    firmware.file_size_override = 8000;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_LOAD_ERROR);
    // One whose size would wrap the total: refused before anything is allocated.
    firmware.file_size_override = ~0ull - 10;
    firmware.page_calls.clear();
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(firmware.page_calls.empty());
}

TEST_F(initrd_test, SoftLimitThenHardLimit)
{
    fake_firmware_add_volume(own_device);
    firmware.files[u"a"] = pattern(5000, 1);
    // No page can be had at or below the soft limit of 0x7fffffff, so the first request fails and
    // is repeated with the hard limit. Both appear in page_calls.
    firmware.lowest_max_address = 0x80000000;  // nothing below 2 GiB
    options(u"initrd=a");
    uint64_t address = 0, size = 0;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    ASSERT_EQ(firmware.page_calls.size(), 2u);
    EXPECT_EQ(firmware.page_calls[0].address_in, 0x7fffffffu);
    EXPECT_EQ(firmware.page_calls[1].address_in, ~0ull);
}

}  // namespace

namespace {

// A device-path-from-text protocol that turns "dev:NAME" into a media file-path node
// holding NAME, "bad:" into a node of another type, and anything else into null.
struct text_protocol {
    // Never set to anything but null; it keeps to_path in the second slot, where the UEFI protocol
    // has it.
    void *to_node;
    void *(EFIAPI *to_path)(const char16 *text);
};

void *EFIAPI text_to_path(const char16 *text)
{
    std::u16string input;
    for (const char16 *c = text; *c; c++)
        input.push_back((char16_t)*c);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    bool bad = input.rfind(u"bad:", 0) == 0;
    if (input.rfind(u"dev:", 0) != 0 && !bad)
        return nullptr;
    std::u16string name = input.substr(4);
    // Four bytes of node header, then the name with its terminator: "/dir/x" gives 4 + 7 * 2 = 18.
    // The allocation adds 4 for the end node.
    uint32_t length = 4 + (uint32_t)(name.size() + 1) * 2;
    uint8_t *node = (uint8_t *)fake_low_alloc(length + 4);
    // Type 4, subtype 4 is a media file path in UEFI. The pair 1, 1 is a different, well-formed
    // node, which the loader has to turn down.
    node[0] = bad ? 1 : 4;
    node[1] = bad ? 1 : 4;
    // The length is stored as two bytes, low one first.
    node[2] = (uint8_t)length;
    node[3] = (uint8_t)(length >> 8);
    std::memcpy(node + 4, name.c_str(), (name.size() + 1) * 2);
    // The node that ends the whole device path; a walk along the path stops here.
    uint8_t end[4] = {0x7f, 0xff, 4, 0};
    std::memcpy(node + length, end, 4);
    return node;
}

struct text_path_test : initrd_test {
    void SetUp() override
    {
        // Resets the firmware, so the protocol and both volumes have to be added after it.
        initrd_test::SetUp();
        auto *protocol = (text_protocol *)fake_low_alloc(sizeof(text_protocol));
        protocol->to_node = nullptr;
        protocol->to_path = text_to_path;
        fake_firmware_add_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, protocol);
        // Two volumes exist, so a test can tell whether a file came from the named one or from the
        // image's own.
        fake_firmware_add_volume(0x9900);  // the named volume
        firmware.path_volume_handle = 0x9900;
        fake_firmware_add_volume(own_device);
    }
};

TEST_F(text_path_test, NamedVolumeGivesThePathName)
{
    // Keeps its leading backslash, which a plain name would lose. Opening this exact name shows
    // that it came from the converted path.
    firmware.files[u"\\dir\\x"] = {7, 7, 7};
    options(u"initrd=dev:/dir/x");
    uint64_t address = 0, size = 0;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(firmware.opened, (std::vector<std::u16string>{u"\\dir\\x"}));
    EXPECT_EQ(size, 3u);
}

TEST_F(text_path_test, PlainNamesFallBackToTheOwnVolume)
{
    firmware.path_volume_handle = 0;  // no file system on the converted path
    firmware.files[u"a"] = {1};
    // text_to_path returns null for "a", as it has neither prefix. The name is then opened on the
    // image's own volume.
    options(u"initrd=a");
    uint64_t address = 0, size = 0;
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(firmware.opened, (std::vector<std::u16string>{u"a"}));
}

TEST_F(text_path_test, UnexpectedNodeFailsTheLoad)
{
    options(u"initrd=bad:x");
    uint64_t address = 0, size = 0;
    // A path that converts to the wrong kind of node is an error. It does not fall back to the own
    // volume, although that one is present.
    EXPECT_EQ(load_named_files(image, L"initrd=", 14, 0x7fffffff, ~0ull, &address, &size), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_console_text(), "EFI stub: WARNING: Unexpected device path node type: (1, 1)\r\n");
    EXPECT_TRUE(firmware.opened.empty());
}

}  // namespace

namespace {

// The main paths once more in both firmware layouts: the 32-bit form's cells, handles and
// the split open mode.
struct initrd_layouts : efi_both_layouts {
    void *image = nullptr;
    void options(const std::u16string &text)
    {
        char16 *units = (char16 *)fake_low_alloc(text.size() * 2 + 2);
        std::memcpy(units, text.data(), text.size() * 2);
        void *loaded = fake_low_alloc(sizeof(efi_loaded_image_protocol));
        std::memset(loaded, 0, sizeof(efi_loaded_image_protocol));
        // The 32-bit structure has 4-byte fields in other places, so the options must be written
        // in the form the firmware under test would use. The casts lose nothing, because the
        // memory comes from the low allocator.
        if (GetParam()) {
            auto *compat = (efi_loaded_image_protocol32 *)loaded;
            compat->load_options = (uint32_t)(uint64_t)units;
            compat->load_options_size = (uint32_t)text.size() * 2;
            compat->device_handle = (uint32_t)own_device;
        } else {
            auto *native = (efi_loaded_image_protocol *)loaded;
            native->load_options = units;
            native->load_options_size = (uint32_t)text.size() * 2;
            native->device_handle = (efi_handle)own_device;
        }
        image = loaded;
    }
};

TEST_P(initrd_layouts, LoadFile2)
{
    fake_firmware_add_load_file2(pattern(6000, 5));
    options(u"");
    initrd_table *table = nullptr;
    // Only the load needs the low stack. The checks on the table come afterwards, on the normal
    // one.
    run([&] { EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS); });
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 6000u);
    EXPECT_EQ(std::memcmp((const void *)table->base, pattern(6000, 5).data(), 6000), 0);
}

TEST_P(initrd_layouts, NamedFiles)
{
    fake_firmware_add_volume(own_device);
    // One and a half chunks, so the first file needs two reads: 0x100000 and 0x80000.
    firmware.files[u"boot\\a"] = pattern(0x180000, 6);
    firmware.files[u"b"] = pattern(100, 7);
    options(u"initrd=/boot/a initrd=b");
    initrd_table *table = nullptr;
    run([&] { EXPECT_EQ(load_initrd_any(image, 0x7fffffff, ~0ull, &table), EFI_SUCCESS); });
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 0x180000u + 100);
    // The second file begins right where the first ends.
    EXPECT_EQ(std::memcmp((const void *)(table->base + 0x180000), pattern(100, 7).data(), 100), 0);
    // Chunking starts again with each file: the last 100 bytes are a read of their own.
    EXPECT_EQ(firmware.read_requests, (std::vector<uint64_t>{0x100000, 0x80000, 100}));
    if (GetParam()) {
        // Open: self, cell, name, then the read mode and the attributes as two halves each.
        auto open = std::find_if(firmware.compat_calls.begin(), firmware.compat_calls.end(),
                                 [](const fake_compat_call &c) { return c.service == "Open"; });
        ASSERT_NE(open, firmware.compat_calls.end());
        // The read mode is 1, so its low half is 1 and its high half 0; the attributes are 0 in
        // both. Halves in the wrong order would put the 1 in the next slot.
        EXPECT_EQ(open->args[3], 1u);
        EXPECT_EQ(open->args[4], 0u);
        EXPECT_EQ(open->args[5], 0u);
        EXPECT_EQ(open->args[6], 0u);
    }
}

EFI_BOTH_LAYOUTS(initrd_layouts);

}  // namespace
