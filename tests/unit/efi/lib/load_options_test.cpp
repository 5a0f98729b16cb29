// Load options to the kernel command line: UTF-16 to UTF-8, quotes, the 2047-byte cut, and
// the EFI_LOAD_OPTION record some firmware hands over instead of its OptionalData.
#include <cstring>
#include <string>
#include <vector>

#include "efi/lib/load_options.h"
#include "tests/fakes/low_memory.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

struct load_options_test : efi_both_layouts {
    // With it set, the options end right before its guard page, so a read past them faults.
    low_memory *guarded = nullptr;

    // The loaded image of the firmware's layout, with a copy of bytes as its options.
    void *loaded_image(const std::vector<uint8_t> &bytes)
    {
        void *options = bytes.empty() ? nullptr
                        : guarded     ? guarded->end() - bytes.size()
                                      : fake_low_alloc(bytes.size());
        if (options)
            std::memcpy(options, bytes.data(), bytes.size());
        if (GetParam()) {
            auto *image = (efi_loaded_image_protocol32 *)fake_low_alloc(sizeof(efi_loaded_image_protocol32));
            std::memset(image, 0, sizeof *image);
            image->load_options = (uint32_t)(uint64_t)options;
            image->load_options_size = (uint32_t)bytes.size();
            return image;
        }
        auto *image = (efi_loaded_image_protocol *)fake_low_alloc(sizeof(efi_loaded_image_protocol));
        std::memset(image, 0, sizeof *image);
        image->load_options = options;
        image->load_options_size = (uint32_t)bytes.size();
        return image;
    }

    // Returns "<null>" when the converter gives no string, so a failed allocation can be told from
    // an empty command line, which comes back as "".
    std::string convert(const std::vector<uint8_t> &bytes, int32_t *size_out = nullptr)
    {
        void *image = loaded_image(bytes);
        char *cmdline = nullptr;
        // A value no conversion produces: if -7 is still there afterwards, the converter did not
        // write the size.
        int32_t size = -7;
        run([&] { cmdline = load_options_to_cmdline(image, &size); });
        // Handed out before the null check so that a caller can look at the size after a failure
        // too.
        if (size_out)
            *size_out = size;
        if (!cmdline)
            return "<null>";
        // The reported size counts the closing NUL: 6 for "quiet" and 1 for an empty line.
        EXPECT_EQ(size, (int32_t)std::strlen(cmdline) + 1);
        return cmdline;
    }
};

// Lays the units out low byte first without adding a terminator, so the end of the text is known
// from the size alone. U+20AC becomes ac 20.
std::vector<uint8_t> utf16(const std::u16string &text)
{
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back((uint8_t)unit);
        bytes.push_back((uint8_t)(unit >> 8));
    }
    return bytes;
}

std::vector<uint8_t> load_option_record(uint32_t attributes, const std::vector<uint8_t> &optional_data);

struct text_case {
    const char *name;
    std::u16string text;
    std::string cmdline;
};

