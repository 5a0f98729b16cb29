"""Checks that the probe kernel ELF files have what the image build and the boot tests
rely on. Reads them through `readelf -W`, so the checks do not share a parser with the
tools under test."""
import os
import re
import struct
import subprocess
import zlib

import pytest

LINK_BASE = 0xFFFFFFFF81000000
LINK_TO_PHYS = 0xFFFFFFFF80000000
PHYS_START = 0x1000000
SEGMENT_ALIGN = 0x200000
ENTRY_OFFSET = 0x40
FIELD_WIDTH_MAX = 8  # a 64-bit field must end inside the kernel's run-time size
SITE_ENTRY_SIZE = 24
ADD64, ADD32S, CALL32S, SUB32, KEEP64, KEEP32, KEEP_PCREL32 = range(1, 8)

KERNELS = {
    "probe_kernel": (os.environ.get("PROBE_KERNEL_ELF"), 2),
    "probe_kernel_large": (os.environ.get("PROBE_KERNEL_LARGE_ELF"), 3),
}


def readelf(path, option):
    return subprocess.run(["readelf", "-W", option, path], check=True, capture_output=True,
                          text=True).stdout


class Elf:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        self.header = readelf(path, "-h")
        self.loads = []
        self.other_segments = []
        for m in re.finditer(r"^\s+(\w+)\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x([0-9a-f]+) "
                             r"0x([0-9a-f]+) 0x([0-9a-f]+) [RWE ]+ 0x([0-9a-f]+)$",
                             readelf(path, "-l"), re.M):
            fields = [int(v, 16) for v in m.groups()[1:]]
            segment = dict(zip(("offset", "vaddr", "paddr", "filesz", "memsz", "align"), fields))
            (self.loads if m.group(1) == "LOAD" else self.other_segments).append((m.group(1), segment))
        self.loads = [s for _, s in self.loads]
        self.sections = {}
        for m in re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{16})\s+([0-9a-f]+)\s+"
                             r"([0-9a-f]+)\s+[0-9a-f]+\s+(\S*)\s+\d+\s+(\d+)\s+\d+$",
                             readelf(path, "-S"), re.M):
            name, stype, addr, off, size, flags, info = m.groups()
            self.sections[name] = dict(type=stype, addr=int(addr, 16), offset=int(off, 16),
                                       size=int(size, 16), flags=flags)
        self.symbols = {}
        self.symbol_by_index = {}
        for m in re.finditer(r"^\s*(\d+): ([0-9a-f]{16})\s+(\d+)\s+\w+\s+\w+\s+\w+\s+(\S+)\s*(\S*)$",
                             readelf(path, "-s"), re.M):
            index, value, size, ndx, name = m.groups()
            symbol = dict(value=int(value, 16), size=int(size), absolute=(ndx == "ABS"), name=name)
            self.symbol_by_index[int(index)] = symbol
            if name:
                self.symbols[name] = symbol
        # Relocations of loaded sections: debug sections carry their own, which no
        # loader applies.
        self.relocations = []
        section = None
        for line in readelf(path, "-r").splitlines():
            m = re.match(r"Relocation section '(\S+)'", line)
            if m:
                section = m.group(1)
                continue
            m = re.match(r"^([0-9a-f]{16})\s+([0-9a-f]{16})\s+(R_X86_64_\w+)", line)
            if not m or section.startswith(".rela.debug"):
                continue
            target = self.symbol_by_index[int(m.group(2), 16) >> 32]
            self.relocations.append(dict(section=section, va=int(m.group(1), 16), type=m.group(3),
                                         absolute=target["absolute"] or target["name"] == "",
                                         target=target["name"]))

    def entry(self):
        return int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", self.header).group(1), 16)

    def bytes_at(self, va, size):
        for s in self.sections.values():
            if s["type"] != "NOBITS" and "A" in s["flags"] and s["addr"] <= va and va + size <= s["addr"] + s["size"]:
                offset = s["offset"] + va - s["addr"]
                return self.data[offset:offset + size]
        raise AssertionError("0x%x is not in a loaded section with file contents" % va)

    def u(self, va, size):
        return int.from_bytes(self.bytes_at(va, size), "little")

    def s32(self, va):
        return struct.unpack("<i", self.bytes_at(va, 4))[0]

    def segment_of(self, va):
        for i, s in enumerate(self.loads):
            if s["vaddr"] <= va < s["vaddr"] + s["memsz"]:
                return i
        return None

    def sites(self):
        start, end = self.symbols["probe_sites_start"]["value"], self.symbols["probe_sites_end"]["value"]
        sites = []
        for at in range(start, end, SITE_ENTRY_SIZE):
            name_at = at + self.s32(at)
            name = self.bytes_at(name_at, 64).split(b"\0")[0].decode()
            kind = self.u(at + 12, 1)
            value = struct.unpack("<q", self.bytes_at(at + 16, 8))[0]
            target = at + 8 + self.s32(at + 8) if kind not in (SUB32, KEEP64, KEEP32) else None
            sites.append(dict(name=name, field=at + 4 + self.s32(at + 4), kind=kind, target=target, value=value))
        return sites


