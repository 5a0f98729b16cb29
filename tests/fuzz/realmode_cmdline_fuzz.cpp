// Fuzzes the real-mode setup's command-line lookups, which read the line through FS at its
// linear address, at most to the end of the 64 KiB window of its segment. FS is modelled
// over the first 1 MiB and 64 KiB of memory; a read at an offset outside the window ends
// the run.
//
// Input: u32 linear address (below 1 MiB; 0 is "no command line"), u8 lookup (bit 0: the
// flag lookup, else the value lookup), u8 value buffer size, u8 option length (1 to 16,
// bytes folded into printable ASCII), the option, then the bytes at the address.
//
// Both lookups are checked against a model over the same window: words end at any byte up
// to 0x20, the text at a NUL or the window's end; the value is the last "option=" word's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bios_setup/rm_arch.h"
#include "bios_setup/rm_cmdline.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "realmode cmdline fuzz";

namespace {

constexpr uint32_t window = 0x10000;
std::vector<uint8_t> memory(0x100000 + window);
uint16_t fs_segment;

// The words of the window's text from linear_address, with their offsets from it.
struct word {
    uint32_t offset;
    std::string text;
};

std::vector<word> model_words(uint32_t linear_address)
{
    std::vector<word> words;
    uint32_t base = (linear_address >> 4) << 4;
    uint32_t offset = linear_address & 15;
    auto byte = [&](uint32_t o) { return o < window ? memory[base + o] : (uint8_t)0; };
    for (;;) {
        while (byte(offset) != 0 && byte(offset) <= 0x20)
            ++offset;
        if (byte(offset) == 0)
            return words;
        word w{offset - (linear_address & 15), ""};
        while (byte(offset) > 0x20)
            w.text += (char)byte(offset++);
        words.push_back(w);
    }
}

}  // namespace

void rm_arch_write_fs(uint16_t segment)
{
    fs_segment = segment;
}

uint8_t rm_arch_fs_read8(uint32_t offset)
{
    check(offset < window, "a read outside the 64 KiB window");
    return memory[(uint32_t)fs_segment * 16 + offset];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 7)
        return 0;
    uint32_t linear_address;
    memcpy(&linear_address, data, 4);
    linear_address &= 0xfffff;
    bool flag = data[4] & 1;
    int buffer_size = data[5];
    size_t option_length = std::min<size_t>(data[6] % 16 + 1, size - 7);
    if (option_length == 0)
        return 0;
    std::string option;
    for (size_t i = 0; i < option_length; ++i)
        option += (char)(0x21 + data[7 + i] % 0x5e);
    data += 7 + option_length;
    size -= 7 + option_length;

    std::fill(memory.begin(), memory.end(), 0);
    memcpy(&memory[linear_address], data, std::min(size, memory.size() - linear_address));

    std::vector<word> words = linear_address ? model_words(linear_address) : std::vector<word>{};
    if (flag) {
        int position = rm_cmdline_find_flag(linear_address, option.c_str());
        int expected = linear_address ? 0 : -1;
        for (const word &w : words)
            if (w.text == option) {
                expected = (int)w.offset + 1;
                break;
            }
        check(position == expected, "the flag lookup differs from the model");
        return 0;
    }

    // Exactly the caller's size: a store past it is reported.
    std::vector<char> buffer(buffer_size);
    int length = rm_cmdline_find_value(linear_address, option.c_str(), buffer.data(), buffer_size);
    int expected = -1;
    std::string value;
    for (const word &w : words)
        if (w.text.compare(0, option.size() + 1, option + "=") == 0) {
            value = w.text.substr(option.size() + 1);
            expected = (int)value.size();
        }
    check(length == expected, "the value lookup's length differs from the model");
    if (buffer_size > 0 && linear_address != 0) {
        std::string stored = value.substr(0, (size_t)buffer_size - 1);
        check(memcmp(buffer.data(), stored.c_str(), stored.size() + 1) == 0, "the value stored differs from the model");
    }
    return 0;
}
