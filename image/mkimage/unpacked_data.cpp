/*
 * Runs the kernel checks in the order their inputs become available, stops at the first that
 * fails, and joins the ELF bytes and the encoded lists into one buffer.
 */
#include "image/mkimage/unpacked_data.h"

bool prepare_unpacked_data(const std::vector<uint8_t> &kernel_bytes, unpacked_kernel *unpacked, std::string *error)
{
    elf_file kernel;
    if (!elf_parse(kernel_bytes.data(), kernel_bytes.size(), &kernel, error) ||
        !check_kernel(kernel, &unpacked->layout, error) ||
        !derive_relocation_lists(kernel, unpacked->layout, &unpacked->lists, error))
        return false;
    std::vector<uint8_t> lists = encode_relocation_lists(unpacked->lists);
    // The lists are encoded first because this check needs their length in bytes.
    if (!check_segment_moves(unpacked->layout, kernel_bytes.size(), lists.size(), error))
        return false;
    unpacked->data = kernel_bytes;
    unpacked->data.insert(unpacked->data.end(), lists.begin(), lists.end());
    return check_kernel_size(unpacked->layout, unpacked->data.size(), error);
}