TEST_P(load_options_test, TextToUtf8)
{
    // The NUL case passes its length, since a string built from the bare pointer would stop at the
    // NUL. The lone high surrogate is split into two literals because the hex escape would
    // otherwise swallow the "a" as another digit. The pair d83d de00 stands for 0x10000 + (0x3d <<
    // 10) + 0x200 = U+1F600, four bytes in UTF-8. An unpaired surrogate turns into U+FFFD, ef bf
    // bd, except a high one at the very end, which is dropped.
    const text_case cases[] = {
        {"plain", u"quiet nokaslr", "quiet nokaslr"},
        {"quotes stay", u"a=\"b c\" d", "a=\"b c\" d"},
        {"ends at NUL", std::u16string(u"ab\0cd", 5), "ab"},
        {"ends at line feed, even quoted", u"\"a\nb\" c", "\"a"},
        {"two bytes", u"\u00e9", "\xc3\xa9"},
        {"three bytes", u"\u20ac", "\xe2\x82\xac"},
        {"surrogate pair", u"\xd83d\xde00", "\xf0\x9f\x98\x80"},
        {"high surrogate last is dropped", u"a\xd83d", "a"},
        {"lone high surrogate",
         u"\xd83d"
         "a",
         "\xef\xbf\xbd"
         "a"},
        {"lone low surrogate", u"\xde00", "\xef\xbf\xbd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert(utf16(c.text)), c.cmdline);
    }
    // Checked after all the cases: neither replaced surrogates nor text cut at a NUL or line feed
    // prints a warning.
    EXPECT_TRUE(firmware.console.empty());
}

// UEFI does not ask load options to end in a 0 unit: the conversion stops at their end.
TEST_P(load_options_test, OptionsWithoutTerminatingUnit)
{
    low_memory memory(8192);
    ASSERT_TRUE(memory.base);
    guarded = &memory;
    const text_case cases[] = {
        {"ASCII", u"abc", "abc"},
        {"two bytes last", u"a\u00e9", "a\xc3\xa9"},
        {"pair last", u"a\xd83d\xde00", "a\xf0\x9f\x98\x80"},
        {"high surrogate last is dropped", u"a\xd83d", "a"},
        {"lone low last", u"\xde00", "\xef\xbf\xbd"},
        {"quotes", u"\"a b\"", "\"a b\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert(utf16(c.text)), c.cmdline);
    }
    // The cut for the limit lands on the end as well.
    std::u16string spaced = std::u16string(2000, u'x') + u" " + std::u16string(100, u'y');
    EXPECT_EQ(convert(utf16(spaced)), std::string(2000, 'x'));
    std::u16string exact(2047, u'x');
    EXPECT_EQ(convert(utf16(exact)), std::string(2047, 'x'));
    // The record's OptionalData as the last bytes.
    EXPECT_EQ(convert(load_option_record(1, utf16(u"quiet"))), "quiet");
}

TEST_P(load_options_test, EmptyAndOddSizes)
{
    int32_t size;
    EXPECT_EQ(convert({}, &size), "");
    EXPECT_EQ(size, 1);
    // With the extra byte the options are 5 bytes long, which hold two whole units.
    auto odd = utf16(u"ab");
    odd.push_back('c');  // an odd last byte is ignored
    EXPECT_EQ(convert(odd), "ab");
}

TEST_P(load_options_test, CutAtTheLastUnquotedBlank)
{
    // The longest line that still fits: 2047 bytes, or 2048 with the closing NUL. No cut, so no
    // message.
    std::u16string exact(2047, u'x');
    EXPECT_EQ(convert(utf16(exact)), std::string(2047, 'x'));
    EXPECT_TRUE(firmware.console.empty());

    // This makes 2101 bytes. The cut goes back to the blank at offset 2000 and drops the blank as
    // well, so a half argument never reaches the kernel.
    std::u16string spaced = std::u16string(2000, u'x') + u" " + std::u16string(100, u'y');
    EXPECT_EQ(convert(utf16(spaced)), std::string(2000, 'x'));
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n");

    // Emptied so that the next comparison sees the second message alone.
    firmware.console.clear();
    // One byte too long and without a blank to cut at, so nothing is kept rather than a part of
    // one argument.
    EXPECT_EQ(convert(utf16(std::u16string(2048, u'x'))), "");
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");

    // The only blanks lie between quotes.
    std::u16string quoted = u"\"a b" + std::u16string(2100, u'c');
    // The quote opens at offset 0 and is never closed, so the blank at offset 2 belongs to an
    // argument and is no place to cut.
    EXPECT_EQ(convert(utf16(quoted)), "");
    // A multi-byte character is never split: the cut falls before it.
    std::u16string wide = std::u16string(1000, u'x') + u" " + std::u16string(600, u'\u20ac');
    // The limit counts UTF-8 bytes, not units: 1601 units here make 1000 + 1 + 600 * 3 = 2801
    // bytes. The result ends at the blank at offset 1000.
    EXPECT_EQ(convert(utf16(wide)), std::string(1000, 'x'));
}

// Packs a record with fixed offsets: attributes at 0, path length at 4, description at 6, the
// single path node at 10 and the optional data at 14. The description takes four bytes because its
// UTF-16 NUL is part of it.
std::vector<uint8_t> load_option_record(uint32_t attributes, const std::vector<uint8_t> &optional_data)
{
    std::vector<uint8_t> record = {(uint8_t)attributes,
                                   (uint8_t)(attributes >> 8),
                                   (uint8_t)(attributes >> 16),
                                   (uint8_t)(attributes >> 24),
                                   4,
                                   0};                // FilePathListLength 4
    record.insert(record.end(), {'D', 0, 0, 0});      // description "D"
    record.insert(record.end(), {0x7f, 0xff, 4, 0});  // end of the entire path
    record.insert(record.end(), optional_data.begin(), optional_data.end());
    return record;
}

TEST_P(load_options_test, WholeLoadOptionRecordIsUnwrapped)
{
    EXPECT_EQ(convert(load_option_record(1, utf16(u"quiet"))), "quiet");
    EXPECT_EQ(fake_console_text(), "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
                                   "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
    // The warnings come once per boot.
    firmware.console.clear();
    // The record is still unwrapped the second time; only the messages are held back, by the flags
    // that SetUp clears.
    EXPECT_EQ(convert(load_option_record(1, utf16(u"quiet"))), "quiet");
    EXPECT_TRUE(firmware.console.empty());
    // A whole record without OptionalData.
    EXPECT_EQ(convert(load_option_record(1, {})), "");
}

// A device-path node of odd length puts OptionalData at an odd address: its units are read
// wherever they lie.
TEST_P(load_options_test, OptionalDataAtAnOddAddress)
{
    std::vector<uint8_t> record = {1, 0, 0, 0, 5, 0, 'D', 0, 0, 0, 0x7f, 0xff, 5, 0, 0xee};
    auto text = utf16(u"quiet \u00e9\xd83d\xde00");
    record.insert(record.end(), text.begin(), text.end());
    EXPECT_EQ(convert(record), "quiet \xc3\xa9\xf0\x9f\x98\x80");
}

TEST_P(load_options_test, NotARecordIsText)
{
    // Attribute bit 1 is not allowed: the bytes are text, units 0x0003 then 0x0000.
    EXPECT_EQ(convert(load_option_record(3, utf16(u"quiet"))), "\x03");
    EXPECT_TRUE(firmware.console.empty());

    // Each row breaks one rule of the walk. Six header bytes come first, then a description ending
    // in a UTF-16 NUL, then nodes of at least 4 bytes that must fit in what is left, finish with
    // an end node and add up to the declared path length. In the last row 8 is declared but the
    // walk covers 4.
    struct bad {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"too short", {1, 0, 0, 0, 4}},
        {"description runs out", {1, 0, 0, 0, 4, 0, 'D', 0}},
        {"node shorter than 4", {1, 0, 0, 0, 4, 0, 0, 0, 0x7f, 0xff, 2, 0}},
        {"node longer than the rest", {1, 0, 0, 0, 4, 0, 0, 0, 0x7f, 0xff, 9, 0}},
        {"no end node", {1, 0, 0, 0, 4, 0, 0, 0, 0x04, 0x01, 4, 0}},
        {"path length differs", {1, 0, 0, 0, 8, 0, 0, 0, 0x7f, 0xff, 4, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Called directly, because the pointer and size are both input and output here and convert
        // would show only the resulting text.
        const void *options = c.bytes.data();
        uint32_t size = (uint32_t)c.bytes.size();
        run([&] { unwrap_load_option(&options, &size); });
        // A refused record must leave both values as they were, since the caller then reads the
        // same bytes as plain text.
        EXPECT_EQ(options, c.bytes.data());
        EXPECT_EQ(size, c.bytes.size());
    }
    // An end-of-instance node is walked over; 0xff as the type counts as the end type.
    std::vector<uint8_t> two_nodes = {1, 0, 0, 0, 8, 0, 0, 0, 0x7f, 0x01, 4, 0, 0xff, 0xff, 4, 0, 'a', 0};
    const void *options = two_nodes.data();
    uint32_t size = (uint32_t)two_nodes.size();
    run([&] { unwrap_load_option(&options, &size); });
    // 6 header bytes, 2 for the empty description and two nodes of 4 make 16, which leaves 2 of
    // the 18 bytes as optional data.
    EXPECT_EQ(options, two_nodes.data() + 16);
    EXPECT_EQ(size, 2u);
}

TEST_P(load_options_test, AllocationFailureGivesNull)
{
    fake_firmware_fail_next("AllocatePool", {EFI_OUT_OF_RESOURCES});
    int32_t size;
    EXPECT_EQ(convert(utf16(u"quiet"), &size), "<null>");
    // The size is not written when the allocation fails; -7 is the value convert started with.
    EXPECT_EQ(size, -7);
}

EFI_BOTH_LAYOUTS(load_options_test);

}  // namespace
