"""What the BIOS starters of the boot tests need: boot media for ISOLINUX, SYSLINUX and
iPXE, raw disks, an initrd with a known digest, and the BIOS's own answers (SeaBIOS's
debug port) to compare the kernel's block with."""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import zlib

import boot_harness as h

KIB = 1024
MIB = 0x100000
ISOLINUX_DIR = pathlib.Path("/usr/lib/ISOLINUX")
SYSLINUX_MODULES = pathlib.Path("/usr/lib/syslinux/modules/bios")
SEABIOS_DEBUG_PORT = "0x402"


def make_initrd(name, size=256 * KIB):
    """A file of `size` bytes that no two offsets of a 64 KiB stride share (so a misplaced
    or truncated copy changes the digest); returns (path, CRC-32)."""
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    path = h.LOG_DIR / f"{name}.initrd"
    data = bytearray()
    block = 0
    while len(data) < size:
        data += (block.to_bytes(4, "little") + bytes(range(252)))[: size - len(data)]
        block += 1
    path.write_bytes(bytes(data))
    return path, zlib.crc32(data)


def work_dir(name):
    path = h.LOG_DIR / f"{name}.files"
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def syslinux_config(append, initrd):
    # Its own console on COM1 as well, so its messages land in the same log as the image's.
    lines = ["SERIAL 0 115200", "DEFAULT probe", "PROMPT 0", "TIMEOUT 0", "LABEL probe",
             "  KERNEL /probe.img"]
    if initrd is not None:
        lines.append("  INITRD /initrd.img")
    lines.append(f"  APPEND {append}")
    return "\n".join(lines) + "\n"


def make_isolinux_iso(name, append, initrd=None):
    """An ISO made with xorriso whose ISOLINUX boots the small image with KERNEL, INITRD
    and APPEND."""
    top = work_dir(name)
    (top / "isolinux").mkdir()
    shutil.copy(ISOLINUX_DIR / "isolinux.bin", top / "isolinux")
    shutil.copy(SYSLINUX_MODULES / "ldlinux.c32", top / "isolinux")
    (top / "isolinux" / "isolinux.cfg").write_text(syslinux_config(append, initrd))
    shutil.copy(h.artefact(h.IMAGES["small"]), top / "probe.img")
    if initrd is not None:
        shutil.copy(initrd, top / "initrd.img")
    iso = h.LOG_DIR / f"{name}.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", str(iso),
                    "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
                    "-boot-load-size", "4", "-boot-info-table", str(top)],
                   check=True, capture_output=True)
    return iso


def make_syslinux_disk(name, append, initrd=None, size_kib=16 * KIB):
    """A FAT disk (no partition table) made bootable with `syslinux --install`, holding
    the small image and its syslinux.cfg."""
    disk = h.LOG_DIR / f"{name}.disk"
    disk.unlink(missing_ok=True)
    # FAT16: syslinux refuses the FAT12 that mkfs.fat picks for small disks of many clusters.
    subprocess.run(["mkfs.fat", "-F", "16", "-C", str(disk), str(size_kib)], check=True, capture_output=True)
    subprocess.run(["syslinux", "--install", str(disk)], check=True, capture_output=True)
    top = work_dir(name)
    (top / "syslinux.cfg").write_text(syslinux_config(append, initrd))
    files = [(top / "syslinux.cfg", "syslinux.cfg"), (h.artefact(h.IMAGES["small"]), "probe.img")]
    if initrd is not None:
        files.append((initrd, "initrd.img"))
    for path, target in files:
        subprocess.run(["mcopy", "-i", str(disk), str(path), f"::/{target}"], check=True,
                       capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    return disk


def make_ipxe_dir(name, args, initrd=None):
    """A TFTP directory with the image and the iPXE script boot.ipxe that loads it."""
    top = work_dir(name)
    shutil.copy(h.artefact(h.IMAGES["small"]), top / "probe.img")
    script = ["#!ipxe", f"kernel probe.img {args}"]
    if initrd is not None:
        shutil.copy(initrd, top / "initrd.img")
        script.append("initrd initrd.img")
    script.append("boot")
    (top / "boot.ipxe").write_text("\n".join(script) + "\n")
    return top


def make_disk(name, signature, bootable=True, size=MIB):
    """A raw disk whose first sector carries the signature at 0x1b8, and the 0xaa55 mark
    when `bootable`."""
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    disk = h.LOG_DIR / f"{name}.disk"
    data = bytearray(size)
    data[0x1b8:0x1bc] = signature.to_bytes(4, "little")
    if bootable:
        data[0x1fe:0x200] = b"\x55\xaa"
    disk.write_bytes(bytes(data))
    return disk


def seabios_debug_args(name):
    """QEMU arguments that send SeaBIOS's debug output to a file; returns (args, path)."""
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    path = h.LOG_DIR / f"{name}.seabios"
    path.unlink(missing_ok=True)
    return ["-chardev", f"file,id=seabios,path={path}", "-device",
            f"isa-debugcon,iobase={SEABIOS_DEBUG_PORT},chardev=seabios"], path


def seabios_e820(path):
    """The e820 map SeaBIOS printed last before booting, as (addr, size, type) tuples."""
    text = pathlib.Path(path).read_text(errors="replace")
    maps = text.split("e820 map has ")
    if len(maps) < 2:
        raise AssertionError(f"no e820 map in SeaBIOS's output {path}")
    records = []
    for m in re.finditer(r"^\s*\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", maps[-1], re.M):
        start, end = int(m[1], 16), int(m[2], 16)
        records.append((start, end - start, int(m[3])))
    return records


REALMODE_LOADER = h.BUILD_DIR / "tests" / "realmode_loader" / "boot_sector.bin"
SECTOR = 512


def make_realmode_loader_disk(name, setup_segment, stack_segment, stack_pointer, heap_flag, heap_end,
                              pattern, cmdline, signature, vid_mode=0xffff):
    """A disk for tests/realmode_loader: the loader with the disk signature, its settings
    sector, the small image."""
    image = h.artefact(h.IMAGES["small"]).read_bytes()
    image += bytes(-len(image) % SECTOR)
    settings = bytearray(SECTOR)
    settings[0:0x16] = struct.pack("<HHHBxHxxIIH", setup_segment, stack_segment, stack_pointer,
                                   1 if heap_flag else 0, heap_end, pattern, len(image) // SECTOR, vid_mode)
    text = cmdline.encode() + b"\0"
    assert len(text) <= SECTOR - 0x40
    settings[0x40:0x40 + len(text)] = text
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    disk = h.LOG_DIR / f"{name}.disk"
    loader = bytearray(h.artefact(REALMODE_LOADER).read_bytes())
    loader[0x1b8:0x1bc] = signature.to_bytes(4, "little")
    data = bytes(loader) + bytes(settings) + image
    disk.write_bytes(data + bytes(-len(data) % MIB))
    return disk
