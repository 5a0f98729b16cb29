// The image's own inputs to the unpacker: symbols the image build step defines.

#include "unpack/unpacker.h"

int64_t unpack_kernel_image(uint64_t output, uint64_t virtual_base, unpack_error_routine error_routine)
{
    kernel_payload payload = {payload_data, payload_compressed_size, payload_output_size, kernel_reloc_end};
    return unpack_kernel_payload(&payload, output, virtual_base, error_routine);
}
