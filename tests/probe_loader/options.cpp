#include "tests/probe_loader/options.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Both the word and the name must run out together, so "load" does not match "loadflags_set"
// although it is a prefix of it.
bool same_word(const char *word, const char *end, const char *name)
{
    while (word < end && *name != '\0') {
        if (*word++ != *name++) {
            return false;
        }
    }
    return word == end && *name == '\0';
}

bool parse_u32(const char *text, const char *end, uint32_t *value)
{
    uint64_t v;
    // The number is read at 64 bits and then range-checked, so 4G (0x100000000) is refused rather
    // than truncated to 0.
    if (!parse_loader_number(text, end, &v) || v > 0xffffffffull) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parse_setup_data(const char *text, const char *end, loader_setup_data_request *request)
{
    const char *colon = text;
    while (colon < end && *colon != ':') {
        ++colon;
    }
    // Without a colon there is no second number to read; an empty half, as in "5:", fails later
    // because parse_loader_number wants at least one digit.
    if (colon == end) {
        return false;
    }
    return parse_u32(text, colon, &request->type) && parse_u32(colon + 1, end, &request->len);
}

// Splits at the first colon like parse_setup_data, but keeps both halves at 64 bits. The start may
// already be stored when the size turns out to be bad.
bool parse_range64(const char *text, const char *end, uint64_t *start, uint64_t *size)
{
    const char *colon = text;
    while (colon < end && *colon != ':') {
        ++colon;
    }
    return colon != end && parse_loader_number(text, colon, start) && parse_loader_number(colon + 1, end, size);
}

// START:SIZE:TYPE
bool parse_e820(const char *text, const char *end, loader_e820_request *request)
{
    const char *first = text;
    while (first < end && *first != ':') {
        ++first;
    }
    const char *second = first == end ? end : first + 1;
    while (second < end && *second != ':') {
        ++second;
    }
    uint64_t type;
    if (second == end || !parse_loader_number(text, first, &request->addr) ||
        !parse_loader_number(first + 1, second, &request->size) || !parse_loader_number(second + 1, end, &type) ||
        type > 0xffffffffull) {
        return false;
    }
    request->type = static_cast<uint32_t>(type);
    return true;
}

// One "name=value" word; false when the name is unknown or the value does not fit.
bool apply_option(const char *name, const char *name_end, const char *value, const char *end, loader_options *out)
{
    uint64_t number = 0;
    if (same_word(name, name_end, "srat")) {
        out->srat_set = true;
        return parse_range64(value, end, &out->srat_start, &out->srat_size);
    }
    if (same_word(name, name_end, "e820")) {
        if (out->e820_extra_count == LOADER_MAX_E820_EXTRA) {
            return false;
        }
        return parse_e820(value, end, &out->e820_extra[out->e820_extra_count++]);
    }
    if (same_word(name, name_end, "efi_memmap")) {
        out->efi_memmap_set = true;
        return parse_range64(value, end, &out->efi_memmap, &out->efi_memmap_bytes) &&
               out->efi_memmap_bytes <= 0xffffffffull;
    }
    if (same_word(name, name_end, "efi_tables_record")) {
        if (out->setup_data_count == LOADER_MAX_SETUP_DATA) {
            return false;
        }
        loader_setup_data_request &request = out->setup_data[out->setup_data_count++];
        request = {4, 0x18, true, 0};
        return parse_loader_number(value, end, &request.tables);
    }
    if (same_word(name, name_end, "setup_data")) {
        if (out->setup_data_count == LOADER_MAX_SETUP_DATA) {
            return false;
        }
        return parse_setup_data(value, end, &out->setup_data[out->setup_data_count++]);
    }
    if (!parse_loader_number(value, end, &number)) {
        return false;
    }
    if (same_word(name, name_end, "entry")) {
        out->entry_bits = static_cast<uint32_t>(number);
        return number == 32 || number == 64;
    }
    if (same_word(name, name_end, "overlap_ok")) {
        out->overlap_ok = number == 1;
        return number <= 1;
    }
    if (same_word(name, name_end, "setup_data_loop")) {
        out->setup_data_loop = number == 1;
        return number <= 1;
    }
    if (same_word(name, name_end, "setup_data_next")) {
        out->setup_data_next_set = true;
        out->setup_data_next = number;
        return true;
    }
    uint64_t *wide = nullptr;
    bool *wide_set = nullptr;
    if (same_word(name, name_end, "cmdline_unterminated_at")) {
        wide = &out->cmdline_unterminated_at;
        wide_set = &out->cmdline_unterminated_set;
    } else if (same_word(name, name_end, "acpi_rsdp")) {
        wide = &out->acpi_rsdp;
        wide_set = &out->acpi_rsdp_set;
    } else if (same_word(name, name_end, "xsdt")) {
        wide = &out->xsdt;
        wide_set = &out->xsdt_set;
    } else if (same_word(name, name_end, "efi_system_table")) {
        wide = &out->efi_system_table;
        wide_set = &out->efi_system_table_set;
    } else if (same_word(name, name_end, "efi_config_tables")) {
        wide = &out->efi_config_tables;
        wide_set = &out->efi_config_tables_set;
    }
    if (wide) {
        *wide = number;
        *wide_set = true;
        return true;
    }
    if (same_word(name, name_end, "efi")) {
        out->efi_bits = static_cast<uint32_t>(number);
        return number == 32 || number == 64;
    }
    if (same_word(name, name_end, "misc_enable")) {
        out->misc_enable_set = true;
        out->misc_enable = number;
        return true;
    }
    uint32_t limit = 0xffffffffu;
    if (same_word(name, name_end, "loadflags_set") || same_word(name, name_end, "loadflags_clear") ||
        same_word(name, name_end, "sentinel") || same_word(name, name_end, "plant")) {
        limit = 0xff;
    } else if (same_word(name, name_end, "xloadflags_set") || same_word(name, name_end, "xloadflags_clear")) {
        limit = 0xffff;
    }
    if (number > limit) {
        return false;
    }
    uint32_t v = static_cast<uint32_t>(number);
    if (same_word(name, name_end, "load")) {
        out->load_address_set = true;
        out->load_address = v;
    } else if (same_word(name, name_end, "kernel_alignment")) {
        out->kernel_alignment_set = true;
        out->kernel_alignment = v;
    } else if (same_word(name, name_end, "ext_cmd_line_ptr")) {
        out->ext_cmd_line_ptr_set = true;
        out->ext_cmd_line_ptr = v;
    } else if (same_word(name, name_end, "initrd_at")) {
        out->initrd_at_set = true;
        out->initrd_at = v;
    } else if (same_word(name, name_end, "init_size")) {
        out->init_size_set = true;
        out->init_size = v;
    } else if (same_word(name, name_end, "loadflags_set")) {
        out->loadflags_set = static_cast<uint8_t>(v);
    } else if (same_word(name, name_end, "loadflags_clear")) {
        out->loadflags_clear = static_cast<uint8_t>(v);
    } else if (same_word(name, name_end, "xloadflags_set")) {
        out->xloadflags_set = static_cast<uint16_t>(v);
    } else if (same_word(name, name_end, "xloadflags_clear")) {
        out->xloadflags_clear = static_cast<uint16_t>(v);
    } else if (same_word(name, name_end, "poison")) {
        out->poison = true;
        out->poison_pattern = v;
    } else if (same_word(name, name_end, "sentinel")) {
        out->sentinel = static_cast<uint8_t>(v);
    } else if (same_word(name, name_end, "plant")) {
        out->plant = static_cast<uint8_t>(v);
    } else if (same_word(name, name_end, "five_level")) {
        out->five_level = v == 1;
        return v <= 1;
    } else if (same_word(name, name_end, "low_pattern")) {
        out->low_pattern_set = true;
        out->low_pattern = v;
    } else if (same_word(name, name_end, "vga_text")) {
        out->vga_text = v != 0;
    } else if (same_word(name, name_end, "tight_map")) {
        out->tight_map_image_size = v;
        return v != 0;
    } else {
        return false;
    }
    return true;
}

void copy_word(const char *word, const char *end, char *to, size_t size)
{
    size_t n = 0;
    // Writing the test as n + 1 < size keeps a byte for the terminator and cannot wrap when size
    // is 0. With size 4, at most three characters are copied.
    while (word < end && n + 1 < size) {
        to[n++] = *word++;
    }
    if (size > 0) {
        to[n] = '\0';
    }
}

}  // namespace

