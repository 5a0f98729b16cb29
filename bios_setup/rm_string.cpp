/*
 * Supplies freestanding replacements for C library routines, plus copies to and from the segment
 * FS selects. The routines keep no state of their own, but the FS copies depend on the value the
 * caller has loaded into FS. Number parsing rests on digit_value, whose result for a non-digit
 * ends the scan.
 */
#include "bios_setup/rm_string.h"

#include "bios_setup/rm_arch.h"

void *rm_memcpy(void *destination, const void *source, size_t count)
{
    uint8_t *d = (uint8_t *)destination;
    const uint8_t *s = (const uint8_t *)source;
    // The fixed four-byte builtin copy lets both pointers have any alignment.
    for (size_t i = count / 4; i; --i, d += 4, s += 4)
        __builtin_memcpy(d, s, 4);
    for (size_t i = count & 3; i; --i)
        *d++ = *s++;
    return destination;
}

void *rm_memset(void *destination, int value, size_t count)
{
    uint8_t *d = (uint8_t *)destination;
    for (; count; --count)
        *d++ = (uint8_t)value;
    return destination;
}

int rm_memcmp(const void *a, const void *b, size_t count)
{
    const uint8_t *x = (const uint8_t *)a;
    const uint8_t *y = (const uint8_t *)b;
    for (; count; --count, ++x, ++y)
        if (*x != *y)
            return *x - *y;
    return 0;
}

// FS must already hold the source segment; the offset advances with the destination.
void fs_read_bytes(void *destination, uint32_t fs_source, size_t count)
{
    uint8_t *d = (uint8_t *)destination;
    for (size_t i = count / 4; i; --i, d += 4, fs_source += 4) {
        uint32_t word = rm_arch_fs_read32(fs_source);
        __builtin_memcpy(d, &word, 4);
    }
    for (size_t i = count & 3; i; --i)
        *d++ = rm_arch_fs_read8(fs_source++);
}

void fs_write_bytes(uint32_t fs_destination, const void *source, size_t count)
{
    const uint8_t *s = (const uint8_t *)source;
    for (size_t i = count / 4; i; --i, s += 4, fs_destination += 4) {
        uint32_t word;
        __builtin_memcpy(&word, s, 4);
        rm_arch_fs_write32(fs_destination, word);
    }
    for (size_t i = count & 3; i; --i)
        rm_arch_fs_write8(fs_destination++, *s++);
}

int rm_strcmp(const char *a, const char *b)
{
    const uint8_t *x = (const uint8_t *)a;
    const uint8_t *y = (const uint8_t *)b;
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    return *x - *y;
}

int rm_strncmp(const char *a, const char *b, size_t n)
{
    const uint8_t *x = (const uint8_t *)a;
    const uint8_t *y = (const uint8_t *)b;
    for (; n; --n, ++x, ++y) {
        // Bytes are compared unsigned, so 0x80 sorts above 'a'. A NUL common to both ends the
        // comparison before n runs out.
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (*x == 0)
            break;
    }
    return 0;
}

size_t rm_strnlen(const char *text, size_t limit)
{
    size_t n = 0;
    // The limit is tested first, so the byte at text[limit] is not read.
    while (n < limit && text[n])
        ++n;
    return n;
}

size_t rm_strlen(const char *text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

int rm_isxdigit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // 16 is too large for any base up to 16, so one comparison rejects non-digits and digits
    // beyond the base.
    return 16;
}

uint64_t rm_parse_u64(const char *text, const char **end, int base)
{
    const bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (base == 0) {
        // Without a hex digit after it, "0x" is read as octal: the value is 0 and the end points
        // at the 'x'.
        if (hex_prefix && rm_isxdigit(text[2])) {
            base = 16;
            text += 2;
        } else {
            base = text[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && hex_prefix) {
        // The prefix is skipped even when no digit follows, so the end is then text + 2;
        // console_from_earlyprintk relies on this to spot an empty number.
        text += 2;
    }
    uint64_t value = 0;
    // "0x3f8,9600" in base 0 yields 0x3f8 and stops at the comma.
    for (unsigned d; (d = digit_value(*text)) < (unsigned)base; ++text)
        value = value * (unsigned)base + d;
    if (end)
        *end = text;
    return value;
}
