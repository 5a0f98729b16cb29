"""The relocation lists at the end of the probe kernel's unpacked data, against lists
computed from readelf's view of the kernel's relocation entries."""

import os

import pytest

from image_format import (RELOC_ENTRY_BIAS, kernel_mem_size, expected_relocation_lists, paths,
                          payload, relocation_lists, unzstd, zstd_frame)


@pytest.mark.parametrize('image,kernel', [('probe', 'probe_kernel'), ('probe_large', 'probe_kernel_large')])
def test_lists_match_the_kernels_relocation_entries(image, kernel):
    p = paths()
    kernel_path = os.path.join(p['probe_dir'], kernel + '.elf')
    with open(os.path.join(p['image_dir'], image + '.img'), 'rb') as f:
        frame_and_trailer = payload(f.read())
    unpacked = unzstd(frame_and_trailer[:zstd_frame(frame_and_trailer)[0]])
    add32, inverse32, add64, stop = relocation_lists(unpacked)
    expected_add32, expected_inverse32, expected_add64 = expected_relocation_lists(kernel_path)
    # The probe kernel has sites of every kind.
    assert expected_add32 and expected_inverse32 and expected_add64
    assert add32 == expected_add32
    assert inverse32 == expected_inverse32
    assert add64 == expected_add64
    # The lists start right after the ELF file.
    assert stop == os.path.getsize(kernel_path)
    reloc_end = kernel_mem_size(kernel_path) - 8
    for entry in add32 + inverse32 + add64:
        assert 0 <= entry + RELOC_ENTRY_BIAS <= reloc_end
