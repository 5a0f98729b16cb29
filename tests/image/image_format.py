"""Reads a boot image file the way firmware, PE tools and boot loaders do, independently
of mkimage: the PE/COFF and setup-header layouts, the payload frame, and the kernel
facts that follow from an ELF file (through readelf)."""

import os
import re
import struct
import subprocess

REALMODE_SIZE = 0x5000
KERNEL_PHYS_START = 0x1000000
RELOC_ENTRY_BIAS = 0x7f000000


def u8(data, offset):
    return data[offset]


def u16(data, offset):
    return struct.unpack_from('<H', data, offset)[0]


def u32(data, offset):
    return struct.unpack_from('<I', data, offset)[0]


def u64(data, offset):
    return struct.unpack_from('<Q', data, offset)[0]


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def parse_pe(data):
    """The COFF header, optional header and section table at e_lfanew."""
    pe = u32(data, 0x3c)
    coff = dict(zip(
        ('Machine', 'NumberOfSections', 'TimeDateStamp', 'PointerToSymbolTable',
         'NumberOfSymbols', 'SizeOfOptionalHeader', 'Characteristics'),
        struct.unpack_from('<HHIIIHH', data, pe + 4)))
    names = ('Magic', 'MajorLinkerVersion', 'MinorLinkerVersion', 'SizeOfCode',
             'SizeOfInitializedData', 'SizeOfUninitializedData', 'AddressOfEntryPoint',
             'BaseOfCode', 'ImageBase', 'SectionAlignment', 'FileAlignment',
             'MajorOperatingSystemVersion', 'MinorOperatingSystemVersion',
             'MajorImageVersion', 'MinorImageVersion', 'MajorSubsystemVersion',
             'MinorSubsystemVersion', 'Win32VersionValue', 'SizeOfImage', 'SizeOfHeaders',
             'CheckSum', 'Subsystem', 'DllCharacteristics', 'SizeOfStackReserve',
             'SizeOfStackCommit', 'SizeOfHeapReserve', 'SizeOfHeapCommit', 'LoaderFlags',
             'NumberOfRvaAndSizes')
    optional_at = pe + 24
    optional = dict(zip(names, struct.unpack_from('<HBBIIIIIQIIHHHHHHIIIIHHQQQQII', data, optional_at)))
    directories_at = optional_at + 0x70
    optional['DataDirectory'] = [struct.unpack_from('<II', data, directories_at + 8 * i)
                                 for i in range(optional['NumberOfRvaAndSizes'])]
    sections = []
    table = optional_at + coff['SizeOfOptionalHeader']
    for i in range(coff['NumberOfSections']):
        fields = struct.unpack_from('<8sIIIIIIHHI', data, table + 40 * i)
        sections.append(dict(zip(
            ('Name', 'VirtualSize', 'VirtualAddress', 'SizeOfRawData', 'PointerToRawData',
             'PointerToRelocations', 'PointerToLinenumbers', 'NumberOfRelocations',
             'NumberOfLinenumbers', 'Characteristics'), fields)))
        sections[-1]['Name'] = sections[-1]['Name'].rstrip(b'\0').decode()
    return {'offset': pe, 'coff': coff, 'optional': optional, 'sections': sections,
            'end': table + 40 * coff['NumberOfSections']}


def setup_header(data):
    names = ('setup_sects', 'root_flags', 'syssize', 'ram_size', 'vid_mode', 'root_dev',
             'boot_flag', 'jump', 'header', 'version', 'realmode_swtch', 'start_sys_seg',
             'kernel_version', 'type_of_loader', 'loadflags', 'setup_move_size',
             'code32_start', 'ramdisk_image', 'ramdisk_size', 'bootsect_kludge',
             'heap_end_ptr', 'ext_loader_ver', 'ext_loader_type', 'cmd_line_ptr',
             'initrd_addr_max', 'kernel_alignment', 'relocatable_kernel', 'min_alignment',
             'xloadflags', 'cmdline_size', 'hardware_subarch', 'hardware_subarch_data',
             'payload_offset', 'payload_length', 'setup_data', 'pref_address', 'init_size',
             'handover_offset', 'kernel_info_offset')
    values = struct.unpack_from('<BHIHHHH2s4sHIHHBBHIIIIHBBIIIBBHIIQIIQQIII', data, 0x1f1)
    assert struct.calcsize('<BHIHHHH2s4sHIHHBBHIIIIHBBIIIBBHIIQIIQQIII') == 0x7b
    return dict(zip(names, values))


def zstd_frame(data):
    """Walks one zstd frame header and block by block; returns (frame length, header
    size, block count, largest block size)."""
    assert u32(data, 0) == 0xfd2fb528
    descriptor = data[4]
    single = descriptor & 0x20
    at = 5
    if not single:
        window_descriptor = data[at]
        at += 1
        base = 1 << (10 + (window_descriptor >> 3))
        window = base + base // 8 * (window_descriptor & 7)
    at += (0, 1, 2, 4)[descriptor & 3]
    content_size_bytes = (1 if single else 0, 2, 4, 8)[descriptor >> 6]
    if single:
        window = int.from_bytes(data[at:at + content_size_bytes], 'little')
    at += content_size_bytes
    header = at
    blocks = 0
    while True:
        block = int.from_bytes(data[at:at + 3], 'little')
        at += 3
        kind = (block >> 1) & 3
        assert kind != 3
        at += 1 if kind == 1 else block >> 3
        blocks += 1
        if block & 1:
            break
    if descriptor & 4:
        at += 4
    return at, header, blocks, min(window, 128 * 1024)


