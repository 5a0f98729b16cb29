#include "runtime/cmdline.h"

#include "runtime/boot_params.h"
#include "runtime/reachable.h"
#include "runtime/string_routines.h"

// One-letter names keep the table's columns narrow; they are undefined right after it so that they
// cannot replace identifiers further down.
#define U CHAR_CLASS_UPPER
#define L CHAR_CLASS_LOWER
#define D CHAR_CLASS_DIGIT
#define C CHAR_CLASS_CONTROL
#define P CHAR_CLASS_PUNCT
#define S CHAR_CLASS_BLANK
#define X CHAR_CLASS_HEX_LETTER
#define H CHAR_CLASS_HARD_SPACE

// Indexed by the unsigned byte value. A to F and a to f carry the hex bit besides their case bit,
// but digits do not, so a test for hex digits needs both CHAR_CLASS_DIGIT and
// CHAR_CLASS_HEX_LETTER. Bytes 0x80 to 0x9f belong to no class.
const uint8_t char_class_table[256] = {
    C,     C,     C,     C,     C,     C,     C,     C, C, S, S, S, S, S, C, C,  // 0x00
    C,     C,     C,     C,     C,     C,     C,     C, C, C, C, C, C, C, C, C,  // 0x10
    S | H, P,     P,     P,     P,     P,     P,     P, P, P, P, P, P, P, P, P,  // 0x20
    D,     D,     D,     D,     D,     D,     D,     D, D, D, P, P, P, P, P, P,  // 0x30
    P,     U | X, U | X, U | X, U | X, U | X, U | X, U, U, U, U, U, U, U, U, U,  // 0x40
    U,     U,     U,     U,     U,     U,     U,     U, U, U, U, P, P, P, P, P,  // 0x50
    P,     L | X, L | X, L | X, L | X, L | X, L | X, L, L, L, L, L, L, L, L, L,  // 0x60
    L,     L,     L,     L,     L,     L,     L,     L, L, L, L, P, P, P, P, C,  // 0x70
    0,     0,     0,     0,     0,     0,     0,     0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0,     0,     0,     0,     0,     0,     0,     0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    S | H, P,     P,     P,     P,     P,     P,     P, P, P, P, P, P, P, P, P,  // 0xa0
    P,     P,     P,     P,     P,     P,     P,     P, P, P, P, P, P, P, P, P,  // 0xb0
    U,     U,     U,     U,     U,     U,     U,     U, U, U, U, U, U, U, U, U,  // 0xc0
    U,     U,     U,     U,     U,     U,     U,     P, U, U, U, U, U, U, U, L,  // 0xd0
    L,     L,     L,     L,     L,     L,     L,     L, L, L, L, L, L, L, L, L,  // 0xe0
    L,     L,     L,     L,     L,     L,     L,     P, L, L, L, L, L, L, L, L,  // 0xf0
};

#undef U
#undef L
#undef D
#undef C
#undef P
#undef S
#undef X
#undef H

namespace {

// One pass over a command line that may lack its NUL: the window end counts as one.
struct cmdline_scan {
    const uint8_t *start;
    uint64_t limit;
    const uint8_t *p;
};

cmdline_scan scan_begin(uint64_t address)
{
    return {(const uint8_t *)(uintptr_t)address, cmdline_scan_end(address), (const uint8_t *)(uintptr_t)address};
}

bool scan_at_end(const cmdline_scan *s)
{
    // The limit is tested before the byte is read, so nothing at or past it is touched.
    return (uint64_t)(uintptr_t)s->p >= s->limit || *s->p == 0;
}

// Every byte from 0x01 to 0x20 ends a word; bytes above 0x7f belong to words.
bool scan_in_word(const cmdline_scan *s)
{
    return !scan_at_end(s) && *s->p > 0x20;
}

void scan_skip_separators(cmdline_scan *s)
{
    while (!scan_at_end(s) && *s->p <= 0x20)
        ++s->p;
}

void scan_skip_word(cmdline_scan *s)
{
    while (scan_in_word(s))
        ++s->p;
}

// Steps over the bytes of the word that equal option; true when all of option matched.
bool scan_match_prefix(cmdline_scan *s, const char *option)
{
    const uint8_t *o = (const uint8_t *)option;
    while (*o && scan_in_word(s) && *s->p == *o) {
        ++s->p;
        ++o;
    }
    // The word may go on after the match, and after a mismatch p stands inside it. Callers
    // therefore check what follows and skip the rest of the word before trying again.
    return *o == 0;
}

bool is_blank(char c)
{
    // Without the cast, a byte above 0x7f would be a negative index where char is signed.
    return char_class_table[(uint8_t)c] & CHAR_CLASS_BLANK;
}

}  // namespace

static uint64_t raw_cmdline_address(const zero_page *block)
{
    return (uint64_t)block->ext_cmd_line_ptr << 32 | block->hdr.cmd_line_ptr;
}

uint64_t zero_page_cmdline_address(const zero_page *block)
{
    uint64_t address = raw_cmdline_address(block);
    if (address && !reachable_range(address, CMDLINE_MAX_SIZE))
        return 0;
    return address;
}

uint64_t boot_cmdline_address()
{
    const zero_page *block = active_boot_params;
    return block ? zero_page_cmdline_address(block) : 0;
}

