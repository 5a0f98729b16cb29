/*
 * Runs the formatting engine boot::vsnprintf over many directives and checks the text, the
 * returned count and the bytes left in the buffer. Small variadic helpers wrap the engine and turn
 * its result into a std::string. Where the C library agrees, its output for the same format and
 * arguments is the expected value; where the engine has rules of its own, tables of literal
 * results take over. The last group sends messages through fatal_error_formatted into a halt and
 * compares the message buffer with what a fake UART received, so its fixture has to set up the
 * serial port first.
 */
#include "runtime/print.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/port_io.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/low_memory.h"
#include "tests/fakes/state_reset.h"

namespace {

// Common core of format and format_unchecked. The string is built from the returned count, not up
// to the first NUL, so zero bytes in the output survive and a wrong count shows up as a wrong
// text.
std::string vformat(const char *fmt, va_list args)
{
    char buffer[4096];
    int n = boot::vsnprintf(buffer, sizeof buffer, fmt, args);
    EXPECT_GE(n, 0);
    // The count leaves out the NUL, so 4096 would already mean truncated text; 4095 is the longest
    // result that fits.
    EXPECT_LT(n, (int)sizeof buffer);
    return std::string(buffer, (size_t)n);
}

// Checked like every caller of the engine: "%ls" arguments are const char16 *.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}

// For the directives the format check rightly refuses: what the engine does with them.
std::string format_unchecked(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}

// The reference side of the comparisons: same format, same arguments, but through std::vsnprintf.
std::string libc_format(const char *fmt, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return std::string(buffer, (size_t)n);
}

// Stores into a 32-byte buffer pre-filled with '#' with the given size; returns the
// count and the buffer.
int format_bounded(char (&buffer)[32], size_t size, const char *fmt, ...)
{
    // The parameter is a reference to an array, so sizeof gives 32 here; with a plain pointer it
    // would give the size of the pointer and leave most of the buffer unfilled.
    memset(buffer, '#', sizeof buffer);
    va_list args;
    va_start(args, fmt);
    int n = boot::vsnprintf(buffer, size, fmt, args);
    va_end(args);
    return n;
}

// Builds expected output from byte values. Taking ints lets a row write 0xc3 without a narrowing
// error, and appending one byte at a time keeps zeros that a C string literal would end at.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list)
        out.push_back((char)b);
    return out;
}

// ---- against the C library, on everything both define the same way ----

const char *const flag_sets[] = {"",   "-",  "+",  " ",  "#",  "0",   "-+",  "+ ",
                                 "#0", "-0", "+0", " 0", "-#", "+#0", "- #", "-+ #0"};
// In the integer test 25 always leaves padding: the longest number there is 24 characters, "0x"
// plus the 22 digits of the largest precision.
const char *const widths[] = {"", "1", "6", "25"};
// No precision and "." are different cases: "." means 0, the same as ".0", and a 0 printed with
// precision 0 has no digits at all.
const char *const precisions[] = {"", ".", ".0", ".1", ".3", ".22"};

// Values are kept as long long whatever the qualifier; the test narrows them to int when passing
// them for the shorter ones.
struct length_case {
    const char *qualifier;
    std::vector<long long> values;
};