def in_place_margin(frame):
    """The zstd library's documented bound for in-place one-shot decompression: frame
    header, checksum, 3 bytes per block and one largest block."""
    _, header, blocks, block_max = zstd_frame(frame)
    return header + 4 + 3 * blocks + block_max


def unzstd(frame):
    result = subprocess.run(['zstd', '-dcq'], input=frame, capture_output=True, check=True)
    return result.stdout


def payload(data):
    h = setup_header(data)
    start = REALMODE_SIZE + h['payload_offset']
    return data[start:start + h['payload_length']]


def load_segments(kernel_path):
    """PT_LOAD headers of an ELF file: (offset, vaddr, paddr, filesz, memsz, align)."""
    out = subprocess.run(['readelf', '-lW', kernel_path], capture_output=True, text=True, check=True).stdout
    segments = []
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == 'LOAD':
            segments.append(tuple(int(f, 16) for f in fields[1:6]) + (int(fields[-1], 16),))
    return segments


def kernel_mem_size(kernel_path):
    return max(p + m for _, _, p, _, m, _ in load_segments(kernel_path)) - KERNEL_PHYS_START


def kernel_code_span(kernel_path):
    """From KERNEL_PHYS_START to the end of the last executable PT_LOAD, rounded up to 4 KiB."""
    out = subprocess.run(['readelf', '-lW', kernel_path], capture_output=True, text=True, check=True).stdout
    ends = []
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == 'LOAD' and 'E' in ''.join(fields[6:-1]):
            ends.append(int(fields[3], 16) + int(fields[5], 16))
    return align_up(max(ends) - KERNEL_PHYS_START, 0x1000)


def symbols(elf_path):
    """Defined symbols of an ELF file by name (nm)."""
    out = subprocess.run(['nm', elf_path], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3:
            table[fields[2]] = int(fields[0], 16)
    return table


def c_string(data, offset):
    return data[offset:data.index(b'\0', offset)]


def relocation_lists(unpacked):
    """The three lists read backward from the end of the unpacked data, each sorted:
    (32-bit, inverse 32-bit, 64-bit), and the offset where the reading stopped."""
    cursor = len(unpacked)
    lists = []
    for _ in range(3):
        entries = []
        while True:
            cursor -= 4
            value = struct.unpack_from('<i', unpacked, cursor)[0]
            if value == 0:
                break
            entries.append(value)
        lists.append(sorted(entries))
    return lists[0], lists[1], lists[2], cursor


def expected_relocation_lists(kernel_path):
    """The lists computed from readelf's view of the kernel's relocation entries: the
    sections (to know which are allocated and what each relocation section applies to),
    the symbol table (to tell kernel symbols from absolute ones) and the entries."""
    sections = {}
    out = subprocess.run(['readelf', '-SW', kernel_path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.match(r'\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+(\S*)\s+(\d+)\s+(\d+)\s+(\d+)', line)
        if m:
            sections[int(m.group(1))] = {'name': m.group(2), 'flags': m.group(8),
                                         'info': int(m.group(10))}
    symbol_section = {}
    out = subprocess.run(['readelf', '-sW', kernel_path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.match(r'\s*(\d+):\s+[0-9a-f]+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S+)', line)
        if m:
            symbol_section[int(m.group(1))] = m.group(2)

    def kind(index):
        ndx = symbol_section[index]
        if index == 0 or ndx == 'ABS':
            return 'absolute'
        assert ndx.isdigit(), ndx
        return 'kernel' if 'A' in sections[int(ndx)]['flags'] else 'other'

    add32, inverse32, add64 = [], [], []
    out = subprocess.run(['readelf', '-rW', kernel_path], capture_output=True, text=True, check=True).stdout
    applies_to_loaded = False
    for line in out.splitlines():
        m = re.match(r"Relocation section '(\S+)'", line)
        if m:
            rela = next(s for s in sections.values() if s['name'] == m.group(1))
            applies_to_loaded = 'A' in sections[rela['info']]['flags']
            continue
        m = re.match(r'([0-9a-f]{16})\s+([0-9a-f]{16})\s+(R_X86_64_\w+)', line)
        if not m or not applies_to_loaded:
            continue
        offset, info, rtype = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
        entry = struct.unpack('<i', struct.pack('<I', offset & 0xffffffff))[0]
        target = kind(info >> 32)
        if rtype == 'R_X86_64_64' and target == 'kernel':
            add64.append(entry)
        elif rtype in ('R_X86_64_32', 'R_X86_64_32S') and target == 'kernel':
            add32.append(entry)
        elif rtype in ('R_X86_64_PC32', 'R_X86_64_PLT32') and target == 'absolute':
            inverse32.append(entry)
    return sorted(add32), sorted(inverse32), sorted(add64)


def paths():
    """Where the build put what these tests look at."""
    return {
        'mkimage': os.environ['MKIMAGE'],
        'image_dir': os.environ['IMAGE_BUILD_DIR'],
        'probe_dir': os.environ['PROBE_KERNEL_DIR'],
        'fixtures': os.environ['IMAGE_FIXTURE_DIR'],
    }
