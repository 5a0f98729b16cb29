#pragma once
// Where the parts of the image file lie, the constants of the kernel it carries, and the
// symbols that the linker script (image/protected_mode.ld.S) and mkimage's payload object
// give the running code. In the file every virtual address equals its file offset; the
// protected-mode part is linked at REALMODE_PART_SIZE, its place in the file.

// The kernel: linked for this physical address (its offset 0 from the output buffer) and
// for the virtual address whose low 32 bits, read as signed, are -RELOC_ENTRY_BIAS.
#define KERNEL_PHYS_START 0x1000000
#define RELOC_ENTRY_BIAS 0x7f000000
#define KERNEL_MAP_SIZE 0x40000000         // the 1 GiB the kernel's virtual range must fit in
#define KERNEL_SEGMENT_ALIGNMENT 0x200000  // 2 MiB: segments, output, virtual base and span

// The real-mode part: (setup_sects + 1) sectors at the start of the file.
#define SETUP_SECTS 0x27
#define REALMODE_PART_SIZE ((SETUP_SECTS + 1) * 512)
#define VERSION_TEXT_OFFSET 0x4500   // kernel_version + 0x200
#define VERSION_TEXT_CAPACITY 0x100  // bytes reserved for it, NUL included
#define SETUP_END_MARKER 0x5a5aaa55
// In memory: the real-mode setup's zeroed area ends here (beyond the file's part), its
// heap starts here.
#define SETUP_END 0x5a00

// The protected-mode part, offsets from _head.
#define HEAD_ENTRY64_OFFSET 0x200  // head_entry64 - head_entry32
#define HANDOVER64_DISTANCE 0x200  // handover64_entry - handover32_entry
#define PAYLOAD_ALIGNMENT 64       // code and data start this aligned after the payload
#define IMAGE_STACK_SIZE 0x4000
#define PAYLOAD_TRAILER_SIZE 4  // the u32 unpacked size after the zstd frame
#define PAGE_TABLE_AREA_PAGES 33
#define PAGE_TABLE_AREA_SIZE (PAGE_TABLE_AREA_PAGES * 0x1000)

#ifndef __ASSEMBLER__
#include "arch/compiler.h"

// Every name below is defined in this image, never in a shared object, so the code may
// address it directly.
#pragma GCC visibility push(hidden)
extern "C" {

// From the linker script; only their addresses mean something.
extern uint8_t _head[];            // head_entry32
extern uint8_t _text[];            // code after the payload's padding
extern uint8_t _data[];            // initialised data
extern uint8_t _edata[];           // end of the file
extern uint8_t image_stack[];      // first zero-initialised byte
extern uint8_t image_stack_end[];  // top of the head's stack
extern uint8_t _ebss[];            // end of the cleared data
extern uint8_t page_table_area[];  // PAGE_TABLE_AREA_SIZE bytes, never cleared by the head
extern uint8_t _end[];             // end of the image's memory
// The file's CRC-32 trailer, the last four bytes of the initialised data.
extern const uint32_t image_checksum;
// IMAGE_MEM_SIZE, _end - _head, as a value in the read-only data.
extern const uint32_t image_mem_size;

// From mkimage's payload object.
extern const uint8_t payload_data[];            // the zstd frame
extern const uint32_t payload_compressed_size;  // frame + 4-byte size trailer
extern const uint32_t payload_output_size;      // unpacked bytes
extern const uint32_t kernel_mem_size;          // KERNEL_MEM_SIZE
extern const uint32_t kernel_reloc_end;         // KERNEL_RELOC_END
extern const uint32_t kernel_code_span;         // KERNEL_CODE_SPAN: the text from the kernel's start
// The bytes the zstd frame must end above the end of the unpacked data when the kernel is
// unpacked in place (the library's bound for this frame).
extern const uint32_t payload_in_place_margin;
// NUL-terminated build identification; hash strlen + 1 bytes of it.
extern const char build_id_text[];
}
#pragma GCC visibility pop

// The bytes reserved at the output for the kernel: the larger of the unpacked data and the
// kernel's run-time size, rounded up to 2 MiB. The main path places by it; mkimage refuses
// a kernel whose span does not fit the mapping.
constexpr uint64_t image_output_span(uint64_t output_size, uint64_t mem_size)
{
    return align_up(output_size > mem_size ? output_size : mem_size, KERNEL_SEGMENT_ALIGNMENT);
}

#endif
