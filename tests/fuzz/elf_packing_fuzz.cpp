// Fuzzes mkimage's reading and checking of the kernel ELF (prepare_unpacked_data), with the
// image's own unpacker as the differential: every kernel mkimage accepts must be placed by
// place_kernel_segments exactly as a plain ELF loader places it (each loadable segment's
// file data at its physical address, the entry at e_entry), and its relocation lists must
// apply without a field outside the kernel, patching only the fields the file's RELA
// sections name.
//
// Input: the kernel ELF. A refusal must come with a reason. The output buffer is a
// heap block of exactly the span both roads reserve, so a move or a relocation past it is
// reported; kernels larger than 64 MiB in memory are refused by the harness, not fuzzed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/mkimage/unpacked_data.h"
#include "runtime/heap.h"
#include "tests/fuzz/fuzz_check.h"
#include "unpack/unpacker.h"

extern const char fuzz_target_name[] = "elf packing fuzz";

namespace {

constexpr uint64_t span_limit = 64ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> kernel(data, data + size);
    unpacked_kernel unpacked;
    std::string error;
    if (!prepare_unpacked_data(kernel, &unpacked, &error)) {
        // Names from the file may hold any byte; mkimage escapes them when it prints.
        check(!error.empty(), "a refusal without a reason");
        return 0;
    }
    const kernel_layout &layout = unpacked.layout;
    uint64_t span = std::max<uint64_t>(unpacked.data.size(), layout.mem_size);
    span = (span + KERNEL_SEGMENT_ALIGNMENT - 1) / KERNEL_SEGMENT_ALIGNMENT * KERNEL_SEGMENT_ALIGNMENT;
    if (span > span_limit)
        return 0;

    // What a plain ELF loader places: each PT_LOAD's file data at p_paddr.
    // As the UEFI road does, the unpacker's heap is set up at its first use.
    if (!heap_start)
        boot_heap_init();
    std::vector<uint8_t> output(span, 0xcc);
    memcpy(output.data(), unpacked.data.data(), unpacked.data.size());
    int64_t entry = place_kernel_segments(output.data());
    elf64_file_header header;
    memcpy(&header, kernel.data(), sizeof header);
    check(entry == (int64_t)(header.e_entry - KERNEL_PHYS_START), "the entry is not e_entry's offset");
    for (const kernel_segment &segment : layout.loads) {
        uint64_t at = segment.paddr - KERNEL_PHYS_START;
        check(at + segment.filesz <= span, "a segment placed past the span");
        check(memcmp(output.data() + at, kernel.data() + segment.offset, segment.filesz) == 0,
              "a segment's placed bytes differ from its file data");
    }

    // The bytes a relocation of the file may patch: the 8 from each RELA entry's field on,
    // at the field's place in the kernel's memory.
    std::vector<bool> patchable(span, false);
    elf_file file;
    check(elf_parse(kernel.data(), kernel.size(), &file, &error), "an accepted kernel does not parse again");
    for (const elf64_section_header &section : file.sections) {
        const uint8_t *contents;
        size_t contents_size;
        if (section.sh_type != ELF_SHT_RELA || !elf_section_contents(file, section, &contents, &contents_size))
            continue;
        for (size_t i = 0; i + sizeof(elf64_rela) <= contents_size; i += sizeof(elf64_rela)) {
            elf64_rela rela;
            memcpy(&rela, contents + i, sizeof rela);
            for (const kernel_segment &segment : layout.loads) {
                if (rela.r_offset - segment.vaddr >= segment.memsz)
                    continue;
                uint64_t at = segment.paddr - KERNEL_PHYS_START + (rela.r_offset - segment.vaddr);
                for (uint64_t k = at; k < at + 8 && k < span; ++k)
                    patchable[k] = true;
            }
        }
    }

    // The lists, read backward from the end of the unpacked data, at another virtual base:
    // they patch nothing but relocated fields.
    std::vector<uint8_t> placed = output;
    kernel_payload payload = {nullptr, 0, (uint32_t)unpacked.data.size(), (uint32_t)layout.reloc_end};
    apply_relocation_lists(&payload, (uint64_t)(uintptr_t)output.data(), 64ull << 20);
    for (uint64_t i = 0; i < span; ++i)
        if (output[i] != placed[i])
            check(patchable[i], "a relocation patched a byte no relocation of the file names");
    return 0;
}
