#pragma once
// The kernel unpacker: decompresses the image's payload into the output buffer in one
// call, places the kernel's loadable segments and applies its relocation lists. Both roads
// call it once.

// KERNEL_PHYS_START, RELOC_ENTRY_BIAS, KERNEL_SEGMENT_ALIGNMENT and the image's payload
// symbols (payload_data, payload_compressed_size, payload_output_size, kernel_reloc_end).
#include "image/image_layout.h"
#include "runtime/compiler.h"

#define ELF_MAGIC 0x464c457fu  // 0x7f 'E' 'L' 'F', read as a little-endian u32
#define ELF_PT_LOAD 1

#ifndef __ASSEMBLER__

// Published ELF64 layouts; the unpacker reads only the fields with offset checks.
struct elf64_file_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
CHECK_SIZE(elf64_file_header, 64);
CHECK_OFFSET(elf64_file_header, e_entry, 0x18);
CHECK_OFFSET(elf64_file_header, e_phoff, 0x20);
CHECK_OFFSET(elf64_file_header, e_phnum, 0x38);

struct elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};
CHECK_SIZE(elf64_program_header, 56);
CHECK_OFFSET(elf64_program_header, p_type, 0x00);
CHECK_OFFSET(elf64_program_header, p_offset, 0x08);
CHECK_OFFSET(elf64_program_header, p_paddr, 0x18);
CHECK_OFFSET(elf64_program_header, p_filesz, 0x20);
CHECK_OFFSET(elf64_program_header, p_align, 0x30);

// Takes a NUL-terminated message: fatal_error on the boot-loader road (never returns), a
// warning that returns on the UEFI road.
typedef void (*unpack_error_routine)(const char *message);

// What the unpacker is given to work on.
struct kernel_payload {
    const uint8_t *frame;      // the zstd frame's first byte
    uint32_t compressed_size;  // from the frame's start to the payload's end, size trailer included
    uint32_t output_size;      // the unpacked data: the ELF file, then the relocation lists
    uint32_t reloc_end;        // highest offset from the output a relocated field may have
};

// Unpacks the image's own payload at output (a buffer of at least max(payload_output_size,
// kernel_mem_size) bytes) for a kernel running at virtual_base. Returns the entry point's
// offset from output, or -1 after a decompression failure passed to error_routine (heap
// left as found). Halts through fatal_error on a bad kernel after decompression.
int64_t unpack_kernel_image(uint64_t output, uint64_t virtual_base, unpack_error_routine error_routine);

// The same over explicit inputs: the image passes its own, tests their own.
int64_t unpack_kernel_payload(const kernel_payload *payload, uint64_t output, uint64_t virtual_base,
                              unpack_error_routine error_routine);

// Passes the message for a zstd error result to error_routine; returns -1.
int64_t report_zstd_error(size_t result, unpack_error_routine error_routine);

#endif
