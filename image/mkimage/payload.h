#pragma once
// The payload: one zstd frame of the unpacked data (kernel ELF file, then relocation
// lists) followed by the unpacked size as a little-endian u32, and the in-place margin
// the decompressor needs for that frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define PAYLOAD_WINDOW_LOG 27
// Level 15: within a few percent of 19 on kernel code, several times faster on tens of MiB.
#define PAYLOAD_COMPRESSION_LEVEL 15
// Magic, frame header descriptor (content checksum only), window descriptor (2^27).
#define PAYLOAD_FRAME_START                \
    {                                      \
        0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88 \
    }

struct zstd_frame_info {
    size_t header_size;   // magic, descriptors, dictionary id, content size
    size_t frame_length;  // header, blocks and checksum
    size_t block_count;
    uint64_t window_size;
    size_t block_size_max;  // min(window, 128 KiB)
    bool has_checksum;
    bool has_content_size;
    bool has_dictionary_id;
};

// Walks the frame at the start of [data, data + size) header and block by block. False
// with a reason when it is not one well-formed zstd frame header and block sequence.
bool zstd_frame_walk(const uint8_t *data, size_t size, zstd_frame_info *info, std::string *error);

// The documented bound of the zstd library for in-place one-shot decompression: the
// frame must end at least this many bytes above the end of its decompressed output.
// Frame header + checksum + 3 bytes per block + one largest block.
uint64_t zstd_in_place_margin(const zstd_frame_info &info);

// One frame, content checksum on, no content size, no dictionary id, window 2^27,
// compression level `level`. Deterministic for the same input.
bool zstd_compress_payload(const std::vector<uint8_t> &input, int level, std::vector<uint8_t> *frame,
                           std::string *error);

// Frame followed by the u32 unpacked size.
std::vector<uint8_t> payload_with_trailer(const std::vector<uint8_t> &frame, uint32_t output_size);