// Tries each combination of qualifier, conversion, flags, width and precision: 5 * 6 * 16 * 4 * 6
// = 11520 formats, each with all values of its qualifier.
TEST(VsnprintfAgainstLibc, IntegerConversions)
{
    // Some values are too big for their qualifier on purpose, to check that the engine cuts them
    // down: 511 under "hh" is 255 unsigned and -1 signed.
    const length_case lengths[] = {
        {"hh", {0, 1, -1, 7, 127, -128, 255, 511, 0x1234}},
        {"h", {0, 1, -1, 8, 32767, -32768, 65535, 74565}},
        {"", {0, 1, -1, 8, 42, -42, 255, 2147483647, -2147483647 - 1, 0x7fffffff}},
        {"l", {0, 1, -1, 8, 1234567890123LL, -1234567890123LL, INT64_MAX, INT64_MIN}},
        {"ll", {0, 1, -1, 64, 999999999999999999LL, -10000000000000000LL, INT64_MAX, INT64_MIN}},
    };
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    int compared = 0;
    for (const length_case &length : lengths) {
        for (char conversion : conversions) {
            for (const char *flags : flag_sets) {
                for (const char *width : widths) {
                    for (const char *precision : precisions) {
                        // Gives formats such as "[%-+25.22lld]". The closing bracket also proves
                        // that output goes on after the conversion.
                        std::string fmt =
                            std::string("[%") + flags + width + precision + length.qualifier + conversion + "]";
                        bool hex = conversion == 'x' || conversion == 'X';
                        bool alternate = strchr(flags, '#') != nullptr;
                        for (long long value : length.values) {
                            // "%#x" of 0 prints "0x0" here; the C library leaves the prefix off.
                            unsigned long long truncated = (unsigned long long)value;
                            // What matters for the skip below is the value after the qualifier has
                            // cut it, so it is masked first. The comparison goes through
                            // std::string because == on two char pointers would compare addresses.
                            if (length.qualifier == std::string("hh"))
                                truncated &= 0xff;
                            else if (length.qualifier == std::string("h"))
                                truncated &= 0xffff;
                            else if (length.qualifier == std::string(""))
                                truncated &= 0xffffffff;
                            if (hex && alternate && truncated == 0)
                                continue;
                            std::string want, got;
                            // Testing the first letter covers both "l" and "ll", which take a
                            // 64-bit argument here. The others take an int, since char and short
                            // are promoted to int when passed through "...".
                            if (length.qualifier[0] == 'l') {
                                want = libc_format(fmt.c_str(), value);
                                got = format(fmt.c_str(), value);
                            } else {
                                want = libc_format(fmt.c_str(), (int)value);
                                got = format(fmt.c_str(), (int)value);
                            }
                            // An ASSERT, so that one broken rule stops the test at its first
                            // mismatch instead of reporting thousands.
                            ASSERT_EQ(got, want) << fmt << " of " << value;
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    // Guards against a loop or skip that silently drops most cases. The tables give 43 values * 6
    // conversions * 384 formats = 99072, less 1440 skipped zeros, so 97632 comparisons.
    EXPECT_GT(compared, 50000);
}

// Width and precision taken from arguments may be negative, which a literal format cannot express.
// A negative width means left-aligned in its absolute value; a negative precision counts as not
// given.
TEST(VsnprintfAgainstLibc, StarWidthAndPrecision)
{
    const int stars[] = {-30, -6, -1, 0, 1, 5, 12};
    const char *const formats[] = {"[%*d]", "[%-*d]", "[%0*d]", "[%+*x]", "[%#*o]"};
    // With "%08.*x" the sign of the star decides whether the zero flag works: 7 with star 5 prints
    // "   00007", but with star -1 the precision is gone and it prints "00000007".
    const char *const precision_formats[] = {"[%.*d]", "[%8.*d]", "[%08.*x]", "[%-8.*u]", "[%#.*o]"};
    for (int star : stars) {
        for (int value : {0, 7, -42, 123456}) {
            for (const char *fmt : formats)
                EXPECT_EQ(format(fmt, star, value), libc_format(fmt, star, value))
                    << fmt << " * " << star << " of " << value;
            for (const char *fmt : precision_formats)
                EXPECT_EQ(format(fmt, star, value), libc_format(fmt, star, value))
                    << fmt << " * " << star << " of " << value;
            // One star value serves as both. With 12 and -42 the result is 13 characters,
            // "-000000000042": the precision counts digits alone, so the sign goes beyond the
            // width.
            EXPECT_EQ(format("[%*.*d]", star, star, value), libc_format("[%*.*d]", star, star, value));
        }
    }
}

// The only flag used is "-", because C leaves the others undefined for s and c and the library's
// output would then be no reference.
TEST(VsnprintfAgainstLibc, CharactersAndStrings)
{
    // The last text has 28 characters, more than width 25 and precision 22: "%25.22s" must cut it
    // to 22 and then pad with 3 spaces.
    const char *const texts[] = {"", "a", "abcdef", "a longer text of some length"};
    for (const char *flags : {"", "-"}) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                std::string fmt = std::string("[%") + flags + width + precision + "s]";
                for (const char *text : texts)
                    EXPECT_EQ(format(fmt.c_str(), text), libc_format(fmt.c_str(), text)) << fmt;
            }
            // Built outside the precision loop, since C does not define a precision for c.
            std::string fmt = std::string("[%") + flags + width + "c]";
            // 0x1ff must come out as the single byte 0xff, and 0xe9 as one raw byte, not as a
            // UTF-8 sequence.
            for (int c : {(int)'x', (int)' ', 0x1ff, 0xe9})
                EXPECT_EQ(format(fmt.c_str(), c), libc_format(fmt.c_str(), c)) << fmt;
        }
    }
}

TEST(VsnprintfAgainstLibc, DecimalOfManyValues)
{
    std::vector<unsigned long long> values = {
        0,
        1,
        9,
        10,
        9999,
        10000,
        65535,
        65536,
        99999999,
        100000000,
        4294967295ull,
        4294967296ull,
        281474976710655ull,
        281474976710656ull,
        9999999999999999ull,
        10000000000000000000ull,
        9999999999999999999ull,
        18446744073709551615ull,
        18446744073709551614ull,
        0x8000000000000000ull,
        0xffff0000ffff0000ull,
        0x0000ffff0000ffffull,
        0xffffffff00000000ull,
    };
    // Every 16-bit part at its extremes, so that each group sum and carry is exercised.
    for (unsigned mask = 0; mask < 256; ++mask) {
        // Two bits of mask choose each 16-bit part, lowest part first. Mask 0x1b is 00 01 10 11 in
        // binary, which gives parts 0, 1, 9999 and 0xffff from the top: 0x00000001270fffff.
        unsigned long long v = 0;
        for (int part = 0; part < 4; ++part) {
            unsigned sel = mask >> (2 * part) & 3;
            unsigned long long p = sel == 0 ? 0 : sel == 1 ? 1 : sel == 2 ? 9999 : 0xffff;
            v |= p << (16 * part);
        }
        values.push_back(v);
    }
    // A xorshift sequence from a fixed start, so a failure repeats on the next run. The start must
    // not be 0, because the three steps would keep it at 0 forever.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The changing shift spreads the values over all lengths: shift 0 keeps 64 bits, shift 63
        // leaves just 0 or 1.
        values.push_back(x >> (i % 64));
    }
    for (unsigned long long v : values) {
        ASSERT_EQ(format("%llu", v), libc_format("%llu", v)) << v;
        // The same bits read as signed make the upper half negative: 18446744073709551615 becomes
        // -1.
        ASSERT_EQ(format("%lld", (long long)v), libc_format("%lld", (long long)v)) << v;
    }
}

// ---- the cases the engine defines itself ----

struct case_row {
    const char *what;
    // Formatting is deferred to run_cases, so each result is made and checked next to its label.
    std::function<std::string()> run;
    std::string want;
};

void run_cases(const std::vector<case_row> &rows)
{
    for (const case_row &row : rows)
        EXPECT_EQ(row.run(), row.want) << row.what;
}

// Expected values are literal because several rows differ from the C library or are refused by the
// compiler's format check.
TEST(Vsnprintf, Numbers)
{
    // Some results worked out: 74565 under "%hu" is 74565 - 65536 = 9029. Width 4294967295 wraps
    // to -1, so left-aligned in 1 column. In "%+08d" of 3 the sign takes one of the 8 columns,
    // leaving 7 digits; in "%#08x" the prefix takes two, leaving 6. Precision 0 of 0 prints
    // nothing even with "#" for x, but "#" for o still puts out one 0.
    run_cases({
        {"width 5 of -42", [] { return format("%5d", -42); }, "  -42"},
        {"left width 5 of -42", [] { return format("%-5d", -42); }, "-42  "},
        {"zero width 5 of -42", [] { return format("%05d", -42); }, "-0042"},
        {"plus of 5", [] { return format("%+d", 5); }, "+5"},
        {"space of 5", [] { return format("% d", 5); }, " 5"},
        {"plus wins over space", [] { return format_unchecked("%+ d", 5); }, "+5"},
        {"x of 255", [] { return format("%x", 255); }, "ff"},
        {"X of 255", [] { return format("%X", 255); }, "FF"},
        {"#x of 255", [] { return format("%#x", 255); }, "0xff"},
        {"#X of 255", [] { return format("%#X", 255); }, "0XFF"},
        {"#x of 0", [] { return format("%#x", 0); }, "0x0"},
        {"#.0x of 0", [] { return format("%#.0x", 0); }, ""},
        {"#06x of 0", [] { return format("%#06x", 0); }, "0x0000"},
        {"#o of 8", [] { return format("%#o", 8); }, "010"},
        {"#o of 0", [] { return format("%#o", 0); }, "0"},
        {"#.0o of 0", [] { return format("%#.0o", 0); }, "0"},
        {"precision 3 of 7", [] { return format("%.3d", 7); }, "007"},
        {"precision 0 of 0", [] { return format("%.0d", 0); }, ""},
        {"d of 0", [] { return format("%d", 0); }, "0"},
        {"ll u of 2^64-1", [] { return format("%llu", 18446744073709551615ull); }, "18446744073709551615"},
        {"ll d of the most negative", [] { return format("%lld", (long long)INT64_MIN); }, "-9223372036854775808"},
        {"l d of the most negative", [] { return format("%ld", (long)INT64_MIN); }, "-9223372036854775808"},
        {"hh d of 511", [] { return format("%hhd", 511); }, "-1"},
        {"h u of 74565", [] { return format("%hu", 74565); }, "9029"},
        {"ll o of 2^64-1: 22 digits", [] { return format("%llo", 18446744073709551615ull); }, "1777777777777777777777"},
        {"#llo of 2^64-1", [] { return format("%#llo", 18446744073709551615ull); }, "01777777777777777777777"},
        {"digits in the width", [] { return format("%3d", 12345); }, "12345"},
        {"width overflowing 32 bits wraps to a negative one: left", [] { return format_unchecked("%4294967295d|", 7); },
         "7|"},
        {"negative * width: left, zero cleared", [] { return format("%0*d|", -4, 7); }, "7   |"},
        {"negative * precision: none", [] { return format("%.*d", -3, 7); }, "7"},
        {"zero flag with precision: spaces", [] { return format_unchecked("%08.3d", 7); }, "     007"},
        {"sign and prefix take width", [] { return format("%+08d|%#08x", 3, 3); }, "+0000003|0x000003"},
    });
}

// A pointer prints as hex padded to 16 digits, without "0x" unless "#" is given. An explicit
// precision replaces the 16 as a minimum: ".4" of 0x12345 shows its 5 digits, and ".0" of null
// shows nothing.
TEST(Vsnprintf, Pointers)
{
    run_cases({
        {"p of 0x1000", [] { return format("%p", (void *)0x1000); }, "0000000000001000"},
        {"p of null", [] { return format("%p", (void *)nullptr); }, "0000000000000000"},
        {"p of a full address", [] { return format("%p", (void *)0xffff800012345678ull); }, "ffff800012345678"},
        {"#p", [] { return format_unchecked("%#p", (void *)0xabc); }, "0x0000000000000abc"},
        {"precision 4", [] { return format_unchecked("%.4p", (void *)0x12345); }, "12345"},
        {"precision 0 of null", [] { return format_unchecked("%.0p", (void *)nullptr); }, ""},
        {"width 20", [] { return format("%20p", (void *)0x1); }, "    0000000000000001"},
        {"left width 20", [] { return format("%-20p|", (void *)0x1); }, "0000000000000001    |"},
        {"qualifier ignored", [] { return format_unchecked("%lp", (void *)0x1); }, "0000000000000001"},
    });
}

// A null string prints as "(null)" in full or not at all: precision 6 is enough, precision 5 gives
// an empty result rather than "(null". Width still pads, so "%8s" adds 2 spaces.
TEST(Vsnprintf, CharactersAndStrings)
{
    run_cases({
        {"s of null", [] { return format_unchecked("%s", (const char *)nullptr); }, "(null)"},
        {"precision 6 of null", [] { return format_unchecked("%.6s", (const char *)nullptr); }, "(null)"},
        {"precision 8 of null", [] { return format_unchecked("%.8s", (const char *)nullptr); }, "(null)"},
        {"precision 5 of null", [] { return format_unchecked("%.5s", (const char *)nullptr); }, ""},
        {"precision 3 of null", [] { return format_unchecked("%.3s", (const char *)nullptr); }, ""},
        {"precision 3 of a six-letter text", [] { return format("%.3s", "kernel"); }, "ker"},
        {"precision longer than the text", [] { return format("%.30s", "abc"); }, "abc"},
        {"precision limits the read",
         [] {
             // There is no NUL behind the three bytes, so looking for one past the precision would
             // read outside the array.
             static const char unterminated[3] = {'a', 'b', 'c'};
             return format("%.3s", unterminated);
         },
         "abc"},
        {"flags other than - ignored for s", [] { return format_unchecked("%+#05s", "ab"); }, "   ab"},
        {"width with null", [] { return format_unchecked("%8s", (const char *)nullptr); }, "  (null)"},
        {"c of 0 is a byte", [] { return format("a%cb", 0); }, bytes({'a', 0, 'b'})},
        {"c ignores precision and flags but -", [] { return format_unchecked("%+0.5c|%-3c|", 'x', 'y'); }, "x|y  |"},
        {"c takes the low byte", [] { return format("%c", 0x341); }, "A"},
    });
}

// An unknown directive drops itself and all that follows, even good conversions, while the text
// before it stays and is counted: "%d-%q%d" ends as "1-". For "%n" the argument is null, so an
// engine that did store the count would crash.
TEST(Vsnprintf, UnknownConversionEndsTheOutput)
{
    run_cases({
        {"f", [] { return format("ab%fcd", 1.0); }, "ab"},
        {"width and precision before f", [] { return format("x%5.2fy", 1.0); }, "x"},
        {"q after a good one", [] { return format_unchecked("%d-%q%d", 1, 2); }, "1-"},
        {"n writes nothing", [] { return format_unchecked("ab%n", (int *)nullptr); }, "ab"},
        {"% at the end", [] { return format_unchecked("abc%"); }, "abc"},
        {"flags then end", [] { return format_unchecked("abc%-08"); }, "abc"},
        {"%% prints one %", [] { return format("100%% of %d%%", 5); }, "100% of 5%"},
        {"%% after flags is unknown", [] { return format_unchecked("a%-%b"); }, "a"},
        {"lll", [] { return format_unchecked("a%llld", 1LL); }, "a"},
    });
}

// 0x00e9 (e acute), a surrogate pair for U+1F600, a lone surrogate of each kind.
const char16 e_acute[] = {0x00e9, 0};
// One byte and then two, so a limit of 2 falls inside the second character.
const char16 a_e_acute[] = {'a', 0x00e9, 0};
// The pair decodes as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, four bytes in UTF-8.
const char16 smiley[] = {0xd83d, 0xde00, 0};
// The unit after the high surrogate is an ordinary letter, which must still be printed and not be
// swallowed as the second half.
const char16 lone_high[] = {0xd83d, 'a', 0};
// Here the unit after the high surrogate is the terminator, which must still end the text.
const char16 lone_high_last[] = {0xdbff, 0};
const char16 lone_low[] = {0xde00, 0};
// Both sides of each change in UTF-8 length: 0x7f and 0x80, 0x7ff and 0x800, then 0xffff as the
// last three-byte value. The closing pair is U+10FFFF, the highest code point.
const char16 ranges[] = {'A', 0x7f, 0x80, 0x7ff, 0x800, 0x20ac, 0xffff, 0xdbff, 0xdfff, 0};

// Width and precision count UTF-8 bytes, and a character that does not fit the precision whole is
// left out. A lone surrogate becomes the three bytes of U+FFFD, but a high one is held to the 4
// bytes of a possible pair, so precision 3 prints a lone low and not a lone high. Unlike "%c",
// "%lc" of 0 adds no byte.
TEST(Vsnprintf, Utf16)
{
    run_cases({
        {"e acute", [] { return format("%ls", e_acute); }, bytes({0xc3, 0xa9})},
        {"e acute, precision 1", [] { return format("%.1ls", e_acute); }, ""},
        {"e acute, precision 2", [] { return format("%.2ls", e_acute); }, bytes({0xc3, 0xa9})},
        {"pair", [] { return format("%ls", smiley); }, bytes({0xf0, 0x9f, 0x98, 0x80})},
        {"pair, precision 3", [] { return format("%.3ls", smiley); }, ""},
        {"pair, precision 4", [] { return format("%.4ls", smiley); }, bytes({0xf0, 0x9f, 0x98, 0x80})},
        {"lone high", [] { return format("%ls", lone_high); }, bytes({0xef, 0xbf, 0xbd, 'a'})},
        {"lone high last", [] { return format("%ls", lone_high_last); }, bytes({0xef, 0xbf, 0xbd})},
        {"lone high needs room for 4", [] { return format("%.3ls", lone_high_last); }, ""},
        {"lone low", [] { return format("%ls", lone_low); }, bytes({0xef, 0xbf, 0xbd})},
        {"lone low, precision 3", [] { return format("%.3ls", lone_low); }, bytes({0xef, 0xbf, 0xbd})},
        {"every length", [] { return format("%ls", ranges); },
         bytes({'A', 0x7f, 0xc2, 0x80, 0xdf, 0xbf, 0xe0, 0xa0, 0x80, 0xe2, 0x82, 0xac, 0xef, 0xbf, 0xbf, 0xf4, 0x8f,
                0xbf, 0xbf})},
        {"precision stops before a character", [] { return format("%.2ls|", a_e_acute); }, "a|"},
        {"width counts bytes", [] { return format("%5ls|", e_acute); }, bytes({' ', ' ', ' ', 0xc3, 0xa9, '|'})},
        {"left width", [] { return format("%-3ls|", e_acute); }, bytes({0xc3, 0xa9, ' ', '|'})},
        {"null", [] { return format_unchecked("%ls", (const char16 *)nullptr); }, "(null)"},
        {"null, precision 3", [] { return format_unchecked("%.3ls", (const char16 *)nullptr); }, ""},
        {"lc", [] { return format("%lc", 0x00e9); }, bytes({0xc3, 0xa9})},
        {"lc of a surrogate", [] { return format("%lc", 0xd800); }, bytes({0xef, 0xbf, 0xbd})},
        {"lc of NUL: nothing", [] { return format("[%lc]", 0); }, "[]"},
        {"lc width", [] { return format("%-4lc|", 0x20ac); }, bytes({0xe2, 0x82, 0xac, ' ', '|'})},
        {"lc ignores precision", [] { return format_unchecked("%.1lc", 0x20ac); }, bytes({0xe2, 0x82, 0xac})},
    });
}

// Text without a 0 unit that ends right before a guard page: a precision that it meets
// exactly must stop the engine before it reads the unit behind it.
TEST(Vsnprintf, PrecisionEndsTextWithoutNul)
{
    low_memory memory(4096);
    ASSERT_TRUE(memory.base);
    // Places the units flush against the end: three of them start 6 bytes before it. Each call
    // overwrites the same spot, so the pointer is good until the next call.
    auto at_end = [&](std::vector<char16> units) {
        char16 *text = (char16 *)memory.end() - units.size();
        memcpy(text, units.data(), units.size() * sizeof(char16));
        return text;
    };
    struct row {
        const char *what;
        std::vector<char16> units;
        // Counted in output bytes, not units: 'a' and a pair are 3 units but 1 + 4 = 5 bytes.
        int precision;
        std::string text;
    } rows[] = {
        {"ASCII", {'a', 'b', 'c'}, 3, "abc"},
        {"two-byte character last", {'a', 0x00e9}, 3, bytes({'a', 0xc3, 0xa9})},
        {"three-byte character last", {0x20ac}, 3, bytes({0xe2, 0x82, 0xac})},
        {"pair last", {'a', 0xd83d, 0xde00}, 5, bytes({'a', 0xf0, 0x9f, 0x98, 0x80})},
        {"lone low last", {0xde00}, 3, bytes({0xef, 0xbf, 0xbd})},
        {"lone high, then the limit", {'a', 0xd83d, 'b'}, 5, bytes({'a', 0xef, 0xbf, 0xbd, 'b'})},
    };
    for (const row &r : rows)
        EXPECT_EQ(format("%.*ls", r.precision, at_end(r.units)), r.text) << r.what;
}

// ---- bounds ----

TEST(Vsnprintf, Bounds)
{
    // The full text is 6 bytes, so the count must be 6 for each size, including 0.
    struct row {
        size_t size;
        const char *stored;  // the bytes up to and including the NUL; null: nothing
    } rows[] = {
        {0, nullptr},                // not even a NUL
        {1, ""},        {4, "abc"},  // six bytes into four: three and the NUL
        {6, "abcde"},                // one short
        {7, "abcdef"},               // exact
        {20, "abcdef"},
    };
    for (const row &r : rows) {
        char buffer[32];
        EXPECT_EQ(format_bounded(buffer, r.size, "abc%s", "def"), 6) << "size " << r.size;
        size_t stored = r.stored ? strlen(r.stored) + 1 : 0;
        if (r.stored) {
            EXPECT_EQ(std::string(buffer, stored), std::string(r.stored, stored)) << "size " << r.size;
        }
        // Starts right behind the NUL, not at size: with size 20, bytes 7 to 19 must be untouched
        // as well.
        for (size_t i = stored; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], '#') << "size " << r.size << " byte " << i;
    }
}

// A character that does not fit together with the NUL is left out whole. A NUL then goes where it
// would have started and another on the last byte of the size, with the bytes between left alone:
// the 4-byte smiley in size 4 gives NUL, '#', '#', NUL. The count still includes the character.
TEST(Vsnprintf, BoundsNeverCutACharacter)
{
    struct row {
        size_t size;
        const char16 *text;
        int count;
        std::string stored;  // including the NUL
    } rows[] = {
        {3, a_e_acute, 3, std::string("a\0", 2) + '\0'},  // the pair would end on the last byte
        {4, a_e_acute, 3, bytes({'a', 0xc3, 0xa9, 0})},   // fits before it
        {2, a_e_acute, 3, std::string("a\0", 2)},
        {1, a_e_acute, 3, std::string("\0", 1)},
        {0, a_e_acute, 3, ""},
        {4, smiley, 4, bytes({0, '#', '#', 0})},  // a NUL at its start, none of its bytes
        {5, smiley, 4, bytes({0xf0, 0x9f, 0x98, 0x80, 0})},
    };
    for (const row &r : rows) {
        char buffer[32];
        EXPECT_EQ(format_bounded(buffer, r.size, "%ls", r.text), r.count) << "size " << r.size;
        EXPECT_EQ(std::string(buffer, r.stored.size()), r.stored) << "size " << r.size;
        for (size_t i = std::max(r.stored.size(), r.size); i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], '#') << "size " << r.size << " byte " << i;
    }
}

