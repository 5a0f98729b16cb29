"""The image files the build makes from the probe kernels, checked field by field against
the format: fixed values, the relations between computed ones, the PE view against the
flat view, the payload and the checksum."""

import os
import struct
import zlib

import pefile
import pytest

from image_format import (REALMODE_SIZE, align_up, c_string, in_place_margin, kernel_code_span, kernel_mem_size,
                          parse_pe, paths, payload, setup_header, symbols, u16, u32, unzstd,
                          zstd_frame)

IMAGES = [('probe', 'probe_kernel'), ('probe_large', 'probe_kernel_large')]


@pytest.fixture(scope='module', params=IMAGES, ids=[i for i, _ in IMAGES])
def image(request):
    name, kernel = request.param
    p = paths()
    path = os.path.join(p['image_dir'], name + '.img')
    with open(path, 'rb') as f:
        data = f.read()
    return {'data': data, 'path': path, 'elf': os.path.join(p['image_dir'], name + '.elf'),
            'kernel': os.path.join(p['probe_dir'], kernel + '.elf')}


def test_mz_header(image):
    data = image['data']
    assert data[0:2] == b'MZ'
    assert u32(data, 0x38) == 0x818223cd
    assert u32(data, 0x3c) == 0x40
    # No DOS program: every other byte of the MZ header is 0.
    assert data[2:0x38] == bytes(0x36)


def test_coff_and_optional_header_fixed_values(image):
    pe = parse_pe(image['data'])
    assert image['data'][0x40:0x44] == b'PE\0\0'
    assert pe['coff'] == {'Machine': 0x8664, 'NumberOfSections': 4, 'TimeDateStamp': 0,
                          'PointerToSymbolTable': 0, 'NumberOfSymbols': 1,
                          'SizeOfOptionalHeader': 0xa0, 'Characteristics': 0x206}
    o = pe['optional']
    fixed = {'Magic': 0x20b, 'MajorLinkerVersion': 2, 'MinorLinkerVersion': 0x14,
             'SizeOfUninitializedData': 0, 'BaseOfCode': 0x5000, 'ImageBase': 0,
             'SectionAlignment': 0x1000, 'FileAlignment': 0x200,
             'MajorOperatingSystemVersion': 0, 'MinorOperatingSystemVersion': 0,
             'MajorImageVersion': 3, 'MinorImageVersion': 0, 'MajorSubsystemVersion': 0,
             'MinorSubsystemVersion': 0, 'Win32VersionValue': 0, 'SizeOfHeaders': 0x1000,
             'CheckSum': 0, 'Subsystem': 10, 'DllCharacteristics': 0x100,
             'SizeOfStackReserve': 0, 'SizeOfStackCommit': 0, 'SizeOfHeapReserve': 0,
             'SizeOfHeapCommit': 0, 'LoaderFlags': 0, 'NumberOfRvaAndSizes': 6}
    assert {k: o[k] for k in fixed} == fixed
    assert o['DataDirectory'] == [(0, 0)] * 6
    assert pe['end'] == 0x198
    assert image['data'][0x198:0x1f1] == b'\xff' * (0x1f1 - 0x198)


