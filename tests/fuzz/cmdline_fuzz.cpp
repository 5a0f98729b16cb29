// Fuzzes the command-line scanner against a plain word-splitting model, and the in-place
// argument splitter for bounds and progress.
//
// Input: byte 0 controls the layout (bits 0-3: misalignment of the start; bits 4-6 all set:
// no NUL, the command line repeats up to the window's end, a slow case kept rare; bits 5-7:
// the value buffer's size), byte 1 the option's length, then the option, then the command
// line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/cmdline.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "cmdline fuzz";

namespace {

struct word {
    std::string text;
    size_t position;  // 0-based offset from the start
};

// The command line as the lookups should see it: up to the NUL or the window's end, words
// being runs of bytes above 0x20.
std::vector<word> model_words(const uint8_t *start, const uint8_t *window_end)
{
    std::vector<word> words;
    const uint8_t *p = start;
    while (p < window_end && *p) {
        if (*p <= 0x20) {
            ++p;
            continue;
        }
        word w{"", (size_t)(p - start)};
        while (p<window_end && * p> 0x20)
            w.text.push_back((char)*p++);
        words.push_back(w);
    }
    return words;
}

void fuzz_lookups(uint8_t control, const std::string &option, const uint8_t *data, size_t size)
{
    // One 16-aligned 64 KiB block whose end is the window's end for any start inside its
    // first 16 bytes; AddressSanitizer reports any read past it.
    static uint8_t *block = (uint8_t *)malloc(CMDLINE_SCAN_WINDOW);
    check(((uintptr_t)block & 15) == 0, "block not 16-aligned");
    uint8_t *window_end = block + CMDLINE_SCAN_WINDOW;
    uint8_t *start = block + (control & 15);
    size_t room = window_end - start;
    bool no_nul = (control & 0x70) == 0x70;
    if (no_nul) {
        for (size_t i = 0; i < room; ++i)
            start[i] = size ? data[i % size] : 'a';
    } else {
        size_t n = size < room - 1 ? size : room - 1;
        memcpy(start, data, n);
        start[n] = 0;
    }

    std::vector<word> words = model_words(start, window_end);
    uint64_t address = (uint64_t)(uintptr_t)start;

    int32_t want_flag = 0;
    if (!option.empty()) {
        for (const word &w : words)
            if (w.text == option) {
                want_flag = (int32_t)w.position + 1;
                break;
            }
    }
    check(cmdline_find_flag_in(address, option.c_str()) == want_flag, "flag position differs");

    const std::string prefix = option + "=";
    int32_t want_value = -1;
    std::string value;
    for (const word &w : words)
        if (w.text.compare(0, prefix.size(), prefix) == 0) {
            value = w.text.substr(prefix.size());
            want_value = (int32_t)value.size();
        }

    static const int32_t sizes[] = {0, 1, 2, 5, 16, 64, 255, -3};
    int32_t buffer_size = sizes[control >> 5 & 7];
    // Exactly the buffer's size, so a write past it is reported.
    char *buffer = (char *)malloc(buffer_size > 0 ? (size_t)buffer_size : 1);
    buffer[0] = '#';
    check(cmdline_find_value_in(address, option.c_str(), buffer, buffer_size) == want_value, "value length differs");
    if (buffer_size > 0) {
        size_t stored = want_value < 0                           ? 0
                        : value.size() < (size_t)buffer_size - 1 ? value.size()
                                                                 : (size_t)buffer_size - 1;
        check(memcmp(buffer, value.data(), stored) == 0 && buffer[stored] == 0, "value bytes differ");
    } else {
        check(buffer[0] == '#', "stored into a buffer of size 0 or less");
    }
    free(buffer);
}

void fuzz_split(const uint8_t *data, size_t size)
{
    std::vector<char> args(data, data + size);
    args.push_back(0);
    char *begin = args.data(), *end = begin + size;  // end: the final NUL
    char *p = skip_blank_chars(begin);
    size_t steps = 0;
    while (*p) {
        check(++steps <= size, "no progress");
        char *param, *value;
        char *rest = split_next_param(p, &param, &value);
        check(rest > p && rest <= end, "rest out of bounds or no progress");
        check(param >= begin && param <= end, "param out of bounds");
        check(strlen(param) <= (size_t)(end - param), "param runs past the arguments");
        if (value) {
            check(value >= begin && value <= end, "value out of bounds");
            check(strlen(value) <= (size_t)(end - value), "value runs past the arguments");
        }
        check(!(char_class_table[(uint8_t)*rest] & CHAR_CLASS_BLANK), "rest starts at a blank");
        p = rest;
    }
}

// The list model: split at every comma; an empty list holds nothing.
void fuzz_list(const std::string &element, const uint8_t *data, size_t size)
{
    std::string list((const char *)data, strnlen((const char *)data, size));
    std::vector<std::string> elements;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        elements.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    for (const std::string &e : {element, elements.front()}) {
        // An element holding a comma can match across list elements: exercised only.
        if (e.find(',') != std::string::npos) {
            option_list_contains(list.c_str(), e.c_str());
            continue;
        }
        bool want = false;
        for (const std::string &x : elements)
            want |= !list.empty() && x == e;
        check(option_list_contains(list.c_str(), e.c_str()) == want, "list membership differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t control = data[0];
    size_t option_length = data[1] % 12;
    data += 2;
    size -= 2;
    if (option_length > size)
        option_length = size;
    std::string option((const char *)data, strnlen((const char *)data, option_length));
    fuzz_lookups(control, option, data + option_length, size - option_length);
    fuzz_list(option, data + option_length, size - option_length);
    fuzz_split(data, size);
    return 0;
}