// 99 spaces and the digit make 100, although 7 spaces and the NUL are all that is stored.
TEST(Vsnprintf, CountsWhatDidNotFit)
{
    char buffer[32];
    EXPECT_EQ(format_bounded(buffer, 8, "%100d", 1), 100);
    EXPECT_EQ(std::string(buffer, 8), std::string(7, ' ') + '\0');
    EXPECT_EQ(buffer[8], '#');
}

// ---- fatal_error_formatted ----

class FatalErrorFormatted : public ::testing::Test {
  protected:
    // serial_base must be the port that serial() reads from, or the output would not be found
    // there. The buffer is cleared so that no earlier message can pass for this one.
    void SetUp() override
    {
        port_access_set_defaults();
        serial_base = 0x3f8;
        memset(fatal_error_buffer, 0, sizeof fatal_error_buffer);
    }
    // Puts the globals back so that later tests do not inherit a serial port or port access
    // functions.
    void TearDown() override
    {
        serial_base = 0;
        port_access_table = {};
    }
    static std::string serial() { return fake_uart_at(0x3f8)->transmitted; }
};

// The line feed at the end of the format is missing from both the buffer and the serial output;
// the line ends around the message belong to the frame that the halt message adds.
TEST_F(FatalErrorFormatted, FormatsAndHalts)
{
    EXPECT_TRUE(fake_runs_into_halt([] { fatal_error_formatted("page %#llx: error %d\n", 0x1000ull, -22); }));
    EXPECT_STREQ(fatal_error_buffer, "page 0x1000: error -22");
    EXPECT_EQ(serial(), "\r\n\r\npage 0x1000: error -22\r\n\r\n -- System halted");
    EXPECT_EQ(fake.halt_count, 1);
}