def test_section_table(image):
    data = image['data']
    pe = parse_pe(data)
    s = {section['Name']: section for section in pe['sections']}
    assert [section['Name'] for section in pe['sections']] == ['.setup', '.compat', '.text', '.data']
    for section in pe['sections']:
        # Virtual address = file offset, so a PE load and a flat copy agree.
        assert section['VirtualAddress'] == section['PointerToRawData']
        assert section['SizeOfRawData'] % 0x200 == 0
        assert section['VirtualAddress'] % 0x1000 == 0
        assert (section['PointerToRelocations'], section['PointerToLinenumbers'],
                section['NumberOfRelocations'], section['NumberOfLinenumbers']) == (0, 0, 0, 0)
    assert (s['.setup']['VirtualAddress'], s['.setup']['VirtualSize'], s['.setup']['SizeOfRawData']) == (0x1000, 0x3000, 0x3000)
    assert (s['.compat']['VirtualAddress'], s['.compat']['VirtualSize'], s['.compat']['SizeOfRawData']) == (0x4000, 0x1000, 0x1000)
    assert s['.setup']['Characteristics'] == s['.compat']['Characteristics'] == 0x42000040
    assert s['.text']['Characteristics'] == 0x60000020
    assert s['.data']['Characteristics'] == 0xc0000040
    text, dat = s['.text'], s['.data']
    assert text['VirtualAddress'] == 0x5000
    assert text['VirtualSize'] == text['SizeOfRawData'] == dat['VirtualAddress'] - 0x5000
    # .data ends the file; in memory it runs on to the end of the image.
    assert dat['PointerToRawData'] + dat['SizeOfRawData'] == len(data)
    o = pe['optional']
    assert o['SizeOfImage'] == dat['VirtualAddress'] + dat['VirtualSize']
    assert o['SizeOfImage'] % 0x1000 == 0
    assert o['SizeOfCode'] == text['VirtualSize']
    assert o['SizeOfInitializedData'] == dat['VirtualSize']
    assert text['VirtualAddress'] <= o['AddressOfEntryPoint'] < dat['VirtualAddress']
    assert o['AddressOfEntryPoint'] == symbols(image['elf'])['pe_image_entry']


SETUP_FIXED = {
    'setup_sects': 0x27, 'root_flags': 1, 'ram_size': 0, 'vid_mode': 0xffff, 'root_dev': 0,
    'boot_flag': 0xaa55, 'jump': b'\xeb\x6a', 'header': b'HdrS', 'version': 0x020f,
    'realmode_swtch': 0, 'start_sys_seg': 0x1000, 'kernel_version': 0x4300,
    'type_of_loader': 0, 'loadflags': 0x01, 'setup_move_size': 0x8000,
    'code32_start': 0x100000, 'ramdisk_image': 0, 'ramdisk_size': 0, 'bootsect_kludge': 0,
    'heap_end_ptr': 0x5c00, 'ext_loader_ver': 0, 'ext_loader_type': 0, 'cmd_line_ptr': 0,
    'initrd_addr_max': 0x7fffffff, 'kernel_alignment': 0x200000, 'relocatable_kernel': 1,
    'min_alignment': 0x15, 'xloadflags': 0x7f, 'cmdline_size': 0x7ff, 'hardware_subarch': 0,
    'hardware_subarch_data': 0, 'setup_data': 0, 'pref_address': 0x1000000,
}


def test_setup_header_fixed_values(image):
    h = setup_header(image['data'])
    assert {k: h[k] for k in SETUP_FIXED} == SETUP_FIXED
    # The jump lands on the real-mode entry right after the header.
    assert 0x202 + image['data'][0x201] == 0x26c


def test_setup_header_computed_values(image):
    data = image['data']
    h = setup_header(data)
    pe = parse_pe(data)
    text = pe['sections'][2]
    text_end = text['VirtualAddress'] + text['VirtualSize']
    assert (h['setup_sects'] + 1) * 512 == REALMODE_SIZE
    assert h['syssize'] * 16 == len(data) - REALMODE_SIZE
    assert REALMODE_SIZE + h['payload_offset'] + h['payload_length'] <= text_end
    # Both handover entries and kernel_info lie in the protected-mode part's code and data.
    for offset in (h['handover_offset'], h['handover_offset'] + 0x200, h['kernel_info_offset']):
        assert REALMODE_SIZE + offset < text_end
    info = REALMODE_SIZE + h['kernel_info_offset']
    assert data[info:info + 4] == b'QKIB'
    assert struct.unpack_from('<III', data, info + 4) == (16, 16, 0x80000009)
    sym = symbols(image['elf'])
    assert h['handover_offset'] == sym['handover32_entry'] - sym['_head']
    assert h['kernel_info_offset'] == sym['kernel_info'] - sym['_head']


def test_compat_record(image):
    data = image['data']
    assert data[0x4000:0x4004] == b'\x01\x08\x4c\x01'
    entry = u32(data, 0x4004)
    assert entry == symbols(image['elf'])['pe32_compat_entry']
    assert 0x5000 <= entry < parse_pe(data)['sections'][3]['VirtualAddress']
    assert data[0x4008] == 0  # ends the record list


