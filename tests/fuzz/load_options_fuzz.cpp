// Fuzzes the conversion of the loaded image's load options into the command line: the
// EFI_LOAD_OPTION record check, UTF-16 to UTF-8 with surrogates, and the cut at the limit.
// The options are a heap block of exactly their size without a terminating 0 unit, as UEFI
// allows, and the command line a pool block of exactly the size asked for: a read or write
// past either is reported.
//
// Input: byte 0 + 1 is how many times the rest is repeated (so that short inputs reach the
// 2047-byte limit); the repeated bytes are the options.
//
// The command line must be well-formed UTF-8 of at most 2047 bytes, NUL-terminated within
// the size reported, and use all but at most the 3 bytes a dropped lone surrogate leaves.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/lib/firmware_call.h"
#include "efi/lib/load_options.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "load options fuzz";

namespace {

std::vector<void *> pool;

// Of the member's declared type, which the call path calls it through.
efi_status EFIAPI allocate_pool(uint32_t, uint64_t size, void **buffer)
{
    void *block = malloc(size ? size : 1);
    *buffer = block;
    pool.push_back(block);
    return EFI_SUCCESS;
}

// Well-formed: shortest forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n;) {
        uint8_t b = s[i];
        size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        uint32_t code = len == 1 ? b : b & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            code = code << 6 | (s[i + k] & 0x3f);
        }
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> bytes;
    for (int i = 0; i <= data[0]; ++i)
        bytes.insert(bytes.end(), data + 1, data + size);

    static efi_boot_services boot_services;
    static efi_system_table system_table;
    boot_services.allocate_pool = allocate_pool;
    system_table.boot_services = &boot_services;
    firmware_system_table = (uint64_t)(uintptr_t)&system_table;
    firmware_is_64bit = 1;

    void *options = bytes.empty() ? nullptr : malloc(bytes.size());
    if (options)
        memcpy(options, bytes.data(), bytes.size());
    efi_loaded_image_protocol image = {};
    image.load_options = options;
    image.load_options_size = (uint32_t)bytes.size();

    int32_t out_size = -1;
    char *cmdline = load_options_to_cmdline(&image, &out_size);
    check(cmdline != nullptr, "no command line though the pool had room");
    check(out_size >= 1 && out_size <= LOAD_OPTIONS_CMDLINE_MAX + 1, "the size is out of range");
    // A lone high surrogate last before the limit is counted as U+FFFD's 3 bytes, but the
    // print engine takes one only with room for 4: the text may end up to 3 bytes early.
    size_t length = strnlen(cmdline, (size_t)out_size);
    check(length < (size_t)out_size, "no NUL within the size");
    check((size_t)out_size - 1 - length <= 3, "the text does not fill its size");
    check(valid_utf8((const uint8_t *)cmdline, length), "the command line is not well-formed UTF-8");

    for (void *p : pool)
        free(p);
    pool.clear();
    free(options);
    return 0;
}
