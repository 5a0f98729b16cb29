// Fuzzes the conversion of the firmware's final memory map into the block's e820 table and
// its extension record (efi_map_to_e820), with a setup_data chain already in the block.
//
// Input: u16 descriptor size (a multiple of 8 and at least the descriptor's 40 bytes, as
// the firmware's are), u16 extension entries (0: no extension), u8 records already in the chain,
// then the map, which ends right before a PROT_NONE page. The extension is a heap block of
// exactly its size, so a write past it is reported.
//
// Checked against a model of the conversion: the entries (at most 128 in the block, the rest
// in the extension linked at the chain's tail), and the refusal when they cannot fit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/boot/exit_boot.h"
#include "tests/fakes/low_memory.h"
#include "tests/fuzz/fuzz_check.h"

extern const char fuzz_target_name[] = "efi memory map fuzz";

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    uint32_t descriptor_size = std::max<uint32_t>(align_up(take<uint16_t>(data), 8), sizeof(efi_memory_descriptor));
    uint32_t extension_entries = take<uint16_t>(data + 2);
    uint32_t chained = data[4] % 4;
    data += 5;
    size -= 5;

    static low_memory map_memory(64 * 4096);
    check(map_memory.base != nullptr, "no memory");
    // The firmware's pool is 8-byte aligned.
    size_t bytes = std::min(size, map_memory.size) & ~(size_t)7;
    uint8_t *map = map_memory.end() - bytes;
    memcpy(map, data, bytes);

    static zero_page block;
    memset(&block, 0, sizeof block);
    setup_data_record chain[4] = {};
    for (uint32_t i = 0; i < chained; ++i) {
        chain[i].type = 5;
        if (i)
            chain[i - 1].next = (uint64_t)(uintptr_t)&chain[i];
        else
            block.hdr.setup_data = (uint64_t)(uintptr_t)&chain[0];
    }

    uint64_t extension_size = extension_entries ? 16 + (uint64_t)extension_entries * sizeof(e820_record) : 0;
    std::vector<uint8_t> extension_bytes(extension_size);
    auto *extension = extension_size ? (setup_data_record *)extension_bytes.data() : nullptr;

    // The model: the descriptors that count, each merged only into the entry written just
    // before it; the room test at the 129th entry.
    std::vector<e820_record> model;
    bool too_small = false;
    uint32_t count = (uint32_t)(bytes / descriptor_size);
    for (uint32_t i = 0; i < count && !too_small; ++i) {
        efi_memory_descriptor d = take<efi_memory_descriptor>(map + (size_t)i * descriptor_size);
        if (d.type > EfiUnacceptedMemoryType)
            continue;
        uint32_t type = efi_memory_type_to_e820(d.type, d.attribute);
        uint64_t length = d.number_of_pages << 12;
        if (!model.empty() && model.back().type == type && model.back().addr + model.back().size == d.physical_start) {
            model.back().size += length;
            continue;
        }
        if (model.size() == ZERO_PAGE_E820_MAX &&
            (!extension || extension_size < (uint64_t)(count - i) * sizeof(e820_record) + 16)) {
            too_small = true;
            break;
        }
        model.push_back({d.physical_start, length, type});
    }

    efi_status status =
        efi_map_to_e820(&block, (uint64_t)(uintptr_t)map, (uint32_t)bytes, descriptor_size, extension, extension_size);
    if (too_small) {
        check(status == EFI_BUFFER_TOO_SMALL, "a map with no room for it converted");
        return 0;
    }
    check(status == EFI_SUCCESS, "a map with room for it refused");

    // Every entry, in order: the block's, then the extension's when it was linked.
    check(block.e820_entries <= ZERO_PAGE_E820_MAX, "more entries than the block holds");
    std::vector<e820_record> entries(block.e820_table, block.e820_table + block.e820_entries);
    setup_data_record *tail = nullptr;
    for (uint64_t at = block.hdr.setup_data; at; at = ((setup_data_record *)(uintptr_t)at)->next)
        tail = (setup_data_record *)(uintptr_t)at;
    if (model.size() > ZERO_PAGE_E820_MAX) {
        check(tail == extension, "the extension is not at the chain's tail");
        check(extension->type == SETUP_DATA_E820_EXTENSION, "the extension's type");
        check(16 + (uint64_t)extension->len <= extension_size, "the extension's length passes its size");
        auto *more = (const e820_record *)extension->data;
        entries.insert(entries.end(), more, more + extension->len / sizeof(e820_record));
    } else {
        check(tail == (chained ? &chain[chained - 1] : nullptr), "the chain changed without an extension");
    }
    check(entries.size() == model.size(), "not the model's number of entries");
    for (size_t i = 0; i < model.size(); ++i)
        check(entries[i].addr == model[i].addr && entries[i].size == model[i].size && entries[i].type == model[i].type,
              "an entry differs from the model's");
    return 0;
}