def needs_entry(r):
    """Whether a relocation must be in the image's lists: absolute fields naming kernel
    places, and PC-relative fields from the kernel to an absolute symbol."""
    if r["type"] in ("R_X86_64_64", "R_X86_64_32S", "R_X86_64_32"):
        return not r["absolute"]
    if r["type"] in ("R_X86_64_PC32", "R_X86_64_PLT32"):
        return r["absolute"]
    return False


@pytest.fixture(scope="module", params=sorted(KERNELS))
def kernel(request):
    path, loads = KERNELS[request.param]
    assert path and os.path.exists(path), "set PROBE_KERNEL_ELF and PROBE_KERNEL_LARGE_ELF to the built files"
    elf = Elf(path)
    elf.expected_loads = loads
    elf.name = request.param
    return elf


def test_header_is_static_x86_64_executable(kernel):
    assert re.search(r"Class:\s+ELF64", kernel.header)
    assert re.search(r"Type:\s+EXEC", kernel.header)
    assert re.search(r"Machine:\s+Advanced Micro Devices X86-64", kernel.header)
    assert not [t for t, _ in kernel.other_segments if t in ("DYNAMIC", "INTERP")]
    assert not {".got", ".got.plt", ".plt", ".dynamic", ".interp"} & set(kernel.sections)


def test_loadable_segments_are_2mib_aligned_and_linked_for_the_physical_start(kernel):
    assert len(kernel.loads) == kernel.expected_loads
    assert kernel.loads[0]["paddr"] == PHYS_START
    for s in kernel.loads:
        assert s["align"] == SEGMENT_ALIGN
        assert s["paddr"] % SEGMENT_ALIGN == 0
        assert s["vaddr"] - s["paddr"] == LINK_TO_PHYS
        # The unpacker must really move every segment.
        assert s["offset"] != s["paddr"] - PHYS_START


def test_segment_moves_in_table_order_never_overwrite_a_later_source(kernel):
    for i, moved in enumerate(kernel.loads):
        dest = (moved["paddr"] - PHYS_START, moved["paddr"] - PHYS_START + moved["filesz"])
        for later in kernel.loads[i + 1:]:
            source = (later["offset"], later["offset"] + later["filesz"])
            assert dest[1] <= source[0] or source[1] <= dest[0], (moved, later)


def test_entry_is_a_physical_address_inside_the_first_segment_but_not_its_start(kernel):
    first = kernel.loads[0]
    entry = kernel.entry()
    assert first["paddr"] < entry < first["paddr"] + first["filesz"]
    assert entry == PHYS_START + ENTRY_OFFSET
    assert kernel.symbols["probe_entry"]["value"] - LINK_TO_PHYS == entry


def test_relocation_sections_hold_every_kind_of_site(kernel):
    assert {".rela.text", ".rela.rodata", ".rela.data"} <= {r["section"] for r in kernel.relocations}
    listed = [r for r in kernel.relocations if needs_entry(r)]
    add64 = [r for r in listed if r["type"] == "R_X86_64_64"]
    assert {kernel.segment_of(r["va"]) for r in add64} == set(range(len(kernel.loads)))
    assert any(r["va"] % 8 for r in add64), "no unaligned 64-bit field"
    assert any(r["type"] == "R_X86_64_32S" for r in listed)
    assert any(r["type"] == "R_X86_64_PC32" for r in listed)
    kept = [r for r in kernel.relocations if not needs_entry(r)]
    assert any(r["type"] == "R_X86_64_64" and r["absolute"] for r in kept)
    assert any(r["type"] == "R_X86_64_32S" and r["absolute"] for r in kept)


def test_only_relocation_types_the_image_build_can_express(kernel):
    allowed = {"R_X86_64_64", "R_X86_64_32S", "R_X86_64_PC32", "R_X86_64_PLT32"}
    assert {r["type"] for r in kernel.relocations} <= allowed
    assert not [r for r in kernel.relocations if "GOT" in r["type"]]


