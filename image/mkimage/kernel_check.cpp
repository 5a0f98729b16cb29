/*
 * Decides whether a kernel ELF can be unpacked and moved into place by the image, and derives the
 * sizes the running code needs. check_kernel walks the program headers and fills the layout; the
 * other two checks read that layout, so they mean something only after it has returned true. Each
 * check stops at the first fault and puts one line in *error.
 */
#include "image/mkimage/kernel_check.h"

#include <algorithm>
#include <cstdio>

#include "image/image_layout.h"
#include "image/mkimage/tool_support.h"
#include "runtime/heap.h"

namespace {

std::string segment_name(const kernel_segment &segment)
{
    return "segment " + std::to_string(segment.index);
}

bool ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
    // The ranges are half-open: [0, 0x1000) and [0x1000, 0x2000) only touch, and an empty range
    // overlaps nothing. Callers must pass values whose sums do not wrap.
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// The offset from the output buffer that a relocation entry made from this virtual
// address names (the entry is the address's low 32 bits, read as signed).
int64_t entry_offset_of(uint64_t vaddr)
{
    // 0xffffffff81000000 keeps 0x81000000, read as -0x7f000000, before the bias is added; the
    // upper half of the address plays no part.
    return int64_t(int32_t(uint32_t(vaddr))) + RELOC_ENTRY_BIAS;
}

}  // namespace

bool check_kernel(const elf_file &kernel, kernel_layout *layout, std::string *error)
{
    const elf64_file_header &h = kernel.header;
    if (h.e_machine != ELF_MACHINE_X86_64) {
        *error = "not an x86-64 ELF file (machine " + std::to_string(h.e_machine) + ")";
        return false;
    }
    if (h.e_type != ELF_TYPE_EXEC) {
        *error = "not an executable ELF file (type " + std::to_string(h.e_type) + ")";
        return false;
    }
    // The unpacker copies the whole table into the boot heap, which is empty at that point
    // and refuses an allocation that reaches its end.
    uint64_t phdr_max = (BOOT_HEAP_SIZE - 1) / sizeof(elf64_program_header);
    // A table that fills the heap exactly is refused too: 112 bytes would hold two 56-byte
    // headers, yet (112 - 1) / 56 allows one.
    if (kernel.segments.size() > phdr_max) {
        *error = std::to_string(kernel.segments.size()) + " program headers: the image's boot heap holds at most " +
                 std::to_string(phdr_max);
        return false;
    }
    layout->loads.clear();
    uint64_t end = 0;
    uint64_t code_end = 0;
    for (unsigned i = 0; i < kernel.segments.size(); i++) {
        const elf64_program_header &p = kernel.segments[i];
        if (p.p_type != ELF_PT_LOAD)
            continue;
        kernel_segment s = {i, p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz};
        // Zero needs its own test, as 0 modulo the alignment is 0 and would pass.
        if (p.p_align == 0 || p.p_align % KERNEL_SEGMENT_ALIGNMENT != 0) {
            *error = segment_name(s) + ": p_align " + hex(p.p_align) + " is not a multiple of 2 MiB";
            return false;
        }
        if (p.p_paddr < KERNEL_PHYS_START) {
            *error = segment_name(s) + ": physical address " + hex(p.p_paddr) + " is below " + hex(KERNEL_PHYS_START);
            return false;
        }
        if (p.p_filesz > p.p_memsz) {
            *error = segment_name(s) + ": file size exceeds memory size";
            return false;
        }
        // Comparing with the space left after p_offset avoids the sum p_offset + p_filesz, which
        // could wrap.
        if (p.p_offset > kernel.size || p.p_filesz > kernel.size - p.p_offset) {
            *error = segment_name(s) + ": file data beyond the end of the file";
            return false;
        }
        // Bounded far below any wrap: the size check caps the kernel at 1 GiB.
        if (p.p_memsz > KERNEL_MAP_SIZE || p.p_paddr - KERNEL_PHYS_START > KERNEL_MAP_SIZE) {
            *error = segment_name(s) + ": lies beyond the kernel mapping area";
            return false;
        }
        if (entry_offset_of(p.p_vaddr) != int64_t(p.p_paddr - KERNEL_PHYS_START)) {
            *error = segment_name(s) + ": virtual address " + hex(p.p_vaddr) + " does not match physical address " +
                     hex(p.p_paddr) + " (its low 32 bits must be " +
                     hex(uint32_t(p.p_paddr - KERNEL_PHYS_START - RELOC_ENTRY_BIAS)) + ")";
            return false;
        }
        for (const kernel_segment &other : layout->loads) {
            if (ranges_overlap(other.paddr, other.memsz, s.paddr, s.memsz)) {
                *error = segment_name(other) + " and " + segment_name(s) + " overlap in memory";
                return false;
            }
        }
        layout->loads.push_back(s);
        // The table need not be in address order, so the highest end wins: 0x100000 bytes at
        // offset 0x800000 give 0x900000 even when a lower segment follows.
        end = std::max<uint64_t>(end, p.p_paddr + p.p_memsz - KERNEL_PHYS_START);
        if (p.p_flags & ELF_PF_X)
            code_end = std::max<uint64_t>(code_end, p.p_paddr + p.p_memsz - KERNEL_PHYS_START);
    }
    if (layout->loads.empty()) {
        *error = "no loadable segment";
        return false;
    }
    bool entry_inside = false;
    // Tested against filesz, not memsz, so the entry cannot fall in the zero-filled tail;
    // comparing first keeps the subtraction from wrapping.
    for (const kernel_segment &s : layout->loads)
        entry_inside |= h.e_entry >= s.paddr && h.e_entry - s.paddr < s.filesz;
    if (!entry_inside) {
        *error = "entry point " + hex(h.e_entry) +
                 " is not inside a loadable segment's file data (e_entry must be a physical address)";
        return false;
    }
    // Keeps end - 8 below from wrapping.
    if (end < 8) {
        *error = "the kernel's memory is smaller than 8 bytes";
        return false;
    }
    layout->entry_offset = h.e_entry - KERNEL_PHYS_START;
    layout->mem_size = end;
    layout->reloc_end = end - 8;
    // Rounding can carry this past mem_size: 0x400123 becomes 0x401000. It is 0 when no segment is
    // executable.
    layout->code_span = align_up(code_end, 0x1000);
    return true;
}

