/*
 * Builds the compressed payload as one zstd frame and measures zstd frames without decompressing
 * them. Compression streams the input into one preallocated buffer and accepts the result once its
 * leading bytes equal PAYLOAD_FRAME_START; the unpacked size is then appended to that frame. The
 * walker hops from block header to block header and fills a zstd_frame_info, from which the
 * in-place margin is computed, so the margin has meaning only after a successful walk.
 */
#include "image/mkimage/payload.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>

namespace {

uint32_t read_le(const uint8_t *p, unsigned bytes)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; i++)
        value |= uint32_t(p[i]) << (8 * i);
    return value;
}

constexpr uint32_t zstd_magic = 0xfd2fb528;
constexpr size_t zstd_block_size_limit = 128 * 1024;

}  // namespace

// From the end of header parsing on, `at` never exceeds `size`, so each `size - at` is a valid
// unsigned remainder. A false return can leave *info partly filled. Bytes after the frame are
// accepted; frame_length tells where it ends.
bool zstd_frame_walk(const uint8_t *data, size_t size, zstd_frame_info *info, std::string *error)
{
    *info = zstd_frame_info{};
    if (size < 5 || read_le(data, 4) != zstd_magic) {
        *error = "not a zstd frame";
        return false;
    }
    uint8_t descriptor = data[4];
    if (descriptor & 0x08) {
        *error = "zstd frame header has its reserved bit set";
        return false;
    }
    bool single_segment = descriptor & 0x20;
    static const unsigned dictionary_id_bytes[4] = {0, 1, 2, 4};
    unsigned content_size_flag = descriptor >> 6;
    // Flags 1, 2 and 3 give 2, 4 and 8 bytes; flag 0 means one byte in a single-segment frame and
    // no field otherwise.
    unsigned content_size_bytes = content_size_flag == 0 ? (single_segment ? 1 : 0) : (1u << content_size_flag);
    size_t at = 5;
    if (!single_segment) {
        if (at >= size) {
            *error = "zstd frame header truncated";
            return false;
        }
        uint8_t window = data[at++];
        // The high five bits are an exponent above 10, the low three add eighths: 0x88 gives
        // 2^(10+17) = 2^27, 0x89 gives 2^27 + 2^24.
        uint64_t base = uint64_t(1) << (10 + (window >> 3));
        info->window_size = base + (base / 8) * (window & 7);
    }
    at += dictionary_id_bytes[descriptor & 3];
    size_t content_size_at = at;
    at += content_size_bytes;
    if (at > size) {
        *error = "zstd frame header truncated";
        return false;
    }
    // A single-segment frame has no window descriptor, so its content size serves as the window.
    // Two-byte sizes are stored less 256: bytes 00 01 mean 256 + 256 = 512.
    if (single_segment) {
        uint64_t content = 0;
        for (unsigned i = 0; i < content_size_bytes; i++)
            content |= uint64_t(data[content_size_at + i]) << (8 * i);
        if (content_size_bytes == 2)
            content += 256;
        info->window_size = content;
    }
    info->header_size = at;
    info->has_checksum = descriptor & 0x04;
    info->has_content_size = content_size_bytes != 0;
    info->has_dictionary_id = (descriptor & 3) != 0;
    info->block_size_max =
        info->window_size < zstd_block_size_limit ? size_t(info->window_size) : zstd_block_size_limit;
    for (;;) {
        if (size - at < 3) {
            *error = "zstd block header truncated";
            return false;
        }
        // Bytes 25 03 00 read as 0x325: last block, type 2, size 805 >> 3 = 100.
        uint32_t block = read_le(data + at, 3);
        at += 3;
        bool last = block & 1;
        unsigned type = (block >> 1) & 3;
        size_t block_size = block >> 3;
        if (type == 3) {
            *error = "zstd block of the reserved type";
            return false;
        }
        if (block_size > info->block_size_max) {
            *error = "zstd block larger than the frame's largest block";
            return false;
        }
        size_t stored = type == 1 ? 1 : block_size;  // an RLE block stores one byte
        if (size - at < stored) {
            *error = "zstd block truncated";
            return false;
        }
        at += stored;
        info->block_count++;
        if (last)
            break;
    }
    if (info->has_checksum) {
        if (size - at < 4) {
            *error = "zstd content checksum truncated";
            return false;
        }
        at += 4;
    }
    info->frame_length = at;
    return true;
}

// A 6-byte header, a checksum and 100 blocks of at most 128 KiB give 6 + 4 + 300 + 131072 =
// 131382.
uint64_t zstd_in_place_margin(const zstd_frame_info &info)
{
    return info.header_size + (info.has_checksum ? 4 : 0) + 3 * uint64_t(info.block_count) + info.block_size_max;
}

bool zstd_compress_payload(const std::vector<uint8_t> &input, int level, std::vector<uint8_t> *frame,
                           std::string *error)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    if (!context) {
        *error = "zstd: no memory for a compression context";
        return false;
    }
    size_t result = 0;
    const struct {
        ZSTD_cParameter parameter;
        int value;
    } settings[] = {
        {ZSTD_c_compressionLevel, level}, {ZSTD_c_windowLog, PAYLOAD_WINDOW_LOG},
        {ZSTD_c_checksumFlag, 1},         {ZSTD_c_contentSizeFlag, 0},
        {ZSTD_c_dictIDFlag, 0},
    };
    // A rejected setting leaves its error in `result`, which skips both compression loops and is
    // reported after the context is freed.
    for (const auto &setting : settings) {
        result = ZSTD_CCtx_setParameter(context, setting.parameter, setting.value);
        if (ZSTD_isError(result))
            break;
    }
    frame->assign(ZSTD_compressBound(input.size()) + 64, 0);
    ZSTD_outBuffer out = {frame->data(), frame->size(), 0};
    // Fed without a known size, so the library keeps the 2^27 window instead of shrinking
    // it to the input; all input in one call keeps the output deterministic.
    ZSTD_inBuffer in = {input.data(), input.size(), 0};
    while (!ZSTD_isError(result) && in.pos < in.size)
        result = ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    ZSTD_inBuffer none = {nullptr, 0, 0};
    if (!ZSTD_isError(result)) {
        // Runs at least once, so that empty input still yields a complete frame. Zero means
        // everything was flushed; a nonzero, non-error result here means the buffer filled first.
        do
            result = ZSTD_compressStream2(context, &out, &none, ZSTD_e_end);
        while (!ZSTD_isError(result) && result != 0 && out.pos < out.size);
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(result) || result != 0) {
        *error = std::string("zstd: ") + (ZSTD_isError(result) ? ZSTD_getErrorName(result) : "output buffer too small");
        return false;
    }
    frame->resize(out.pos);
    static const uint8_t expected[] = PAYLOAD_FRAME_START;
    if (frame->size() < sizeof expected || std::memcmp(frame->data(), expected, sizeof expected) != 0) {
        *error = "zstd: the library wrote an unexpected frame header";
        return false;
    }
    return true;
}

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
std::vector<uint8_t> payload_with_trailer(const std::vector<uint8_t> &frame, uint32_t output_size)
{
    std::vector<uint8_t> payload = frame;
    for (int b = 0; b < 4; b++)
        payload.push_back(uint8_t(output_size >> (8 * b)));
    return payload;
}
