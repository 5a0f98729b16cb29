// The setup's runtime: print engine, number parser, strings, command-line reads through
// FS, the BIOS call's register image, the console and the heap.
#include <string>

#include "bios_setup/bios_call.h"
#include "bios_setup/rm_cmdline.h"
#include "bios_setup/rm_print.h"
#include "bios_setup/rm_string.h"
#include "tests/unit/bios_setup/setup_fixture.h"

namespace {

// Not format-checked: some rows are what the setup's engine accepts and the C library's
// checker does not ("l" on a 32-bit argument, "0" with "-", a bad conversion).
std::string format(const char *fmt, ...)
{
    // rm_vsprintf takes no size, so a row has to format to fewer than 1024 bytes with its NUL.
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    int count = rm_vsprintf(buffer, fmt, args);
    va_end(args);
    // The returned count leaves the NUL out. A row must not print a NUL through "%c", since strlen
    // would then stop short of the count.
    EXPECT_EQ(count, (int)std::strlen(buffer));
    return buffer;
}

TEST(SetupPrint, ConversionsFlagsWidthsAndPrecisions)
{
    EXPECT_EQ(format("%c %03X %4dx%-7s %-6s", '0', 0xf00, 80, "25", "VGA"), "0 F00   80x25      VGA   ");
    // The precision gives "007" first, then the width of 5 pads it with blanks.
    EXPECT_EQ(format("%5.3d", 7), "  007");
    EXPECT_EQ(format("%-4d|", -5), "-5  |");
    EXPECT_EQ(format("%#x %#X %#o", 255, 255, 8), "0xff 0XFF 010");
    // A plain "%p" fills up to eight digits with zeros and adds no "0x". A width in the format
    // replaces that, and the fill becomes blanks.
    EXPECT_EQ(format("%p", (void *)0x1234), "00001234");
    EXPECT_EQ(format("%6p", (void *)0x1234), "  1234");
    // "h" cuts the argument to 16 bits before printing: 0x18000 becomes 0x8000, which is -32768
    // signed and 32768 unsigned.
    EXPECT_EQ(format("%hd %hu %hx", 0x18000, 0x18000, 0x12345), "-32768 32768 2345");
    EXPECT_EQ(format("%ld %li %lu", -1, 42, 4294967295u), "-1 42 4294967295");
    EXPECT_EQ(format("%+d % d %+d % d", 5, 5, -5, -5), "+5  5 -5 -5");
    // The zeros go between the sign and the digits, and the sign counts in the width. With "-" the
    // zero flag has no effect.
    EXPECT_EQ(format("%05d %-05d|", -42, 42), "-0042 42   |");
    // A negative width from the argument list means left-justified: -3 prints "3  ".
    EXPECT_EQ(format("%*d|%-*d|%*d", 4, 1, 3, 2, -3, 3), "   1|2  |3  ");
    // A negative precision counts as none given. A zero value with precision 0 still prints "0",
    // where the C library would print nothing.
    EXPECT_EQ(format("%.*d|%.d|%.0d", -1, 7, 7, 0), "7|7|0");
    EXPECT_EQ(format("%.2s|%5s|%-5s|%c%3c", "abc", "ab", "ab", 'x', 'y'), "ab|   ab|ab   |x  y");
    EXPECT_EQ(format("%o %u %x %X", 0, 0, 0, 0), "0 0 0 0");
    EXPECT_EQ(format("100%%"), "100%");
    // An unknown conversion is copied out together with its percent sign.
    EXPECT_EQ(format("%q"), "%q");
    EXPECT_EQ(format("%d%%", 1), "1%");
}

TEST(SetupPrint, TrailingPercentAndCountConversion)
{
    char buffer[16];
    const char *trailing = "ab%";  // not a literal: the compiler would reject it
    EXPECT_EQ(rm_sprintf(buffer, trailing), 3);
    EXPECT_STREQ(buffer, "ab%");
    int count = -1;
    // "%n" stores the characters written so far, 3, and prints nothing itself, so the total is 4
    // with the "!".
    EXPECT_EQ(rm_sprintf(buffer, "abc%n!", &count), 4);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(buffer, "abc!");
}

TEST(SetupNumbers, ParseWithBaseDetection)
{
    // The consumed column tells a parsed zero from no number at all: "0x" with base 0 gives 0
    // after one character, "-1" gives 0 after none.
    struct row {
        const char *text;
        int base;
        uint64_t value;
        size_t consumed;
    } rows[] = {
        {"0x1f", 0, 31, 4},
        {"0x", 0, 0, 1},  // the end pointer stays at the x
        {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},
        {"019", 0, 1, 2},  // 9 is no octal digit
        {"12ab", 0, 12, 2},
        {"0X1F", 16, 31, 4},
        {"ff,", 16, 255, 2},
        {"0x", 16, 0, 2},                     // base 16 skips the prefix even without digits
        {"-1", 0, 0, 0},                      // no sign
        {" 1", 10, 0, 0},                     // no blanks
        {"18446744073709551617", 10, 1, 20},  // wraps modulo 2^64
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(rm_parse_u64(r.text, &end, r.base), r.value) << r.text;
        EXPECT_EQ((size_t)(end - r.text), r.consumed) << r.text;
    }
    // The end pointer is optional.
    EXPECT_EQ(rm_parse_u64("42", nullptr, 0), 42u);
}

TEST(SetupStrings, CompareLengthAndCopies)
{
    EXPECT_EQ(rm_strcmp("abc", "abc"), 0);
    EXPECT_LT(rm_strcmp("abc", "abd"), 0);
    // Bytes compare as unsigned. As signed characters 0xff would be -1 and sort below 1.
    EXPECT_GT(rm_strcmp("ab\xff", "ab\x01"), 0);
    EXPECT_EQ(rm_strncmp("skipmbrx", "skipmbr", 7), 0);
    // rm_strncmp is held to exactly 1 and -1 here, while the rm_strcmp rows check the sign alone.
    EXPECT_EQ(rm_strncmp("a\xff", "a\x01", 5), 1);
    EXPECT_EQ(rm_strncmp("a\x01", "a\xff", 5), -1);
    EXPECT_EQ(rm_strncmp("ab\0x", "ab\0y", 4), 0);  // a NUL in both ends the comparison
    EXPECT_EQ(rm_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(rm_strlen(""), 0u);
    // The sum works because a hex digit yields exactly 1 and any other nonzero value would spoil
    // it.
    EXPECT_EQ(rm_isxdigit('F') + rm_isxdigit('f') + rm_isxdigit('9') + rm_isxdigit('g'), 3);

    // Eleven is no multiple of 4, so a copy made in words must also carry the last three bytes.
    uint8_t source[11], destination[12] = {};
    for (int i = 0; i < 11; ++i)
        source[i] = (uint8_t)(i + 1);
    rm_memcpy(destination, source, 11);
    EXPECT_EQ(rm_memcmp(destination, source, 11), 0);
    EXPECT_EQ(destination[11], 0);  // nothing beyond the count
}

class SetupCmdline : public SetupTest {};

TEST_F(SetupCmdline, ValueLookupLastWinsAndCuts)
{
    set_cmdline("a=1 b=2 a=345");
    char buffer[8];
    // The size counts the NUL, so 3 leaves room for "34". The result is the full length of the
    // value in the command line, 3, from which a caller can see that it was cut.
    EXPECT_EQ(rm_cmdline_find_value(0x20000, "a", buffer, 3), 3);
    EXPECT_STREQ(buffer, "34");
    EXPECT_EQ(rm_cmdline_find_value(0x20000, "c", buffer, sizeof buffer), -1);
    // A failed lookup empties the buffer, so the "34" from the call before does not linger.
    EXPECT_STREQ(buffer, "");
    set_cmdline("a= b");
    // An empty value gives length 0, which is distinct from the -1 for an absent name.
    EXPECT_EQ(rm_cmdline_find_value(0x20000, "a", buffer, sizeof buffer), 0);
    EXPECT_EQ(rm_cmdline_find_value(0x20000, "b", buffer, sizeof buffer), -1);  // no "="
    // Tab and 0x01 both separate words. The literal is split because "\x01edd" would be read as
    // one long hex escape: e and d are hex digits.
    set_cmdline("edd=on\tquiet\x01"
                "edd=skip");
    EXPECT_EQ(rm_cmdline_find_value(0x20000, "edd", buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "skip");
    EXPECT_EQ(rm_cmdline_find_value(0, "a", buffer, sizeof buffer), -1);
}

TEST_F(SetupCmdline, FlagLookupPositions)
{
    set_cmdline("  quiet debug");
    // Positions count from 1, which keeps 0 free for "not found": two blanks, "quiet" and a blank
    // are 8 characters, so "debug" is at 9.
    EXPECT_EQ(rm_cmdline_find_flag(0x20000, "debug"), 9);
    EXPECT_EQ(rm_cmdline_find_flag(0x20000, "quiet"), 3);
    // The whole word has to match; neither a shorter nor a longer flag finds "debug".
    EXPECT_EQ(rm_cmdline_find_flag(0x20000, "debu"), 0);
    EXPECT_EQ(rm_cmdline_find_flag(0x20000, "debugx"), 0);
    EXPECT_EQ(rm_cmdline_find_flag(0, "debug"), -1);  // no command line: reads as present
}

TEST_F(SetupCmdline, ReadsThroughTheSegmentOfAnUnalignedAddress)
{
    // 0x2345f splits into segment 0x2345 and offset 0xf. The position still counts from the start
    // of the text, not of the segment.
    set_cmdline("x debug", 0x2345f);
    EXPECT_EQ(rm_cmdline_find_flag(0x2345f, "debug"), 3);
    EXPECT_EQ(fake_bios.fs, 0x2345);
}

TEST_F(SetupCmdline, StopsAtTheEndOfTheSegmentWithoutANul)
{
    // A command line that fills its 64 KiB window to the last byte and runs on beyond it:
    // the scan ends at the window (the fake aborts on any read past the segment's limit).
    const uint32_t address = 0x30008;
    // Segment 0x3000 with offset 8 leaves 0x10000 - 8 bytes, and " quiet a=12" takes the last 11
    // of them. The "34 debug" added after that lies outside the window.
    std::string text(0x10000 - 8, 'x');
    text.replace(text.size() - 11, 11, " quiet a=12");
    text += "34 debug";
    fake_bios_put_linear(address, text);
    char buffer[16];
    // The value ends with the window: "12" and length 2, not "1234" and 4.
    EXPECT_EQ(rm_cmdline_find_value(address, "a", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "12");
    EXPECT_GT(rm_cmdline_find_flag(address, "quiet"), 0);
    EXPECT_EQ(rm_cmdline_find_flag(address, "debug"), 0);
}

class SetupBiosCall : public SetupTest {};

TEST_F(SetupBiosCall, AnUnansweredCallReadsAsFailed)
{
    bios_reg_image regs, out;
    bios_reg_image_init(&regs);
    // Carry is set before the call, so a BIOS that ignores the function and touches no register is
    // taken as having failed.
    EXPECT_EQ(regs.eflags, (uint32_t)EFLAGS_CARRY);
    // Both segments start as the setup's data segment, so a buffer passed by its offset alone is
    // found through either.
    EXPECT_EQ(regs.ds, fake_bios.ds);
    EXPECT_EQ(regs.es, fake_bios.ds);
    EXPECT_EQ(regs.eax | regs.ebx | regs.ecx | regs.edx | regs.esi | regs.edi | regs.ebp, 0u);
    regs.eax = 0x1234;
    // No handler is installed, so the registers come back as they went in.
    bios_call(0x15, &regs, &out);
    EXPECT_TRUE(out.eflags & EFLAGS_CARRY);
    EXPECT_EQ(out.eax, 0x1234u);
}

class SetupConsole : public SetupTest {};

TEST_F(SetupConsole, TeletypeAndSerialWithCarriageReturns)
{
    rm_puts("a\n");
    EXPECT_EQ(fake_bios.teletype, "a\r\n");
    // AL holds the character, so the calls are picked by AH alone.
    auto teletype = fake_bios_calls_of(0x10, 0x0e00, false);
    // A fatal check, since the lines after it index the list.
    ASSERT_EQ(teletype.size(), 3u);
    EXPECT_EQ(teletype[0].in.ebx, 0x0007u);
    EXPECT_EQ(teletype[0].in.ecx, 1u);
    EXPECT_EQ(serial_text(), "");  // no serial console yet

    rm_serial_init(0x3f8, 115200);
    // The count is that of the formatted text, 3 with the newline; the carriage return added on
    // the way out is not in it.
    EXPECT_EQ(rm_printf("%d\n", 42), 3);
    EXPECT_EQ(serial_text(), "42\r\n");
}

TEST_F(SetupConsole, SerialSendsAfterTheBoundedWaitOnAStuckUart)
{
    rm_serial_init(0x3f8, 9600);
    fake_uart_at(0x3f8)->transmitter_ready = false;
    rm_putchar('z');
    EXPECT_EQ(serial_text(), "z");
    // The wait gives up after 65535 status reads and sends the byte anyway, so a dead port slows
    // the output but cannot hang the setup.
    EXPECT_EQ(fake_uart_at(0x3f8)->line_status_reads, 65535u);
}

TEST_F(SetupConsole, SerialInitProgramsTheDivisor)
{
    // The divisor is 115200 / baud rounded down, then held within 1 to 0xffff: 230400 would give 0
    // and becomes 1, and 1 baud would give 115200 and becomes 0xffff.
    struct row {
        int baud;
        uint16_t divisor;
    } rows[] = {{115200, 1}, {9600, 12}, {38400, 3}, {100000, 1}, {230400, 1}, {1, 0xffff}};
    for (const row &r : rows) {
        rm_serial_init(0x2f8, r.baud);
        const fake_uart *u = fake_uart_at(0x2f8);
        EXPECT_EQ(u->dll | u->dlm << 8, r.divisor) << r.baud;
        // Eight data bits, no parity, one stop bit. Bit 7 is clear again, so the port's first two
        // registers are back from the divisor to data and interrupt enable.
        EXPECT_EQ(u->lcr, 0x03);
        EXPECT_EQ(u->mcr, 0x03);
        EXPECT_EQ(u->ier, 0);
        EXPECT_EQ(rm_serial_base, 0x2f8u);
    }
}

TEST_F(SetupConsole, HeapAlignsAndCountsSigned)
{
    setup_heap_end = SETUP_END + 0x10;
    setup_heap_ptr = SETUP_END + 1;
    // The start is rounded up from 1 to 2, and 8 bytes from there end at 10, which leaves 6 of the
    // 16.
    EXPECT_EQ(rm_heap_alloc(8, 2), (uint32_t)SETUP_END + 2);
    EXPECT_EQ(rm_heap_free(), 6);
    rm_heap_alloc(8, 2);
    // The second block ends at 18, two past the end. The allocation does not refuse it, so a
    // caller has to look at rm_heap_free() first.
    EXPECT_EQ(rm_heap_free(), -2);
}

}  // namespace
