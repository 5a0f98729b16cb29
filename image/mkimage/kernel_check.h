#pragma once
// What mkimage demands of a kernel before it packs it, and the layout facts it derives:
// the unpacker trusts the ELF it finds after decompression, so every fault that would
// only show at boot is refused here.

#include <cstdint>
#include <string>
#include <vector>

#include "image/mkimage/elf_file.h"

struct kernel_segment {
    unsigned index;   // in the program header table
    uint64_t offset;  // p_offset
    uint64_t vaddr;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
};

struct kernel_layout {
    uint64_t entry_offset;  // e_entry - KERNEL_PHYS_START
    uint64_t mem_size;      // KERNEL_MEM_SIZE: max(p_paddr + p_memsz) - KERNEL_PHYS_START
    // KERNEL_RELOC_END: the last offset at which a 64-bit field still ends inside the
    // kernel's run-time memory (mem_size - 8). The unpacker patches up to 8 bytes at any
    // offset it accepts, so nothing it accepts writes outside the kernel.
    uint64_t reloc_end;
    // KERNEL_CODE_SPAN: from KERNEL_PHYS_START to the end of the last executable segment,
    // rounded up to 4 KiB: the kernel text the UEFI road protects.
    uint64_t code_span;
    std::vector<kernel_segment> loads;  // the PT_LOAD headers, in table order
};

// A 64-bit little-endian x86-64 executable whose loadable segments are 2 MiB aligned,
// linked at or above KERNEL_PHYS_START, with virtual addresses that the relocation-list
// entries can express, not overlapping each other in memory, and an entry point inside
// a segment's file data. Returns false with a one-line reason.
bool check_kernel(const elf_file &kernel, kernel_layout *layout, std::string *error);

// The unpacker moves each segment's file data, in table order, from p_offset to
// p_paddr - KERNEL_PHYS_START inside the buffer that holds the unpacked data (the ELF
// file of file_size bytes, then lists_size bytes of relocation lists read after all
// moves). The ELF header and program headers are copied out before the first move, so
// they may be overwritten. Refuses a layout where a move overwrites the source of a
// later move or the relocation lists.
bool check_segment_moves(const kernel_layout &layout, uint64_t file_size, uint64_t lists_size, std::string *error);

// The unpacked data and the kernel's memory must fit the output span that both roads
// reserve and place below KERNEL_MAP_SIZE.
bool check_kernel_size(const kernel_layout &layout, uint64_t output_size, std::string *error);
