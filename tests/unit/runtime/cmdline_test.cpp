#include "runtime/cmdline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/boot_params.h"
#include "tests/fakes/low_memory.h"

namespace {

uint64_t address_of(const std::string &text)
{
    return (uint64_t)(uintptr_t)text.c_str();
}

// ---- cmdline_find_value_in ----

struct value_row {
    const char *cmdline;
    const char *option;
    int32_t size;
    int32_t result;
    const char *buffer;  // what the buffer holds; a scan without a match still stores a NUL
};

TEST(CmdlineFindValue, Table)
{
    const value_row rows[] = {
        {"acpi=off root=/dev/sda acpi=rsdt", "acpi", 16, 4, "rsdt"},  // the last occurrence wins
        {"acpi=rsdt acpi=off", "acpi", 16, 3, "off"},
        {"x=0123456789", "x", 4, 10, "012"},          // cut copy, full length counted
        {"x=0123456789", "x", 11, 10, "0123456789"},  // exactly fits
        {"x=0123456789", "x", 10, 10, "012345678"},   // one short
        {"x=0123456789", "x", 1, 10, ""},             // room for the NUL only
        {"acpi= root=/dev/sda", "acpi", 8, 0, ""},    // empty value matches
        {"acpi root=/dev/sda", "acpi", 8, -1, ""},    // the bare word does not match
        {"acpi=on acpi", "acpi", 8, 2, "on"},         // a later bare word changes nothing
        {"acpi=on acpi=", "acpi", 8, 0, ""},          // a later empty value starts over
        {"xacpi=on", "acpi", 8, -1, ""},
        {"acpix=on", "acpi", 8, -1, ""},
        {"acp=on", "acpi", 8, -1, ""},
        {"acpi_rsdp=0x1000 acpi=off", "acpi", 8, 3, "off"},
        {"acpi_rsdp=0x1000 acpi=off", "acpi_rsdp", 8, 6, "0x1000"},
        {"console=ttyS0", "console", 16, 5, "ttyS0"},  // only word
        {"\tconsole=ttyS0\n", "console", 16, 5, "ttyS0"},
        {"k=\x01v", "k", 8, 0, ""},  // 0x01 ends a word
        {"k=a\x1f"
         "b k2=c",
         "k", 8, 1, "a"},                                 // and so does 0x1f
        {"k=\x7f\xe9\xa0!", "k", 8, 4, "\x7f\xe9\xa0!"},  // bytes above 0x20 are word bytes
        {"k=\"a b\"", "k", 8, 2, "\"a"},                  // quotes mean nothing here
        {"a=b=c", "a=b", 8, 1, "c"},                      // an "=" in the option is a plain byte
        {"a=b=c", "a", 8, 3, "b=c"},
        {"a==c", "a=", 8, 1, "c"},
        {"", "acpi", 8, -1, ""},
        {"   ", "acpi", 8, -1, ""},
    };
    for (const value_row &row : rows) {
        SCOPED_TRACE(std::string("cmdline \"") + row.cmdline + "\" option " + row.option + " size " +
                     std::to_string(row.size));
        std::string cmdline = row.cmdline;
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(cmdline_find_value_in(address_of(cmdline), row.option, buffer, row.size), row.result);
        EXPECT_STREQ(buffer, row.buffer);
        for (size_t i = (size_t)row.size; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " written past the size";
        EXPECT_EQ(cmdline, row.cmdline) << "the command line changed";
    }
}

TEST(CmdlineFindValue, SizeZeroOrNegativeStoresNothing)
{
    std::string cmdline = "acpi=off";
    for (int32_t size : {0, -1, INT32_MIN}) {
        char buffer[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(cmdline_find_value_in(address_of(cmdline), "acpi", buffer, size), 3) << size;
        EXPECT_EQ(std::string(buffer, 4), "####") << size;
    }
}

TEST(CmdlineFindValue, NoCommandLineLeavesBufferUntouched)
{
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(cmdline_find_value_in(0, "acpi", buffer, sizeof buffer), -1);
    EXPECT_EQ(std::string(buffer, 4), "####");
}

// ---- cmdline_find_flag_in ----

struct flag_row {
    const char *cmdline;
    const char *option;
    int32_t result;
};

TEST(CmdlineFindFlag, Table)
{
    const flag_row rows[] = {
        {"quiet", "quiet", 1},
        {" quiet", "quiet", 2},  // leading separators count
        {"  \t quiet", "quiet", 5},
        {"quietly quiet=1", "quiet", 0},  // longer words do not match
        {"quietly quiet=1 quiet", "quiet", 17},
        {"qui", "quiet", 0},                         // shorter ones neither
        {"root=/dev/sda quiet quiet", "quiet", 15},  // the first occurrence
        {"root=x nokaslr", "nokaslr", 8},            // at the end
        {"a\x01quiet\x02", "quiet", 3},              // any byte up to 0x20 separates
        {"\xa0quiet", "quiet", 0},                   // 0xa0 does not
        {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=off", 16},
        {"mem_encrypt=on mem_encrypt=off", "mem_encrypt", 0},
        {"", "quiet", 0},
        {"quiet", "", 0},  // an empty option never matches
        {"  ", "", 0},
    };
    for (const flag_row &row : rows) {
        SCOPED_TRACE(std::string("cmdline \"") + row.cmdline + "\" option " + row.option);
        std::string cmdline = row.cmdline;
        EXPECT_EQ(cmdline_find_flag_in(address_of(cmdline), row.option), row.result);
    }
}

TEST(CmdlineFindFlag, NoCommandLineReadsAsPresent)
{
    EXPECT_EQ(cmdline_find_flag_in(0, "nokaslr"), -1);
}

// ---- the active block's command line ----

class ActiveCmdline : public ::testing::Test {
  protected:
    zero_page block{};
    void SetUp() override { active_boot_params = &block; }
    void TearDown() override { active_boot_params = nullptr; }
};

TEST_F(ActiveCmdline, BothPointersZeroMeansNoCommandLine)
{
    EXPECT_EQ(boot_cmdline_address(), 0u);
    EXPECT_EQ(cmdline_find_flag("quiet"), -1);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(cmdline_find_value("acpi", buffer, sizeof buffer), -1);
    EXPECT_EQ(std::string(buffer, 4), "####");
}

TEST_F(ActiveCmdline, NoActiveBlockMeansNoCommandLine)
{
    active_boot_params = nullptr;
    EXPECT_EQ(boot_cmdline_address(), 0u);
    EXPECT_EQ(cmdline_find_flag("quiet"), -1);
}

TEST_F(ActiveCmdline, LowAddressFromCmdLinePtr)
{
    low_memory memory(4096);
    ASSERT_NE(memory.base, nullptr);
    char *text = memory.place_at_end("quiet acpi=off");
    block.hdr.cmd_line_ptr = memory.address_of(text);
    EXPECT_EQ(boot_cmdline_address(), (uint64_t)(uintptr_t)text);
    EXPECT_EQ(cmdline_find_flag("acpi=off"), 7);
    char buffer[8];
    EXPECT_EQ(cmdline_find_value("acpi", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "off");
}

TEST_F(ActiveCmdline, HighHalfFromExtCmdLinePtr)
{
    std::string cmdline = "nokaslr acpi=off";
    uint64_t address = address_of(cmdline);
    if (address >> 32 == 0)
        GTEST_SKIP() << "heap below 4 GiB: the high half cannot be shown";
    block.hdr.cmd_line_ptr = (uint32_t)address;
    block.ext_cmd_line_ptr = (uint32_t)(address >> 32);
    EXPECT_EQ(boot_cmdline_address(), address);
    EXPECT_EQ(cmdline_find_flag("nokaslr"), 1);
    char buffer[8];
    EXPECT_EQ(cmdline_find_value("acpi", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "off");
}

// ---- the 64 KiB window ----

// A command line with no NUL that fills the window up to the guard page: the scan must
// stop at the window's end, which is counted from the start rounded down to 16 bytes.
struct window_case {
    size_t misalignment;  // start = page-aligned base + this
    const char *tail;     // the last bytes before the window's end
};

class CmdlineWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(CmdlineWindow, ScanStopsAtWindowEndWithoutNul)
{
    const window_case &c = GetParam();
    low_memory memory(CMDLINE_SCAN_WINDOW);
    ASSERT_NE(memory.base, nullptr);
    ASSERT_EQ(memory.size, (size_t)CMDLINE_SCAN_WINDOW);
    uint8_t *start = memory.base + c.misalignment;
    memset(start, 'a', memory.end() - start);
    // Separators every so often, so the scan sees many words.
    for (uint8_t *p = start + 7; p < memory.end(); p += 64)
        *p = ' ';
    size_t tail_length = strlen(c.tail);
    memcpy(memory.end() - tail_length, c.tail, tail_length);
    memory.end()[-tail_length - 1] = ' ';
    uint64_t address = (uint64_t)(uintptr_t)start;
    int32_t tail_position = (int32_t)(memory.end() - tail_length - start) + 1;

    EXPECT_EQ(cmdline_find_flag_in(address, "quiet"), std::string(c.tail) == "quiet" ? tail_position : 0);
    EXPECT_EQ(cmdline_find_flag_in(address, "absent"), 0);
    char buffer[8];
    if (std::string(c.tail) == "acpi=off") {
        EXPECT_EQ(cmdline_find_value_in(address, "acpi", buffer, sizeof buffer), 3);
        EXPECT_STREQ(buffer, "off");
    } else {
        EXPECT_EQ(cmdline_find_value_in(address, "acpi", buffer, sizeof buffer), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Window, CmdlineWindow,
                         ::testing::Values(window_case{0, "quiet"}, window_case{8, "quiet"}, window_case{15, "quiet"},
                                           window_case{0, "acpi=off"}, window_case{9, "acpi=off"},
                                           window_case{3, "quietx"}));

// Bytes after the window's end exist but are not part of the command line: the window
// cuts a word there.
TEST(CmdlineWindow, WindowEndCutsAWord)
{
    low_memory memory(2 * CMDLINE_SCAN_WINDOW);
    ASSERT_NE(memory.base, nullptr);
    uint8_t *start = memory.base + 16 + 5;
    uint8_t *window_end = memory.base + 16 + CMDLINE_SCAN_WINDOW;
    memset(start, ' ', window_end - start);
    const char text[] = "quietx acpi=offon";
    // "quiet" ends right at the window end; "x acpi=..." lies beyond it.
    memcpy(window_end - 5, text, sizeof text);
    uint64_t address = (uint64_t)(uintptr_t)start;
    EXPECT_EQ(cmdline_find_flag_in(address, "quiet"), (int32_t)(window_end - 5 - start) + 1);
    EXPECT_EQ(cmdline_find_flag_in(address, "quietx"), 0);
    char buffer[8];
    EXPECT_EQ(cmdline_find_value_in(address, "acpi", buffer, sizeof buffer), -1);

    memcpy(window_end - 8, "acpi=offon", 11);
    EXPECT_EQ(cmdline_find_value_in(address, "acpi", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "off");
}

// ---- char_class_table ----

TEST(CharClassTable, MatchesIso8859Classes)
{
    for (int c = 0; c < 256; ++c) {
        uint8_t want = 0;
        bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        if ((c <= 0x08) || (c >= 0x0e && c <= 0x1f) || c == 0x7f)
            want |= CHAR_CLASS_CONTROL;
        if (blank)
            want |= CHAR_CLASS_BLANK;
        if (c == 0x20 || c == 0xa0)
            want |= CHAR_CLASS_HARD_SPACE;
        if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
            (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
            want |= CHAR_CLASS_PUNCT;
        if (c >= '0' && c <= '9')
            want |= CHAR_CLASS_DIGIT;
        if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde))
            want |= CHAR_CLASS_UPPER;
        if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xf6) || c >= 0xf8)
            want |= CHAR_CLASS_LOWER;
        if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
            want |= CHAR_CLASS_HEX_LETTER;
        EXPECT_EQ(char_class_table[c], want) << "byte 0x" << std::hex << c;
    }
}

// ---- skip_blank_chars ----

TEST(SkipBlankChars, StopsAtFirstNonBlank)
{
    struct row {
        const char *text;
        size_t skipped;
    } rows[] = {
        {" \t\n\v\f\r\xa0x", 7},
        {"x ", 0},
        {"", 0},  // the NUL at the latest
        {"   ", 3},
        {"\x01 x", 0},  // a control byte is not blank
        {"\x85x", 0},
    };
    for (const row &r : rows) {
        std::string text = r.text;
        EXPECT_EQ(skip_blank_chars(text.data()) - text.data(), (ptrdiff_t)r.skipped) << r.text;
    }
}

// ---- split_next_param ----

struct split_row {
    const char *args;
    const char *param;
    const char *value;  // null: no value
    size_t rest;        // offset of the result in args
};

TEST(SplitNextParam, Table)
{
    const split_row rows[] = {
        {"key=\"a b\" rest", "key", "a b", 10},  // quotes removed, the blank kept
        {"key=value rest", "key", "value", 10},
        {"flag rest", "flag", nullptr, 5},
        {"k=v \t\n  next", "k", "v", 8},  // all blanks after the token skipped
        {"k=v\xa0next", "k", "v", 4},     // 0xa0 is blank
        {"=x", "=x", nullptr, 2},         // an "=" first is part of the param
        {"=a=b c", "=a", "b", 5},         // a later "=" splits
        {"a=b=c", "a", "b=c", 5},         // only the first "=" splits
        {"\"quoted param\" next", "quoted param", nullptr, 15},
        {"\"k=v w\" next", "k", "v w", 8},         // leading quote and closing quote removed
        {"k=\"v\"x next", "k", "v\"x", 7},         // no closing quote as the last byte: kept
        {"a\"b c\"d e", "a\"b c\"d", nullptr, 8},  // quotes inside a token protect blanks
        {"k=\"unterminated rest", "k", "unterminated rest", 20},
        {"k=", "k", "", 2},
        {"k=\"", "k", "", 3},
        {"k=v   ", "k", "v", 6},  // trailing blanks: the result is the NUL
        {"", "", nullptr, 0},     // empty arguments
        {"\"", "", nullptr, 1},   // a lone quote
        {"\"\" x", "", nullptr, 3},
    };
    for (const split_row &row : rows) {
        SCOPED_TRACE(std::string("args ") + row.args);
        std::vector<char> args(row.args, row.args + strlen(row.args) + 1);
        char *param = (char *)1, *value = (char *)1;
        char *rest = split_next_param(args.data(), &param, &value);
        EXPECT_EQ(rest - args.data(), (ptrdiff_t)row.rest);
        ASSERT_GE(param, args.data());
        ASSERT_LT(param, args.data() + args.size());
        EXPECT_STREQ(param, row.param);
        if (row.value) {
            ASSERT_NE(value, nullptr);
            ASSERT_GE(value, args.data());
            ASSERT_LT(value, args.data() + args.size());
            EXPECT_STREQ(value, row.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
    }
}

TEST(SplitNextParam, WalksAWholeArgumentString)
{
    std::string text = "  nokaslr mem=64M \"initrd=a b.img\" efi=debug,nochunk \"\" ";
    std::vector<char> args(text.begin(), text.end());
    args.push_back(0);
    std::vector<std::pair<std::string, std::string>> seen;
    char *p = skip_blank_chars(args.data());
    for (int guard = 0; *p && guard < 16; ++guard) {
        char *param, *value;
        p = split_next_param(p, &param, &value);
        seen.push_back({param, value ? value : "<none>"});
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"nokaslr", "<none>"},
                        {"mem", "64M"},
                        {"initrd", "a b.img"},
                        {"efi", "debug,nochunk"},
                        {"", "<none>"},
                    }));
}

// ---- option_list_contains ----

TEST(OptionListContains, Table)
{
    struct row {
        const char *list, *element;
        bool want;
    } rows[] = {
        {"debug", "debug", true},
        {"nochunk,debug", "debug", true},
        {"debug,novamap", "debug", true},
        {"a,debug,", "debug", true},
        {",debug", "debug", true},
        {"debugx", "debug", false},
        {"xdebug", "debug", false},
        {"debu", "debug", false},
        {"debu,g", "debug", false},
        {"", "debug", false},
        {"", "", false},     // an empty list holds nothing, not even the empty element
        {"a,,b", "", true},  // an empty element matches only the empty element
        {"a,", "", true},
        {"a,b", "", false},
        {"a,,b", "b", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(option_list_contains(r.list, r.element), r.want)
            << "list \"" << r.list << "\" element \"" << r.element << "\"";
}

// ---- parse_size_with_suffix ----

TEST(ParseSizeWithSuffix, Table)
{
    struct row {
        const char *text;
        uint64_t value;
        size_t end;
    } rows[] = {
        {"64M", 64ull << 20, 3},
        {"64m,", 64ull << 20, 3},
        {"0x10k", 16384, 5},
        {"12X", 12, 2},
        {"12", 12, 2},
        {"1K", 1024, 2},
        {"3G", 3ull << 30, 2},
        {"2t", 2ull << 40, 2},
        {"5P", 5ull << 50, 2},
        {"1E", 1ull << 60, 2},
        {"16E", 0, 3},         // bits shifted out are lost
        {"0x3e", 0x3e, 4},     // a hex digit, not the suffix
        {"010K", 8 << 10, 4},  // octal
        {"M", 0, 1},           // no digits: the suffix still follows the (empty) number
        {"", 0, 0},
        {"4KK", 4096, 2},  // one suffix only
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(parse_size_with_suffix(r.text, &end), r.value) << r.text;
        EXPECT_EQ(end - r.text, (ptrdiff_t)r.end) << r.text;
        EXPECT_EQ(parse_size_with_suffix(r.text, nullptr), r.value) << r.text;
    }
}

}  // namespace
