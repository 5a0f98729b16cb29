#!/usr/bin/env python3
"""Packs the probe kernel into a module for the smoke loader: the loadable segments placed
as the image's unpacker places them, the relocations applied for a chosen delta the way
the image's three lists apply them, and a header with the scenario's settings.

The options that break something (a list left out, absolute targets relocated, a corrupt
blob byte) exist so the smoke tests can show that the kernel notices."""
import argparse
import struct

LINK_BASE = 0xFFFFFFFF81000000
PHYS_START = 0x1000000
HEADER_SIZE = 0x1000
CMDLINE_OFFSET = 0x100
SMOKE_MAGIC = 0x4D534B50  # "PKSM"
FLAG_INTERRUPTS, FLAG_NO_PARAMS, FLAG_NO_MAGIC = 1, 2, 4

PT_LOAD, SHT_RELA, SHF_ALLOC, SHN_ABS, SHN_UNDEF = 1, 4, 2, 0xFFF1, 0
R_64, R_PC32, R_PLT32, R_32, R_32S, R_PC64 = 1, 2, 4, 10, 11, 24


class PackError(Exception):
    pass


def read_elf(data):
    """The program headers, and the relocations of loaded sections as (field VA, type,
    target is absolute)."""
    (ident, _type, machine, _version, entry, phoff, shoff, _flags, _ehsize, phentsize, phnum,
     shentsize, shnum, _shstrndx) = struct.unpack_from("<16sHHIQQQIHHHHHH", data, 0)
    if ident[:4] != b"\x7fELF" or ident[4] != 2 or machine != 0x3E:
        raise PackError("not an ELF64 x86-64 file")
    phdrs = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
    shdrs = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    relocations = []
    for _name, sh_type, _flags, _addr, offset, size, link, info, _align, entsize in shdrs:
        if sh_type != SHT_RELA or not (shdrs[info][2] & SHF_ALLOC):
            continue
        symtab = shdrs[link]
        for pos in range(offset, offset + size, entsize):
            r_offset, r_info, _addend = struct.unpack_from("<QQq", data, pos)
            sym = r_info >> 32
            shndx = struct.unpack_from("<IBBHQQ", data, symtab[4] + sym * symtab[9])[3]
            if sym != 0 and shndx == SHN_UNDEF:
                raise PackError("undefined symbol in relocation at 0x%x" % r_offset)
            relocations.append((r_offset, r_info & 0xFFFFFFFF, sym == 0 or shndx == SHN_ABS))
    return entry, phdrs, relocations


def place(data, phdrs, bss_fill):
    """The run-time image: each PT_LOAD at p_paddr - PHYS_START; the part beyond a
    segment's file size holds garbage, as nobody zeroes it."""
    loads = [p for p in phdrs if p[0] == PT_LOAD]
    size = max(p[4] - PHYS_START + p[6] for p in loads)
    image = bytearray([bss_fill]) * size
    for _t, _f, offset, _vaddr, paddr, filesz, _memsz, _align in loads:
        image[paddr - PHYS_START:paddr - PHYS_START + filesz] = data[offset:offset + filesz]
    return image


def relocate(image, relocations, delta, skip=(), relocate_absolute=False):
    """Patches the fields for a kernel moved by delta; `skip` names lists to leave out
    ("64", "32", "inverse"); `relocate_absolute` also moves absolute fields that name
    absolute symbols, as a faulty list would."""
    for va, rtype, absolute in relocations:
        at = va - LINK_BASE
        if rtype == R_64:
            lst, width, sign = "64", 8, 1
        elif rtype in (R_32, R_32S):
            lst, width, sign = "32", 4, 1
        elif rtype in (R_PC32, R_PLT32):
            lst, width, sign = "inverse", 4, -1
        elif rtype == R_PC64:
            if absolute:
                raise PackError("64-bit PC-relative field to an absolute symbol at 0x%x" % va)
            continue
        else:
            raise PackError("relocation type %d at 0x%x" % (rtype, va))
        # Absolute targets do not move; PC-relative fields between kernel places keep
        # their distance. Only the other two combinations need an entry.
        needs_entry = (not absolute) if sign > 0 else absolute
        if relocate_absolute and absolute and sign > 0:
            needs_entry = True
        if not needs_entry or lst in skip:
            continue
        mask = (1 << (8 * width)) - 1
        value = int.from_bytes(image[at:at + width], "little")
        value = (value + sign * delta) & mask
        image[at:at + width] = value.to_bytes(width, "little")


def pack(kernel, delta=0, place_offset=0, flags=0, cmdline="probe smoke", skip=(),
         relocate_absolute=False, entry_offset=None, corrupt_at=None, loadflags=0x81,
         xloadflags=0x17f, bss_fill=0xA5):
    data = open(kernel, "rb").read()
    entry, phdrs, relocations = read_elf(data)
    image = place(data, phdrs, bss_fill)
    if delta:
        relocate(image, relocations, delta, skip, relocate_absolute)
    if corrupt_at is not None:
        image[corrupt_at] ^= 0x01
    if entry_offset is None:
        entry_offset = entry - PHYS_START
    header = bytearray(HEADER_SIZE)
    cmdline_offset = 0
    if cmdline is not None:
        text = cmdline.encode() if isinstance(cmdline, str) else cmdline
        if len(text) >= HEADER_SIZE - CMDLINE_OFFSET:
            raise PackError("command line too long")
        header[CMDLINE_OFFSET:CMDLINE_OFFSET + len(text)] = text
        cmdline_offset = CMDLINE_OFFSET
    struct.pack_into("<8I", header, 0, SMOKE_MAGIC, entry_offset, len(image), place_offset, flags,
                     cmdline_offset, loadflags, xloadflags)
    return bytes(header) + bytes(image)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("kernel")
    parser.add_argument("output")
    parser.add_argument("--delta", type=lambda s: int(s, 0), default=0)
    parser.add_argument("--cmdline", default="probe smoke")
    args = parser.parse_args()
    with open(args.output, "wb") as f:
        f.write(pack(args.kernel, delta=args.delta, cmdline=args.cmdline))


if __name__ == "__main__":
    main()
