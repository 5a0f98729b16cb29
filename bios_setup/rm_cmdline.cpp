#include "bios_setup/rm_cmdline.h"

#include "bios_setup/rm_arch.h"

#define CMDLINE_WINDOW_END 0x10000

namespace {

// A pass over the command line through FS: the end of the segment ends it as a NUL would.
struct fs_scan {
    uint32_t offset;
    uint32_t start;
};

fs_scan scan_begin(uint32_t linear_address)
{
    rm_arch_write_fs((uint16_t)(linear_address >> 4));
    return {linear_address & 15, linear_address & 15};
}

uint8_t scan_byte(const fs_scan *s)
{
    return s->offset < CMDLINE_WINDOW_END ? rm_arch_fs_read8(s->offset) : 0;
}

// Bytes 0x01-0x20 separate words.
bool scan_in_word(const fs_scan *s)
{
    return scan_byte(s) > 0x20;
}

void scan_skip_separators(fs_scan *s)
{
    for (uint8_t c; (c = scan_byte(s)) != 0 && c <= 0x20;)
        ++s->offset;
}

void scan_skip_word(fs_scan *s)
{
    while (scan_in_word(s))
        ++s->offset;
}

// Steps over the bytes of the word that equal option; true when all of option matched.
bool scan_match_prefix(fs_scan *s, const char *option)
{
    const uint8_t *o = (const uint8_t *)option;
    while (*o && scan_in_word(s) && scan_byte(s) == *o) {
        ++s->offset;
        ++o;
    }
    return *o == 0;
}

}  // namespace

int rm_cmdline_find_value(uint32_t linear_address, const char *option, char *buffer, int size)
{
    if (linear_address == 0)
        return -1;
    int result = -1;
    int stored = 0;
    fs_scan s = scan_begin(linear_address);
    for (;;) {
        scan_skip_separators(&s);
        if (scan_byte(&s) == 0)
            break;
        if (scan_match_prefix(&s, option) && scan_byte(&s) == '=') {
            ++s.offset;
            // The last occurrence wins: each match starts the copy over.
            result = 0;
            stored = 0;
            for (; scan_in_word(&s); ++s.offset) {
                if (stored + 1 < size)
                    buffer[stored++] = (char)scan_byte(&s);
                ++result;
            }
        }
        scan_skip_word(&s);
    }
    if (size > 0)
        buffer[stored] = 0;
    return result;
}

int rm_cmdline_find_flag(uint32_t linear_address, const char *option)
{
    if (linear_address == 0)
        return -1;
    fs_scan s = scan_begin(linear_address);
    for (;;) {
        scan_skip_separators(&s);
        if (scan_byte(&s) == 0)
            return 0;
        const uint32_t word_start = s.offset;
        if (scan_match_prefix(&s, option) && !scan_in_word(&s))
            return (int)(word_start - s.start + 1);
        scan_skip_word(&s);
    }
}