bool check_segment_moves(const kernel_layout &layout, uint64_t file_size, uint64_t lists_size, std::string *error)
{
    for (size_t i = 0; i < layout.loads.size(); i++) {
        const kernel_segment &s = layout.loads[i];
        uint64_t destination = s.paddr - KERNEL_PHYS_START;
        // The lists start at file_size. A segment of 0x150000 bytes moved to 0x200000 ends at
        // 0x350000 and would run into lists that follow a 0x300000-byte file. A move towards lower
        // offsets cannot do this, since its data ended within the file.
        if (ranges_overlap(destination, s.filesz, file_size, lists_size)) {
            *error = segment_name(s) + ": its move overwrites the relocation lists after the ELF file"
                                       " (place the segment's file data at or above its load offset)";
            return false;
        }
        // Only earlier moves can damage data still waiting to be moved. If one puts 0x100000 bytes
        // at 0x200000, a later segment whose data starts at 0x201000 is refused. Overlap of a
        // segment with its own source is not tested here.
        for (size_t j = 0; j < i; j++) {
            const kernel_segment &earlier = layout.loads[j];
            uint64_t earlier_destination = earlier.paddr - KERNEL_PHYS_START;
            // A segment already at its place is not moved and changes nothing.
            if (earlier_destination == earlier.offset)
                continue;
            if (ranges_overlap(earlier_destination, earlier.filesz, s.offset, s.filesz)) {
                *error = segment_name(s) + ": its file data is overwritten by the move of " + segment_name(earlier) +
                         " before it is moved";
                return false;
            }
        }
    }
    return true;
}

bool check_kernel_size(const kernel_layout &layout, uint64_t output_size, std::string *error)
{
    // Both roads reserve the output span and place it between KERNEL_PHYS_START and
    // KERNEL_MAP_SIZE in the virtual mapping.
    uint64_t span = image_output_span(output_size, layout.mem_size);
    // check_kernel bounds each segment's offset and size separately, so their sum can still exceed
    // the map. With a 1 GiB map and a start of 0x1000000, the limit here is 0x3f000000.
    if (span > KERNEL_MAP_SIZE - KERNEL_PHYS_START) {
        *error = "too large: needs " + hex(span) + " bytes from the output address, at most " +
                 hex(KERNEL_MAP_SIZE - KERNEL_PHYS_START) + " fit the kernel mapping area";
        return false;
    }
    return true;
}