def test_listed_fields_lie_in_file_backed_kernel_memory_within_the_relocation_range(kernel):
    # The image's bound on a patched field's offset, as mkimage derives it from the
    # program headers: the kernel's run-time size less the widest field.
    reloc_end = max(s["paddr"] + s["memsz"] for s in kernel.loads) - PHYS_START - FIELD_WIDTH_MAX
    for r in kernel.relocations:
        if not needs_entry(r):
            continue
        offset = r["va"] - LINK_BASE
        assert 0 <= offset <= reloc_end, r
        width = 8 if r["type"] == "R_X86_64_64" else 4
        segment = kernel.loads[kernel.segment_of(r["va"])]
        assert r["va"] + width <= segment["vaddr"] + segment["filesz"], r


def test_site_table_covers_exactly_the_listed_fields(kernel):
    sites = kernel.sites()
    names = [s["name"] for s in sites]
    assert len(names) == len(set(names))
    assert sites[0]["kind"] == ADD64, "the delta comes from the first site"
    by_field = {}
    for r in kernel.relocations:
        by_field.setdefault(r["va"], []).append(r)
    expected_type = {ADD64: ("R_X86_64_64", False), ADD32S: ("R_X86_64_32S", False),
                     SUB32: ("R_X86_64_PC32", True), KEEP64: ("R_X86_64_64", True),
                     KEEP32: ("R_X86_64_32S", True), KEEP_PCREL32: ("R_X86_64_PC32", False)}
    checked = set()
    for s in sites:
        if s["kind"] == CALL32S:
            # The routine loads its value with one sign-extended immediate.
            inside = [r for va, rs in by_field.items() if s["field"] <= va < s["field"] + 16 for r in rs
                      if r["type"] == "R_X86_64_32S" and not r["absolute"]]
            assert len(inside) == 1, s["name"]
            checked.add(inside[0]["va"])
            continue
        rtype, absolute = expected_type[s["kind"]]
        assert [(r["type"], r["absolute"]) for r in by_field.get(s["field"], [])] == [(rtype, absolute)], s["name"]
        checked.add(s["field"])
    unchecked = [r for r in kernel.relocations if needs_entry(r) and r["va"] not in checked]
    assert not unchecked, "fields the lists patch but the kernel does not check: %s" % unchecked


def test_site_fields_hold_their_link_time_values(kernel):
    for s in kernel.sites():
        kind, field, value = s["kind"], s["field"], s["value"]
        if kind == ADD64:
            assert kernel.u(field, 8) == s["target"] + value, s["name"]
        elif kind == ADD32S:
            assert kernel.s32(field) & (2**64 - 1) == s["target"] + value, s["name"]
        elif kind == SUB32:
            assert kernel.u(field, 4) == (value - field) & 0xFFFFFFFF, s["name"]
        elif kind == KEEP64:
            assert kernel.u(field, 8) == value & (2**64 - 1), s["name"]
        elif kind == KEEP32:
            assert kernel.u(field, 4) == value & 0xFFFFFFFF, s["name"]
        elif kind == KEEP_PCREL32:
            assert kernel.u(field, 4) == (s["target"] + value - field) & 0xFFFFFFFF, s["name"]
        else:
            assert kind == CALL32S, s["name"]


def test_no_sse_register_anywhere(kernel):
    # The image leaves SSE off: one such instruction is an invalid-opcode fault.
    disassembly = subprocess.run(["objdump", "-d", "--no-show-raw-insn", kernel.path], check=True,
                                 capture_output=True, text=True).stdout
    assert not re.findall(r"%[xyz]mm\d+", disassembly)


def test_bulk_data_matches_the_crc_the_kernel_checks(kernel):
    facts = kernel.symbols["probe_blob"]["value"]
    size, crc, present = struct.unpack("<QII", kernel.bytes_at(facts, 16))
    if kernel.name == "probe_kernel":
        assert present == 0
        return
    assert present == 1 and size >= 32 << 20
    data_va = facts + 16 + kernel.s32(facts + 16)
    assert kernel.segment_of(data_va) == 2
    data = kernel.bytes_at(data_va, size)
    assert zlib.crc32(data) == crc
    # Mixed: neither all compressible nor all random.
    packed = len(zlib.compress(data, 1))
    assert size // 4 < packed < size * 3 // 4
