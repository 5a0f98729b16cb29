// Leveled messages and the UTF-8 to UTF-16 console path.
#include <string>

#include "tests/unit/efi/efi_fixture.h"

namespace {

// Checks the way from a leveled message to the firmware's text output. stub_log takes the level
// from the start of the format, compares it with stub_log_threshold, and sends what passes on as
// UTF-16 in one or more writes. The tests read the fake's collected text and the length of each
// write, and reset the fake between cases because both pile up. The last suite repeats one message
// in both firmware layouts.
struct console_test : efi_test {};

struct log_case {
    const char *name;
    int32_t threshold;
    const char *format;
    const char *console;
    // Counts the message's own characters: neither the level marker nor the prefix, and a line
    // feed as one although two units go out. "hello\n" gives 6; a suppressed message gives 0.
    int32_t result;
};

TEST_F(console_test, LevelsThresholdAndPrefix)
{
    // A message appears when its level is below the threshold, so 7 is hidden at 7 and shown at
    // 10. Text without a level marker appears even at 0. The literals are split after \x01 because
    // a hex escape would swallow a following digit.
    const log_case cases[] = {
        {"debug suppressed by default", 7,
         "\x01"
         "7DEBUG: x\n",
         "", 0},
        {"info at default", 7,
         "\x01"
         "6hello\n",
         "EFI stub: hello\r\n", 6},
        {"quiet suppresses warning", 4,
         "\x01"
         "4WARNING: w\n",
         "", 0},
        {"quiet keeps error", 4,
         "\x01"
         "3ERROR: e\n",
         "EFI stub: ERROR: e\r\n", 9},
        {"debug threshold shows debug", 10,
         "\x01"
         "7DEBUG: d\n",
         "EFI stub: DEBUG: d\r\n", 9},
        {"no marker at any threshold", 0, "Mode 1\n", "Mode 1\r\n", 7},
        {"continuation drops its pair, no prefix", 7,
         "\x01"
         "cmore",
         "more", 4},
        {"0x01 '8' is not a marker", 0,
         "\x01"
         "8x",
         "\x01"
         "8x",
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware_reset(false);
        stub_log_threshold = c.threshold;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        EXPECT_EQ(stub_log(c.format), c.result);
#pragma GCC diagnostic pop
        EXPECT_EQ(fake_console_text(), c.console);
    }
}

// Each named level is suppressed at a threshold of its own level and prints one above it.
TEST_F(console_test, NamedLevelsCarryTheKernelsLevels)
{
    struct named_level {
        const char *name;
        const char *format;
        int32_t level;
    };
    const named_level cases[] = {
        {"error", STUB_LOG_ERROR "m\n", 3},
        {"warning", STUB_LOG_WARNING "m\n", 4},
        {"info", STUB_LOG_INFO "m\n", 6},
        {"debug", STUB_LOG_DEBUG "m\n", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Tries both sides of the limit: an error, level 3, gives 0 at threshold 3 and 2 at
        // threshold 4.
        for (int32_t threshold : {c.level, c.level + 1}) {
            fake_firmware_reset(false);
            stub_log_threshold = threshold;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
            EXPECT_EQ(stub_log(c.format), threshold > c.level ? 2 : 0);
#pragma GCC diagnostic pop
            EXPECT_EQ(fake_console_text(), threshold > c.level ? "EFI stub: m\r\n" : "");
        }
    }
}

TEST_F(console_test, PrefixIsItsOwnWrite)
{
    stub_log("\x01"
             "3ERROR: %s\n",
             "x");
    ASSERT_EQ(firmware.output_calls.size(), 2u);
    // "EFI stub: " is 10 units. The word ERROR belongs to the message, so it comes with the second
    // write.
    EXPECT_EQ(firmware.output_calls[0], 10u);
}

TEST_F(console_test, CutAt255WithTruncationNote)
{
    // The longest text that still fits, which must come out whole and without a note.
    std::string exact(255, 'a');
    EXPECT_EQ(stub_log("%s", exact.c_str()), 255);
    EXPECT_EQ(fake_console_text(), exact);

    fake_firmware_reset(false);
    std::string longer(256, 'b');
    // One character more gives -1 instead of a length. The first 255 are still printed, followed
    // by the note.
    EXPECT_EQ(stub_log("%s", longer.c_str()), -1);
    EXPECT_EQ(fake_console_text(), std::string(255, 'b') + "[Message truncated]\r\n");
}

struct utf8_case {
    const char *bytes;
    std::u16string units;
};

TEST_F(console_test, Utf8ToUtf16)
{
    // A line feed always gets a carriage return, even after one, hence "\r\r\n". The four-byte
    // case becomes a surrogate pair: 0x1f600 - 0x10000 = 0xf600, so 0xd800 + 0x3d and 0xdc00 +
    // 0x200. In an invalid sequence each byte becomes one unit of the same value, so nothing is
    // lost.
    const utf8_case cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\r\n", u"\r\r\n"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"\xc0\x80", u"\u00c0\u0080"},                      // overlong
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},            // encoded surrogate
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above U+10FFFF
        {"\x80", u"\u0080"},
        {"\xff", u"\u00ff"},
        {"\xe2\x82", u"\u00e2\u0082"},  // cut sequence at the NUL
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        firmware.console.clear();
        console_write_utf8(c.bytes);
        EXPECT_EQ(firmware.console, c.units);
    }
}

TEST_F(console_test, LongLineInPiecesOf126)
{
    std::string line(300, 'x');
    console_write_utf8(line.c_str());
    // 126 + 126 + 48 = 300: full pieces first, then the rest.
    EXPECT_EQ(firmware.output_calls, (std::vector<size_t>{126, 126, 48}));
    console_write_utf8("");
    // Still three: an empty string makes no firmware call.
    EXPECT_EQ(firmware.output_calls.size(), 3u);
}

TEST_F(console_test, NoConsoleMeansNoOutput)
{
    auto *table = (efi_system_table *)firmware_system_table;
    auto *con_out = table->con_out;
    // First the console exists but has no output function, then the console pointer itself is
    // null. Both must be noticed before a call is made.
    con_out->output_string = nullptr;
    console_write_utf8("lost\n");
    table->con_out = nullptr;
    EXPECT_EQ(stub_log("\x01"
                       "3ERROR: x\n"),
              9);
    // The result above is still 9: it tells how long the message was, not whether it was shown.
    EXPECT_TRUE(firmware.console.empty());
}

struct console_layouts : efi_both_layouts {};

TEST_P(console_layouts, ReachesOutputString)
{
    run([] {
        stub_log("\x01"
                 "3ERROR: %d\n",
                 5);
    });
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: 5\r\n");
}
EFI_BOTH_LAYOUTS(console_layouts);

}  // namespace