def test_version_texts(image):
    data = image['data']
    text = c_string(data, setup_header(data)['kernel_version'] + 0x200)
    assert text and all(0x20 <= c < 0x7f for c in text)
    # The same text in the read-only data, for the boot entropy.
    assert c_string(data, symbols(image['elf'])['build_id_text']) == text


def test_setup_end_marker():
    realmode = symbols(os.path.join(paths()['image_dir'], 'realmode.elf'))
    with open(os.path.join(paths()['image_dir'], 'probe.img'), 'rb') as f:
        data = f.read()
    marker = realmode['setup_end_marker']
    assert u32(data, marker) == 0x5a5aaa55
    assert marker + 4 == realmode['_setup_edata'] <= REALMODE_SIZE


def test_payload_frame_and_trailer(image):
    data = image['data']
    p = payload(data)
    assert p[:6] == bytes([0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88])
    frame_length = zstd_frame(p)[0]
    # The trailer is not part of the frame: the frame ends four bytes before the payload.
    assert frame_length == len(p) - 4
    unpacked = unzstd(p[:frame_length])
    assert u32(p, frame_length) == len(unpacked)
    with open(image['kernel'], 'rb') as f:
        kernel = f.read()
    assert unpacked[:len(kernel)] == kernel
    sym = symbols(image['elf'])
    assert u32(data, sym['payload_compressed_size']) == setup_header(data)['payload_length']
    assert u32(data, sym['payload_output_size']) == len(unpacked)
    assert u32(data, sym['kernel_mem_size']) == kernel_mem_size(image['kernel'])
    assert u32(data, sym['kernel_reloc_end']) == kernel_mem_size(image['kernel']) - 8
    assert u32(data, sym['payload_in_place_margin']) == in_place_margin(p[:frame_length])
    assert u32(data, sym['kernel_code_span']) == kernel_code_span(image['kernel'])
    assert sym['payload_data'] - sym['_head'] == setup_header(data)['payload_offset']


def in_place_relations(init_size, image_mem_size, code, payload_offset, frame_length, output_size,
                       mem_size, margin):
    d = init_size - image_mem_size
    return (d >= 0 and d + code > max(output_size, mem_size)
            and d + payload_offset + frame_length >= output_size + margin
            and init_size >= align_up(mem_size, 0x200000))


def test_init_size_is_the_smallest_that_unpacks_in_place(image):
    data = image['data']
    h = setup_header(data)
    p = payload(data)
    frame_length = zstd_frame(p)[0]
    image_mem_size = parse_pe(data)['optional']['SizeOfImage'] - REALMODE_SIZE
    # Code and data start at the first 64-byte boundary after the payload.
    code = align_up(h['payload_offset'] + h['payload_length'], 64)
    sym = symbols(image['elf'])
    assert sym['_text'] - sym['_head'] == code
    assert u32(data, sym['image_mem_size']) == image_mem_size
    facts = (image_mem_size, code, h['payload_offset'], frame_length, u32(p, frame_length),
             kernel_mem_size(image['kernel']), in_place_margin(p[:frame_length]))
    init_size = h['init_size']
    assert init_size % 0x1000 == 0 and init_size >= image_mem_size
    assert in_place_relations(init_size, *facts)
    assert not in_place_relations(init_size - 0x1000, *facts)


def test_pe_load_and_flat_copy_give_the_same_bytes(image):
    data = image['data']
    pe = pefile.PE(data=data)
    assert pe.get_warnings() == []
    mapped = pe.get_memory_mapped_image()
    assert mapped[:len(data)] == data
    # Past the file only the zero-filled memory of .data remains.
    assert set(mapped[len(data):]) <= {0}
    assert len(mapped) <= pe.OPTIONAL_HEADER.SizeOfImage


def test_whole_file_crc_is_all_ones(image):
    data = image['data']
    assert zlib.crc32(data) == 0xffffffff
    changed = data[:-4] + bytes(b ^ 0xff for b in data[-4:])
    assert zlib.crc32(changed) != 0xffffffff
