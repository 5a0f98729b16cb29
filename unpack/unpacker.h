#pragma once
// The kernel unpacker: decompresses the image's payload into the output buffer in one
// call, places the kernel's loadable segments and applies its relocation lists. Both roads
// call it once.

#include "image/elf_layout.h"
// KERNEL_PHYS_START, RELOC_ENTRY_BIAS, KERNEL_SEGMENT_ALIGNMENT and the image's payload
// symbols (payload_data, payload_compressed_size, payload_output_size, kernel_reloc_end).
#include "image/image_layout.h"

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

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

// The steps after decompression, for unpack_kernel_payload and the benchmark that times
// them. Moves the loadable segments of the ELF file at output to their places; returns the
// entry point's offset from output. Halts on a bad file or segment.
int64_t place_kernel_segments(uint8_t *output);
// Adds delta (virtual base minus link-time base) to every field the three lists at the end
// of the unpacked data name. Halts on a field outside the kernel.
void apply_relocation_lists(const kernel_payload *payload, uint64_t output, uint64_t delta);

// Passes the message for a zstd error result to error_routine; returns -1.
int64_t report_zstd_error(size_t result, unpack_error_routine error_routine);

#endif