bool parse_loader_number(const char *text, const char *end, uint64_t *value)
{
    uint64_t base = 10;
    // More than two characters are needed for the prefix to count, so a bare "0x" is read as
    // decimal 0 followed by an 'x', which the suffix switch rejects.
    if (end - text > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    uint64_t v = 0;
    bool digits = false;
    for (; text < end; ++text) {
        char c = *text;
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            // The first non-digit ends the number and is judged as a suffix below. K, M and G are
            // not hexadecimal digits, so 0x10K is unambiguous.
            break;
        }
        // Overflow check without a 64-bit division, which the 32-bit build has no helper for.
        uint64_t shifted = base == 16 ? v << 4 : (v << 3) + (v << 1);
        // 0x1999999999999999 is the largest value that can be multiplied by ten within 64 bits. It
        // gives 18446744073709551610, to which a digit up to 5 can be added; 6 or more wraps, and
        // the last comparison catches that.
        if ((base == 16 && (v >> 60) != 0) || (base == 10 && v > 0x1999999999999999ull) || shifted + digit < shifted) {
            return false;
        }
        v = shifted + digit;
        digits = true;
    }
    if (!digits) {
        return false;
    }
    if (text < end) {
        unsigned shift;
        switch (*text) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            return false;
        }
        // The suffix must be the last character, and the bits about to be shifted out must be
        // zero. For G that means the top 30 bits, so 4G passes and becomes 0x100000000.
        if (text + 1 != end || (v >> (64 - shift)) != 0) {
            return false;
        }
        v <<= shift;
    }
    *value = v;
    return true;
}

const char *parse_loader_options(const char *text, loader_options *out, char *bad_word, size_t bad_word_size)
{
    *out = loader_options{};
    out->entry_bits = 32;
    if (bad_word_size > 0) {
        bad_word[0] = '\0';
    }
    bool first = true;
    const char *p = text;
    for (;;) {
        while (is_blank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            return nullptr;
        }
        const char *word = p;
        while (*p != '\0' && !is_blank(*p)) {
            ++p;
        }
        // The first word is dropped before any other test, so it may hold anything, even "--".
        if (first) {
            first = false;
            continue;
        }
        if (same_word(word, p, "--")) {
            // Exactly one blank separates "--" from the kernel command line.
            out->kernel_cmdline = *p == '\0' ? p : p + 1;
            return nullptr;
        }
        const char *equals = word;
        while (equals < p && *equals != '=') {
            ++equals;
        }
        // A word without '=' is bad. An empty value such as "load=" gets as far as apply_option
        // and fails there for want of digits.
        if (equals == p || !apply_option(word, equals, equals + 1, p, out)) {
            copy_word(word, p, bad_word, bad_word_size);
            return "bad option";
        }
    }
}