uint64_t cmdline_scan_end(uint64_t address)
{
    uint64_t window_end = (address & ~(uint64_t)15) + CMDLINE_SCAN_WINDOW;
    uint64_t reach = reachable_end();
    return window_end < reach ? window_end : reach;
}

uint64_t boot_cmdline_unreachable_address()
{
    const zero_page *block = active_boot_params;
    if (!block || zero_page_cmdline_address(block))
        return 0;
    return raw_cmdline_address(block);
}

// Returns the full length of the value, even when the buffer holds less: "abcdef" with size 4
// stores "abc" and returns 6. An option that is not found gives -1 and an empty string, but with
// address 0 the buffer is not written at all.
int32_t cmdline_find_value_in(uint64_t address, const char *option, char *buffer, int32_t size)
{
    if (address == 0)
        return -1;
    int32_t result = -1;
    int32_t stored = 0;
    cmdline_scan s = scan_begin(address);
    for (;;) {
        scan_skip_separators(&s);
        if (scan_at_end(&s))
            break;
        // The "=" must follow at once, so looking for "mem" does not stop at "memmap=".
        if (scan_match_prefix(&s, option) && scan_in_word(&s) && *s.p == '=') {
            ++s.p;
            // The last occurrence wins: each match starts the copy over.
            result = 0;
            stored = 0;
            for (; scan_in_word(&s); ++s.p) {
                if (stored + 1 < size)
                    buffer[stored++] = (char)*s.p;
                ++result;
            }
        }
        scan_skip_word(&s);
    }
    if (size > 0)
        buffer[stored] = 0;
    return result;
}

int32_t cmdline_find_value(const char *option, char *buffer, int32_t size)
{
    return cmdline_find_value_in(boot_cmdline_address(), option, buffer, size);
}

// Returns the 1-based offset of the first word equal to option, 0 when there is none and -1
// without a command line. In "ro quiet", "quiet" starts at offset 3 and gives 4; "quiet=1" would
// not match.
int32_t cmdline_find_flag_in(uint64_t address, const char *option)
{
    if (address == 0)
        return -1;
    if (*option == 0)
        return 0;
    cmdline_scan s = scan_begin(address);
    for (;;) {
        scan_skip_separators(&s);
        if (scan_at_end(&s))
            return 0;
        const uint8_t *word = s.p;
        if (scan_match_prefix(&s, option) && !scan_in_word(&s))
            return (int32_t)(word - s.start) + 1;
        scan_skip_word(&s);
    }
}

int32_t cmdline_find_flag(const char *option)
{
    return cmdline_find_flag_in(boot_cmdline_address(), option);
}

char *skip_blank_chars(char *text)
{
    // The NUL is classed as control, not blank, so the loop stops at the end of the text.
    while (is_blank(*text))
        ++text;
    return text;
}

// Expects args at a non-blank character; a leading blank would yield an empty param. From mem="a
// b" ro it sets param to mem and value to a b, both without quotes, and returns the position of
// ro. An unclosed quote makes the token run to the end of the text.
char *split_next_param(char *args, char **param, char **value)
{
    bool quoted = false;
    if (*args == '"') {
        ++args;
        quoted = true;
    }
    bool inside_quotes = quoted;
    // 0 can stand for "no = seen" because an "=" at index 0 is not accepted as a split.
    size_t split = 0;
    size_t i = 0;
    for (; args[i]; ++i) {
        if (is_blank(args[i]) && !inside_quotes)
            break;
        // An "=" first in the token names nothing: it is part of the param.
        if (split == 0 && i > 0 && args[i] == '=')
            split = i;
        else if (args[i] == '"')
            inside_quotes = !inside_quotes;
    }

    *param = args;
    if (split) {
        args[split] = 0;
        *value = args + split + 1;
        bool value_quoted = **value == '"';
        if (value_quoted)
            ++*value;
        // A closing quote is removed only if an opening one was stepped over, before the value or
        // before the whole token.
        if ((value_quoted || quoted) && args[i - 1] == '"')
            args[i - 1] = 0;
    } else {
        *value = nullptr;
        if (quoted && i > 0 && args[i - 1] == '"')
            args[i - 1] = 0;
    }

    // Staying on the NUL, not stepping past it, lets a caller loop until *args is 0.
    if (args[i] == 0)
        return args + i;
    args[i] = 0;
    return skip_blank_chars(args + i + 1);
}

bool option_list_contains(const char *list, const char *element)
{
    if (*list == 0)
        return false;
    size_t length = boot::strlen(element);
    for (const char *p = list;;) {
        // Equality over length bytes proves the list has that many, so p[length] is at worst its
        // NUL. The character there rejects longer items: "ab" is not found in "abc,d".
        if (boot::strncmp(p, element, length) == 0 && (p[length] == ',' || p[length] == 0))
            return true;
        p = boot::strchr(p, ',');
        if (!p)
            return false;
        ++p;
    }
}

uint64_t parse_size_with_suffix(const char *text, const char **end)
{
    const char *p;
    uint64_t value = boot::parse_u64(text, &p, 0);
    unsigned shift = 0;
    switch (*p) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'E':
    case 'e':
        shift = 60;
        break;
    default:
        break;
    }
    // A nonzero shift also means that a suffix was read and must be stepped over. "64M" gives 64
    // << 20, and in "64MB" end is left at the B.
    if (shift) {
        value <<= shift;
        ++p;
    }
    if (end)
        *end = p;
    return value;
}
