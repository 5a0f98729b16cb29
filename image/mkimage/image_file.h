#pragma once
// The image file: the real-mode part followed by the flat protected-mode part, with every
// header value filled in, the version text, and the CRC-32 trailer written last.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The numbers in-place unpacking depends on, all offsets from _head except where noted.
struct init_size_inputs {
    uint64_t image_mem_size;  // _end - _head
    uint64_t code_offset;     // _text: first byte after the payload's padding
    uint64_t payload_offset;
    uint64_t frame_length;  // the zstd frame without the size trailer
    uint64_t output_size;   // payload_output_size
    uint64_t kernel_mem_size;
    uint64_t margin;  // zstd's in-place margin for this frame
};

// The smallest init_size, a multiple of 4 KiB, for which, with D = init_size -
// image_mem_size (the distance the head moves the image above the output address):
//   D + code_offset > max(output_size, kernel_mem_size)      code and data stay clear;
//   D + payload_offset + frame_length >= output_size + margin  the frame ends far enough
//                                                               above the unpacked data;
//   init_size >= kernel_mem_size rounded up to 2 MiB, and >= image_mem_size.
uint64_t choose_init_size(const init_size_inputs &in);

// Every value the headers carry that follows from the kernel and the link.
struct header_values {
    uint32_t file_size;       // the whole file
    uint32_t data_offset;     // .data: file offset = virtual address
    uint32_t size_of_image;   // _end
    uint32_t pe_entry;        // pe_image_entry
    uint32_t compat_entry;    // pe32_compat_entry
    uint32_t payload_offset;  // from _head
    uint32_t payload_length;
    uint32_t init_size;
    uint32_t handover_offset;     // handover32_entry - _head
    uint32_t kernel_info_offset;  // kernel_info - _head
};

// Writes the MZ header, PE header and section table, the 0xff fill, the setup header and
// the .compat record into file (at least the real-mode part long). Values not named in
// header_values are the format's fixed ones.
void fill_image_headers(std::vector<uint8_t> *file, const header_values &values);

// The text at VERSION_TEXT_OFFSET (at most VERSION_TEXT_CAPACITY - 1 bytes, checked by
// the caller), NUL-padded to the capacity.
void write_version_text(std::vector<uint8_t> *file, const std::string &text);

// IEEE 802.3 CRC-32 as zlib computes it.
uint32_t crc32_ieee(const uint8_t *data, size_t size);

// Writes the bitwise NOT of the CRC-32 of all bytes before the last four into the last
// four, so that the CRC-32 of the whole file is 0xffffffff.
void write_image_checksum(std::vector<uint8_t> *file);