TEST_F(FatalErrorFormatted, OnlyOneTrailingLineFeedDropped)
{
    EXPECT_TRUE(fake_runs_into_halt([] { fatal_error_formatted("a\n\n"); }));
    EXPECT_EQ(std::string(fatal_error_buffer), "a\n");
}

// An empty message has no last byte to test for a line feed, and the frame is printed all the
// same.
TEST_F(FatalErrorFormatted, EmptyMessage)
{
    EXPECT_TRUE(fake_runs_into_halt([] { fatal_error_formatted("%s", ""); }));
    EXPECT_EQ(serial(), "\r\n\r\n\r\n\r\n -- System halted");
}

TEST_F(FatalErrorFormatted, LongMessagesCutTo1023Bytes)
{
    // Static, because a lambda with an empty capture list could not use a local variable here.
    static std::string text;
    // The last row shows the order of steps: cutting to 1023 bytes comes first and makes the line
    // feed the last byte, then that is dropped, which leaves 1022.
    struct row {
        std::string message;
        std::string printed;
    } rows[] = {
        {std::string(2000, 'x'), std::string(1023, 'x')},
        {std::string(1022, 'x') + "\n", std::string(1022, 'x')},    // the line feed is stored: dropped
        {std::string(1023, 'x') + "\n", std::string(1023, 'x')},    // cut off already
        {std::string(1022, 'x') + "\nyy", std::string(1022, 'x')},  // stored last byte: dropped
    };
    for (const row &r : rows) {
        // Gives each row a fresh start like a separate test, so that serial() is compared with
        // this row's output alone. SetUp comes after the reset so that its settings are the ones
        // in force.
        test_state_reset_all();
        SetUp();
        text = r.message;
        EXPECT_TRUE(fake_runs_into_halt([] { fatal_error_formatted("%s", text.c_str()); }));
        EXPECT_EQ(std::string(fatal_error_buffer), r.printed) << "message of " << r.message.size();
        EXPECT_EQ(serial(), "\r\n\r\n" + r.printed + "\r\n\r\n -- System halted");
    }
}

}  // namespace
