"""SYSLINUX EFI 6.04 x64 under OVMF x64. It builds the kernel's block by copying the image's
first 1024 bytes, PE header and padding included (so the sentinel at 0x1ef is set), and
enters the 64-bit handover entry; the command line is "BOOT_IMAGE=/FILE OPTIONS initrd=/FILE".

The boot runs from the UEFI shell, whose "memmap" prints the firmware's map just before, so
the kernel's e820 table is checked against it with the shared e820 check. A copy of the
image with the sentinel cleared shows what the kernel got before the block was sanitised."""

import dataclasses
import pathlib
import random
import zlib

import pytest

import boot_harness as h
import uefi_harness as u

SYSLINUX_EFI = pathlib.Path("/usr/lib/SYSLINUX.EFI/efi64/syslinux.efi")
LDLINUX_E64 = pathlib.Path("/usr/lib/syslinux/modules/efi64/ldlinux.e64")

BOOT_TIMEOUT = 60
PROBE_FAIL_EXIT = 35
SHELL_TIMEOUT = 90
SENTINEL_OFFSET = 0x1ef
TYPE_OF_LOADER = 0x30
INITRD_SIZE = 300001
# What the image's first bytes put into the block's ext_ramdisk_size (the PE header's
# section count) and secure_boot (padding).
IMAGE_BYTE_AT_0XC4 = 6
IMAGE_BYTE_AT_0X1EC = 0xff

OPTIONS = 'nokaslr "two words" caf\u00e9'


@dataclasses.dataclass
class Starter:
    """The fields uefi_harness.check_boot reads."""
    args: str
    cmdline: str
    handover: bool = True
    secure_boot: int = 2


def syslinux_disk(name, image, initrd, application):
    """SYSLINUX EFI as `application` in \\EFI\\BOOT with ldlinux.e64 and syslinux.cfg beside
    it, the image and the initrd at the root; a startup.nsh for the shell runs "memmap",
    then SYSLINUX."""
    config = ("DEFAULT probe\nPROMPT 0\nTIMEOUT 0\nLABEL probe\n  LINUX /probe.efi\n  INITRD /initrd.img\n"
              f"  APPEND {OPTIONS}\n")
    startup = f"memmap\r\nfs0:\\EFI\\BOOT\\{application}\r\n"
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    return u.fat_disk(name, {f"EFI/BOOT/{application}": h.artefact(SYSLINUX_EFI),
                             "EFI/BOOT/ldlinux.e64": h.artefact(LDLINUX_E64),
                             "EFI/BOOT/syslinux.cfg": config.encode(), "startup.nsh": startup.encode(),
                             "probe.efi": image, "initrd.img": initrd})


def initrd_file(name):
    data = random.Random(name).randbytes(INITRD_SIZE)
    return data, zlib.crc32(data)


def test_boot():
    """From the shell: the kernel sees SYSLINUX's command line, the initrd's true size and
    bytes, the firmware's Secure Boot state, a block with nothing left of the image's first
    bytes, and the firmware's map as its e820 table."""
    name = "uefi-syslinux"
    initrd, crc = initrd_file(name)
    disk = syslinux_disk(name, h.artefact(h.IMAGES["small"]), initrd, "syslinux.efi")
    run = h.run_qemu(name, u.firmware_args(name) + disk, SHELL_TIMEOUT, monitor=u.SKIP_COUNTDOWN)
    run.log = u.clean_log(run.log)
    cmdline = f"BOOT_IMAGE=/probe.efi {OPTIONS} initrd=/initrd.img"
    facts = u.check_boot(run, Starter(args=OPTIONS, cmdline=cmdline))
    assert facts.get("type-of-loader") == hex(TYPE_OF_LOADER), run.describe()

    address, length = (int(v, 16) for v in facts["initrd"].split())
    assert length == INITRD_SIZE and facts.get("initrd-crc32") == hex(crc), run.describe()
    # The sanitised block: nothing outside the kept fields, no counts past their tables.
    assert facts.get("unkept-bytes") == "0", run.describe()
    assert facts.get("edd-entries") == "0x0" and facts.get("mbr-entries") == "0x0", run.describe()

    u.check_e820_matches(run, u.shell_memory_map(run))
    records = h.probe_e820(run)
    assert any(a <= address and address + length <= a + s for a, s, t in records if t == 1), run.describe()


def test_block_with_clear_sentinel_is_taken_as_it_is():
    """With the sentinel cleared in a copy of the image, the block is the loader's as it
    was: the initrd's size has the PE header's byte as its high half and secure_boot the
    padding. The probe kernel says so and fails instead of reading 24 GiB."""
    name = "uefi-syslinux-sentinel-clear"
    initrd, _ = initrd_file(name)
    image = h.spoiled_copy(h.IMAGES["small"], name, lambda header: SENTINEL_OFFSET, lambda old: 0)
    disk = syslinux_disk(name, image, initrd, "BOOTX64.EFI")
    run = h.run_qemu(name, u.firmware_args(name) + disk, BOOT_TIMEOUT)
    run.log = u.clean_log(run.log)
    assert run.exit_code == PROBE_FAIL_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "FAIL initrd", run.describe()
    assert facts.get("initrd-crc32") == "BAD not in usable RAM", run.describe()
    _, length = (int(v, 16) for v in facts["initrd"].split())
    assert length == IMAGE_BYTE_AT_0XC4 << 32 | INITRD_SIZE, run.describe()
    assert facts.get("secure-boot") == hex(IMAGE_BYTE_AT_0X1EC), run.describe()
