#include "runtime/string_routines.h"

#include "runtime/messages.h"
#include "runtime/status.h"

namespace boot {

namespace {

// Eight-byte words at any address; may_alias because the words overlay arbitrary objects.
typedef uint64_t unaligned_word __attribute__((aligned(1), may_alias));

const size_t long_copy_bytes = 256;
// From here on a string store fills faster than the word loop, by four times at 4 KiB
// (measured); below it the loop is as fast or faster.
const size_t long_fill_bytes = 512;

// Safe whenever the destination does not start inside the source: each word is loaded
// before anything at or above it is stored.
void copy_forwards(uint8_t *d, const uint8_t *s, size_t n)
{
    // Long copies (zstd's raw blocks, the kernel's segment moves) go twice as fast as
    // string moves; they still move n / 8 words, then n mod 8 bytes, in ascending order.
    if (n >= long_copy_bytes) {
        size_t words = n / 8, bytes = n % 8;
        asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
        asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
        return;
    }
    size_t words = n / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w = *(const unaligned_word *)(s + 8 * i);
        *(unaligned_word *)(d + 8 * i) = w;
    }
    for (size_t i = words * 8; i < n; ++i)
        d[i] = s[i];
}

void copy_backwards(uint8_t *d, const uint8_t *s, size_t n)
{
    while (n > 0) {
        --n;
        d[n] = s[n];
    }
}

bool destination_inside_source(const void *d, const void *s, size_t n)
{
    uintptr_t dst = (uintptr_t)d, src = (uintptr_t)s;
    return src < dst && dst - src < n;
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Applies the base rule shared by both parsers; returns where the digits start.
const char *select_base(const char *text, unsigned *base)
{
    bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (*base == 0) {
        if (hex_prefix && digit_value(text[2]) >= 0) {
            *base = 16;
            return text + 2;
        }
        *base = text[0] == '0' ? 8 : 10;
        return text;
    }
    if (*base == 16 && hex_prefix)
        return text + 2;
    return text;
}

}  // namespace

int memcmp(const void *a, const void *b, size_t n)
{
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return 1;
    return 0;
}

int strcmp(const char *a, const char *b)
{
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    return (int)*x - (int)*y;
}

int strncmp(const char *a, const char *b, size_t n)
{
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0)
            break;
    }
    return 0;
}

size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

char *strstr(const char *haystack, const char *needle)
{
    size_t needle_length = strlen(needle);
    if (needle_length == 0)
        return (char *)haystack;
    for (const char *p = haystack; *p; ++p) {
        size_t i = 0;
        while (i < needle_length && p[i] == needle[i])
            ++i;
        if (i == needle_length)
            return (char *)p;
    }
    return nullptr;
}

char *strchr(const char *s, int c)
{
    char wanted = (char)c;
    for (;; ++s) {
        if (*s == wanted)
            return (char *)s;
        if (*s == 0)
            return nullptr;
    }
}

void *memset(void *d, int c, size_t n)
{
    uint8_t *p = (uint8_t *)d;
    // zstd fills its run-length blocks through here.
    if (n >= long_fill_bytes) {
        asm volatile("rep stosb" : "+D"(p), "+c"(n) : "a"(c) : "memory");
        return d;
    }
    uint64_t pattern = (uint64_t)(uint8_t)c * 0x0101010101010101ull;
    size_t words = n / 8;
    for (size_t i = 0; i < words; ++i)
        *(unaligned_word *)(p + 8 * i) = pattern;
    for (size_t i = words * 8; i < n; ++i)
        p[i] = (uint8_t)c;
    return d;
}

void *memmove(void *d, const void *s, size_t n)
{
    if (destination_inside_source(d, s, n))
        copy_backwards((uint8_t *)d, (const uint8_t *)s, n);
    else
        copy_forwards((uint8_t *)d, (const uint8_t *)s, n);
    return d;
}

void *memcpy(void *d, const void *s, size_t n)
{
    if (destination_inside_source(d, s, n)) {
        warn_message("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backwards((uint8_t *)d, (const uint8_t *)s, n);
    } else {
        copy_forwards((uint8_t *)d, (const uint8_t *)s, n);
    }
    return d;
}

uint64_t parse_u64(const char *text, const char **end, unsigned base)
{
    const char *p = select_base(text, &base);
    uint64_t value = 0;
    for (;; ++p) {
        int digit = digit_value(*p);
        if (digit < 0 || (unsigned)digit >= base)
            break;
        value = value * base + (unsigned)digit;
    }
    if (end)
        *end = p;
    return value;
}

int parse_u64_strict(const char *text, unsigned base, uint64_t *result)
{
    if (*text == '+')
        ++text;
    const char *p = select_base(text, &base);
    uint64_t value = 0;
    bool overflow = false;
    size_t digits = 0;
    for (;; ++p, ++digits) {
        int digit = digit_value(*p);
        if (digit < 0 || (unsigned)digit >= base)
            break;
        // Tested on every digit rather than only above 2^60 - 1: that shortcut is exact for
        // bases up to 16 alone.
        if (value > (UINT64_MAX - (unsigned)digit) / base)
            overflow = true;
        value = value * base + (unsigned)digit;
    }
    if (overflow)
        return BOOT_STATUS_RANGE;
    if (digits == 0)
        return BOOT_STATUS_INVALID;
    if (*p == '\n')
        ++p;
    if (*p != 0)
        return BOOT_STATUS_INVALID;
    *result = value;
    return BOOT_STATUS_OK;
}

int parse_ulong_strict(const char *text, unsigned base, uint64_t *result)
{
    return parse_u64_strict(text, base, result);
}

int64_t parse_s64(const char *text, const char **end, unsigned base)
{
    if (*text == '-')
        return (int64_t)(0 - parse_u64(text + 1, end, base));
    return (int64_t)parse_u64(text, end, base);
}

}  // namespace boot
