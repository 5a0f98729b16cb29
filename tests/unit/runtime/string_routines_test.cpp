#include "runtime/string_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/status.h"
#include "tests/fakes/arch_fake.h"

namespace {

const char overlap_warning[] = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

// Serial console on the fake first UART, so the memcpy warning becomes visible.
class StringRoutines : public ::testing::Test {
  protected:
    void SetUp() override { serial_base = 0x3f8; }
    void TearDown() override { serial_base = 0; }
    std::string serial_output() { return fake_uart_at(0x3f8)->transmitted; }
};

TEST(Memcmp, EqualityOnly)
{
    struct row {
        const char *a, *b;
        size_t n;
        int want;
    } rows[] = {
        {"abc", "abc", 3, 0},   {"abc", "abd", 3, 1},  // second larger
        {"abd", "abc", 3, 1},                          // first larger: still 1, never negative
        {"\x01", "\xff", 1, 1},                        // unsigned difference either way
        {"\xff", "\x01", 1, 1}, {"abX", "abY", 2, 0},  // the difference lies beyond n
        {"x", "y", 0, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(boot::memcmp(r.a, r.b, r.n), r.want) << r.a << " / " << r.b << " n=" << r.n;
}

TEST(Strcmp, DifferenceOfFirstDifferingUnsignedBytes)
{
    struct row {
        const char *a, *b;
        int want;
    } rows[] = {
        {"", "", 0},
        {"abc", "abc", 0},
        {"abc", "abd", 'c' - 'd'},
        {"abd", "abc", 'd' - 'c'},
        {"ab", "abc", -'c'},  // shorter string ends first
        {"abc", "ab", 'c'},
        {"\x80", "\x01", 0x80 - 1},  // bytes compare unsigned
        {"\x01", "\xff", 1 - 0xff},
    };
    for (const row &r : rows)
        EXPECT_EQ(boot::strcmp(r.a, r.b), r.want) << r.a << " / " << r.b;
}

TEST(Strncmp, SignOnly)
{
    struct row {
        const char *a, *b;
        size_t n;
        int want;
    } rows[] = {
        {"A", "a", 1, -1},                              // 0x41 against 0x61: -1, not the difference
        {"a", "A", 1, 1},      {"\x80", "\x01", 1, 1},  // unsigned
        {"abc", "abd", 2, 0},                           // differs only after n
        {"abc", "abd", 3, -1}, {"ab", "ab", 10, 0},     // common terminator before n
        {"ab", "abc", 10, -1}, {"abc", "ab", 10, 1},   {"x", "y", 0, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(boot::strncmp(r.a, r.b, r.n), r.want) << r.a << " / " << r.b << " n=" << r.n;
}

TEST(Strlen, CountsUpToTerminatorOrMax)
{
    EXPECT_EQ(boot::strlen(""), 0u);
    EXPECT_EQ(boot::strlen("hello"), 5u);
    EXPECT_EQ(boot::strnlen("hello", 3), 3u);
    EXPECT_EQ(boot::strnlen("hello", 5), 5u);
    EXPECT_EQ(boot::strnlen("hello", 99), 5u);
    EXPECT_EQ(boot::strnlen("hello", 0), 0u);
    // strnlen must not read past max: the buffer has no terminator.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(boot::strnlen(unterminated, sizeof unterminated), 4u);
}

TEST(Strstr, FindsFirstOccurrence)
{
    const char haystack[] = "aaab";
    struct row {
        const char *needle;
        long want;  // index into haystack, -1 for null
    } rows[] = {
        {"", 0},                                 // empty needle: the haystack itself
        {"aab", 1},                              // after a partial match at 0
        {"b", 3},   {"aaab", 0}, {"aaabb", -1},  // longer than the haystack
        {"c", -1},
    };
    for (const row &r : rows) {
        char *found = boot::strstr(haystack, r.needle);
        if (r.want < 0)
            EXPECT_EQ(found, nullptr) << r.needle;
        else
            EXPECT_EQ(found, haystack + r.want) << r.needle;
    }
    const char empty[] = "";
    EXPECT_EQ(boot::strstr(empty, ""), empty);
    EXPECT_EQ(boot::strstr(empty, "a"), nullptr);
}

TEST(Strchr, ComparesAsByte)
{
    const char text[] = "caf\xe9";
    EXPECT_EQ(boot::strchr(text, 'a'), text + 1);
    EXPECT_EQ(boot::strchr(text, 0xe9), text + 3);         // high byte given as positive int
    EXPECT_EQ(boot::strchr(text, 0x100 + 'f'), text + 2);  // only the low byte counts
    EXPECT_EQ(boot::strchr(text, 0), text + 4);            // the terminator
    EXPECT_EQ(boot::strchr(text, 'z'), nullptr);
}

TEST(Memset, FillsLowByteExactlyTheRange)
{
    for (size_t start : {0u, 1u, 3u, 7u, 8u}) {
        // Short fills word by word, long ones (512 bytes and more) by string stores.
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 505u, 511u, 512u, 513u, 519u, 4099u}) {
            std::vector<uint8_t> buffer(4099 + 16, 0x11);
            EXPECT_EQ(boot::memset(buffer.data() + start, 0x1ab, n), buffer.data() + start);
            for (size_t i = 0; i < buffer.size(); ++i) {
                bool inside = i >= start && i < start + n;
                ASSERT_EQ(buffer[i], inside ? 0xab : 0x11) << "start " << start << " n " << n << " at " << i;
            }
        }
    }
}

// Copies within one buffer at every small distance and length, against a reference made by
// way of a separate buffer (which cannot overlap).
TEST_F(StringRoutines, CopiesAgreeWithReferenceForEveryOverlap)
{
    for (int distance = -17; distance <= 17; ++distance) {
        // Short copies word by word, long ones (256 bytes and more) by string moves.
        for (size_t n : {0u, 1u, 4u, 7u, 8u, 9u, 16u, 17u, 33u, 255u, 256u, 257u, 263u, 1031u}) {
            std::vector<uint8_t> initial(32 + 1031 + 32);
            for (size_t i = 0; i < initial.size(); ++i)
                initial[i] = (uint8_t)(i * 13 + 1);
            const size_t source = 32, destination = source + distance;
            std::vector<uint8_t> want = initial;
            std::vector<uint8_t> copied(initial.begin() + source, initial.begin() + source + n);
            std::copy(copied.begin(), copied.end(), want.begin() + destination);

            std::vector<uint8_t> moved = initial;
            EXPECT_EQ(boot::memmove(moved.data() + destination, moved.data() + source, n), moved.data() + destination);
            EXPECT_EQ(moved, want) << "memmove distance " << distance << " n " << n;

            fake_uart_at(0x3f8)->transmitted.clear();
            std::vector<uint8_t> memcpied = initial;
            EXPECT_EQ(boot::memcpy(memcpied.data() + destination, memcpied.data() + source, n),
                      memcpied.data() + destination);
            EXPECT_EQ(memcpied, want) << "memcpy distance " << distance << " n " << n;

            bool destination_inside_source = distance > 0 && (size_t)distance < n;
            EXPECT_EQ(serial_output(), destination_inside_source ? overlap_warning : "")
                << "distance " << distance << " n " << n;
        }
    }
}

TEST_F(StringRoutines, MemcpyOverlapCases)
{
    char a[] = "abcdefgh";
    boot::memcpy(a + 1, a, 4);  // destination starts inside the source
    EXPECT_STREQ(a, "aabcdfgh");
    EXPECT_EQ(serial_output(), overlap_warning);  // exactly once

    fake_uart_at(0x3f8)->transmitted.clear();
    char b[] = "abcdefgh";
    boot::memcpy(b, b + 1, 4);  // destination below the source: safe forwards
    EXPECT_STREQ(b, "bcdeefgh");
    EXPECT_EQ(serial_output(), "");
}

TEST(MemcpyConsoleOff, OverlapIsSilentAndStillCorrect)
{
    char a[] = "abcdefgh";
    boot::memcpy(a + 1, a, 4);
    EXPECT_STREQ(a, "aabcdfgh");
    EXPECT_TRUE(fake.port_writes.empty());
}

TEST(ParseU64, DigitsBasesAndEnd)
{
    struct row {
        const char *text;
        unsigned base;
        uint64_t want;
        long end;  // offset of the end pointer
    } rows[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0x ", 0, 0, 1},  // no hex digit after "0x": octal, the "0" is the digit
        {"017", 0, 15, 3},
        {"08", 0, 0, 1},  // octal stops at 8
        {"19", 0, 19, 2},
        {"-5", 0, 0, 0},  // no sign
        {" 5", 0, 0, 0},  // no leading blanks
        {"", 0, 0, 0},
        {"0xg", 16, 0, 2},  // base 16 skips "0x" whatever follows
        {"0x", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"0xFFFFFFFFFFFFFFFF", 16, UINT64_MAX, 18},
        {"0x10", 10, 0, 1},  // other bases keep the "0x" as text
        {"123abc", 10, 123, 3},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
        {"777", 8, 511, 3},
        {"102", 2, 2, 2},
        {"fg", 36, 15, 1},  // letters beyond "f" are never digits
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(boot::parse_u64(r.text, &end, r.base), r.want) << '"' << r.text << "\" base " << r.base;
        EXPECT_EQ(end, r.text + r.end) << '"' << r.text << "\" base " << r.base;
        EXPECT_EQ(boot::parse_u64(r.text, nullptr, r.base), r.want);
    }
}

TEST(ParseU64Strict, ResultsAndUntouchedOnFailure)
{
    const uint64_t untouched = 0xdeadbeef;
    struct row {
        const char *text;
        unsigned base;
        int want_rc;
        uint64_t want_value;
    } rows[] = {
        {"+42\n", 0, 0, 42},
        {"42", 10, 0, 42},
        {"42 ", 0, BOOT_STATUS_INVALID, untouched},
        {"42\n\n", 0, BOOT_STATUS_INVALID, untouched},
        {"", 0, BOOT_STATUS_INVALID, untouched},
        {"+", 0, BOOT_STATUS_INVALID, untouched},
        {"++1", 0, BOOT_STATUS_INVALID, untouched},
        {"-1", 0, BOOT_STATUS_INVALID, untouched},
        {"0", 0, 0, 0},
        {"0x10", 0, 0, 16},
        {"0x", 0, BOOT_STATUS_INVALID, untouched},   // octal "0", then "x"
        {"0x", 16, BOOT_STATUS_INVALID, untouched},  // prefix skipped, no digits
        {"18446744073709551615", 0, 0, UINT64_MAX},
        {"18446744073709551616", 0, BOOT_STATUS_RANGE, untouched},
        {"18446744073709551616x", 0, BOOT_STATUS_RANGE, untouched},  // overflow wins over bad text
        {"99999999999999999999999", 10, BOOT_STATUS_RANGE, untouched},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 16, BOOT_STATUS_RANGE, untouched},
        {"01777777777777777777777", 0, 0, UINT64_MAX},  // octal
        {"02000000000000000000000", 0, BOOT_STATUS_RANGE, untouched},
        // Base 36 (digits 0-f only): the prefix stays below 2^60 yet the last step overflows.
        {"800000000000", 36, 0, 1052973630738137088ull},
        {"8000000000000", 36, BOOT_STATUS_RANGE, untouched},
    };
    for (const row &r : rows) {
        uint64_t value = untouched;
        EXPECT_EQ(boot::parse_u64_strict(r.text, r.base, &value), r.want_rc) << '"' << r.text << '"';
        EXPECT_EQ(value, r.want_value) << '"' << r.text << '"';
        uint64_t via_ulong = untouched;
        EXPECT_EQ(boot::parse_ulong_strict(r.text, r.base, &via_ulong), r.want_rc);
        EXPECT_EQ(via_ulong, r.want_value);
    }
}

TEST(ParseS64, OptionalMinus)
{
    struct row {
        const char *text;
        unsigned base;
        int64_t want;
        long end;
    } rows[] = {
        {"5", 0, 5, 1},
        {"-5", 0, -5, 2},
        {"-0x10", 0, -16, 5},
        {"-", 0, 0, 1},
        {"--5", 0, 0, 1},
        {"-9223372036854775808", 10, INT64_MIN, 20},
        {"18446744073709551615", 10, -1, 20},
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(boot::parse_s64(r.text, &end, r.base), r.want) << '"' << r.text << '"';
        EXPECT_EQ(end, r.text + r.end) << '"' << r.text << '"';
    }
}

}  // namespace
