"""The UEFI boot loaders users start the image with: systemd-boot and a unified kernel image
made from systemd's EFI stub under OVMF x64, GRUB i386-efi's "linuxefi" and "linux" under
OVMF ia32; and the e820 table of a boot from the UEFI shell against the firmware's own map,
which the shell's "memmap" prints just before it starts the image.

Each scenario checks what the probe kernel reports: the command line as that starter passes
it, the initrd's bytes (CRC-32 of the starter's files joined in order), efi_info, the e820
table and the screen."""

import dataclasses
import pathlib
import random
import re
import subprocess
import zlib

import pytest

import boot_harness as h
import test_uefi32 as t32
import uefi_harness as u

SYSTEMD_BOOT = pathlib.Path("/usr/lib/systemd/boot/efi/systemd-bootx64.efi")
SYSTEMD_STUB = pathlib.Path("/usr/lib/systemd/boot/efi/linuxx64.efi.stub")
GRUB_IA32_MODULES = pathlib.Path("/usr/lib/grub/i386-efi")

MIB = 0x100000
FOUR_GIB = 1 << 32
ALIGN = 2 * MIB
KERNEL_MIN = 16 * MIB
LOADFLAG_RANDOMIZED = 0x2
BOOT_TIMEOUT = 60
SHELL_TIMEOUT = 90
LOADFILE2_INITRD = "EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path"

# The firmware's graphics mode as the kernel is told of it (std VGA, 1280x800, 32 bits
# BGRX): display type, width, height, depth, base, line length, then the colour sizes
# and shifts. The frame buffer sits at the start of the PCI hole, which q35 (OVMF ia32)
# puts higher than the pc machine.
SCREEN_FB = {"x64": "0x70 0x500 0x320 0x20 0x80000000 0x1400 0x8 0x10 0x8 0x8 0x8 0x0 0x8 0x18",
             "ia32": "0x70 0x500 0x320 0x20 0xc0000000 0x1400 0x8 0x10 0x8 0x8 0x8 0x0 0x8 0x18"}
NO_TEXT_SCREEN = "0x0 0x0 0x0 0x0 0x0 0x0"
GRUB_TEXT_SCREEN = "0x0 0x0 0x0 0x0 0x0 0x10"  # GRUB's "linux" fills in the font height alone

# Blanks, quotes and a two-byte UTF-8 character in every command line; the x64 starters
# get a tab too, which systemd-boot keeps and the stub turns into a blank.
OPTIONS = 'nokaslr "two words" caf\u00e9'


@dataclasses.dataclass
class Starter:
    name: str
    firmware: str          # x64 or ia32
    options: str           # what the user writes in the starter's configuration
    cmdline: str           # what the kernel must see
    initrd: tuple          # sizes of the initrd files, in the order the starter joins them
    road: str              # pe: the PE entry; handover32: the 32-bit handover entry with the
                           # loader's block; entry32: the 32-bit protected-mode entry after
                           # the loader left boot services
    type_of_loader: int


SCENARIOS = [
    # The entry's two initrd lines become "initrd=" options ahead of the entry's options;
    # systemd-boot also offers both files joined through LoadFile2, which the image asks first.
    Starter("systemd-boot", "x64", OPTIONS + "\tx", initrd=(5000, 70000), road="pe", type_of_loader=0x21,
            cmdline="initrd=\\boot\\a.img initrd=\\b.img " + OPTIONS + "\tx"),
    # The stub passes its .cmdline section with control characters turned into blanks and
    # trailing blanks (the final line feed of a file written with echo) dropped; it offers
    # its .initrd section through LoadFile2. No nokaslr: the place is chosen at random.
    Starter("unified-image", "x64", 'console=ttyS0 "two words" caf\u00e9\tx\n', initrd=(300000,), road="pe",
            type_of_loader=0x21, cmdline='console=ttyS0 "two words" caf\u00e9 x'),
    # GRUB puts its image's path first. "initrdefi" loads the files into the loader's block.
    Starter("grub-ia32-linuxefi", "ia32", OPTIONS, initrd=(5000, 70000), road="handover32", type_of_loader=0x21,
            cmdline="BOOT_IMAGE=/probe.efi " + OPTIONS),
    Starter("grub-ia32-linux", "ia32", OPTIONS, initrd=(5000, 70000), road="entry32", type_of_loader=0x72,
            cmdline="BOOT_IMAGE=/probe.efi " + OPTIONS),
]


def initrd_files(scenario, name):
    """Random files of the scenario's sizes; the CRC-32 and length of them joined."""
    files = [random.Random(f"{name}-{i}").randbytes(size) for i, size in enumerate(scenario.initrd)]
    data = b"".join(files)
    return files, zlib.crc32(data), len(data)


def systemd_boot_disk(scenario, name, image, initrds):
    entry = (f"title probe kernel\nlinux /probe.efi\ninitrd /boot/a.img\ninitrd /b.img\n"
             f"options {scenario.options}\n")
    return u.fat_disk(name, {"EFI/BOOT/BOOTX64.EFI": h.artefact(SYSTEMD_BOOT),
                             "loader/loader.conf": b"timeout 0\ndefault probe.conf\n",
                             "loader/entries/probe.conf": entry.encode(),
                             "probe.efi": image, "boot/a.img": initrds[0], "b.img": initrds[1]})


def stub_end(stub):
    """The first address past the stub's own sections."""
    end = 0
    headers = subprocess.run(["objdump", "-h", str(stub)], check=True, capture_output=True, text=True).stdout
    for line in headers.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0].isdigit():
            end = max(end, int(fields[3], 16) + int(fields[2], 16))
    return end


def unified_image(scenario, name, image, initrds):
    """The stub with the command line, the initrd and the image added as its sections, each
    at the next page past the one before, as users do with objcopy."""
    sections = [(".cmdline", scenario.options.encode()), (".initrd", initrds[0]), (".linux", image.read_bytes())]
    page = lambda address: (address + 0xfff) & ~0xfff
    at = page(stub_end(h.artefact(SYSTEMD_STUB)))
    command = ["objcopy"]
    for section, data in sections:
        path = h.LOG_DIR / f"{name}{section}"
        path.write_bytes(data)
        command += ["--add-section", f"{section}={path}", "--change-section-vma", f"{section}={at:#x}"]
        at = page(at + len(data))
    out = h.LOG_DIR / f"{name}.efi"
    subprocess.run(command + [str(SYSTEMD_STUB), str(out)], check=True, capture_output=True)
    return u.fat_disk(name, {"EFI/BOOT/BOOTX64.EFI": out})


def grub_ia32_disk(scenario, name, image, initrds):
    """A standalone GRUB i386-efi whose one entry boots the image with "linux" or
    "linuxefi", its video driver loaded as generated configurations do."""
    command = scenario.name.rsplit("-", 1)[1]
    initrd_command = {"linux": "initrd", "linuxefi": "initrdefi"}[command]
    config = h.LOG_DIR / f"{name}.grub.cfg"
    config.write_text(
        "serial --unit=0 --speed=115200 --word=8 --parity=no --stop=1\n"
        "terminal_input serial console\nterminal_output serial console\n"
        "insmod efi_gop\nset timeout=0\nsearch --no-floppy --file /probe.efi --set=root\n"
        'menuentry "probe kernel" {\n'
        f"    {command} /probe.efi {scenario.options}\n    {initrd_command} /a.img /b.img\n    boot\n}}\n")
    grub = h.LOG_DIR / f"{name}.grubia32.efi"
    subprocess.run(["grub-mkstandalone", "-O", "i386-efi", "-d", str(h.artefact(GRUB_IA32_MODULES)), "-o", str(grub),
                    f"boot/grub/grub.cfg={config}"], check=True, capture_output=True)
    return u.fat_disk(name, {"EFI/BOOT/BOOTIA32.EFI": grub, "probe.efi": image,
                             "a.img": initrds[0], "b.img": initrds[1]})


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_boot(scenario):
    name = f"uefi-loader-{scenario.name}"
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    initrds, crc, size = initrd_files(scenario, name)
    image = h.artefact(h.IMAGES["small"])
    disk = {"systemd-boot": systemd_boot_disk, "unified-image": unified_image}.get(scenario.name, grub_ia32_disk)
    firmware = u.firmware_args(name) if scenario.firmware == "x64" else t32.firmware32_args(name)
    run = h.run_qemu(name, firmware + disk(scenario, name, image, initrds), BOOT_TIMEOUT)
    run.log = u.clean_log(run.log)
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    assert facts.get("cmdline") == h.quoted_cmdline(scenario.cmdline), run.describe()
    assert facts.get("type-of-loader") == hex(scenario.type_of_loader), run.describe()
    # The PE entry builds a fresh block; a loader's own block has the image's header in it.
    assert (int(facts["xloadflags"], 16) != 0) == (scenario.road != "pe"), run.describe()

    tag, system_table, map_address, map_bytes, descriptor_size = facts["efi-info"].split()
    assert tag == ("EL64" if scenario.firmware == "x64" else "EL32"), run.describe()
    assert int(system_table, 16) and int(map_address, 16), run.describe()
    assert int(map_bytes, 16) % int(descriptor_size, 16) == 0, run.describe()
    if scenario.firmware == "ia32":
        assert int(system_table, 16) < FOUR_GIB and int(map_address, 16) < FOUR_GIB, run.describe()

    running_at = int(facts["running-at"], 16)
    assert running_at % ALIGN == 0 and running_at >= KERNEL_MIN, run.describe()
    nokaslr = "nokaslr" in scenario.cmdline.split()
    assert bool(int(facts["loadflags"], 16) & LOADFLAG_RANDOMIZED) == (not nokaslr), run.describe()
    if nokaslr:
        assert facts.get("reloc-delta") == "0x0", run.describe()
    if scenario.road == "entry32":
        h.check_handoff(run)
    u.check_e820(run, running_at, own_conversion=scenario.road != "entry32")
    records = h.probe_e820(run)

    address, length = (int(v, 16) for v in facts["initrd"].split())
    assert length == size and facts.get("initrd-crc32") == hex(crc), run.describe()
    assert any(a <= address and address + length <= a + s for a, s, t in records if t == 1), run.describe()
    if scenario.firmware == "ia32":
        assert address + length <= FOUR_GIB, run.describe()
    # On the PE road the image asks the loader's LoadFile2; GRUB places the files itself.
    assert (LOADFILE2_INITRD in run.lines()) == (scenario.road == "pe"), run.describe()

    assert facts.get("vid-mode") == "0xffff", run.describe()
    assert facts.get("screen-fb") == SCREEN_FB[scenario.firmware], run.describe()
    text = GRUB_TEXT_SCREEN if scenario.road == "entry32" else NO_TEXT_SCREEN
    assert facts.get("screen-text") == text, run.describe()
    assert facts.get("secure-boot") == "0x2", run.describe()


# The shell's names for the EFI memory types, and the e820 type the image gives each.
SHELL_TYPE_NAMES = ["Reserved", "LoaderCode", "LoaderData", "BS_Code", "BS_Data", "RT_Code", "RT_Data",
                    "Available", "Unusable", "ACPI_Recl", "ACPI_NVS", "MMIO", "MMIO_Port", "PalCode",
                    "Persistent", "Unaccepted"]
E820_OF_EFI_TYPE = [2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1]
BECOME_RAM = {1, 2, 3, 4, 7}  # loader, boot-services and conventional memory
EFI_MEMORY_SP = 1 << 18
E820_SOFT_RESERVED = 0xefffffff
E820_ACPI = 3
MEMMAP_LINE = re.compile(r"^(\w+) +([0-9A-F]{16})-([0-9A-F]{16}) ([0-9A-F]{16}) ([0-9A-F]{16})\s*$", re.M)
MEMMAP_TOTAL = re.compile(r"^  (\w+) *: +([0-9,]+) Pages", re.M)
# What the image may carve out of RAM as ACPI-reclaimable memory between the shell's map and
# its own last one: the pool for the tables it installs for the kernel (the random seed here).
CARVED_AT_MOST = 16 * 0x1000


def shell_memory_map(run):
    """The descriptors "memmap" printed, as (EFI type, start, pages, attribute), checked
    against the page totals it prints per type, so a line lost on the way fails here."""
    descriptors, pages = [], {}
    for m in MEMMAP_LINE.finditer(run.log):
        assert m[1] in SHELL_TYPE_NAMES, f"memmap type {m[1]} unknown\n" + run.describe()
        kind, start, end, count = SHELL_TYPE_NAMES.index(m[1]), int(m[2], 16), int(m[3], 16), int(m[4], 16)
        assert end + 1 - start == count * 0x1000, run.describe()
        descriptors.append((kind, start, count, int(m[5], 16)))
        pages[m[1]] = pages.get(m[1], 0) + count
    totals = {m[1]: int(m[2].replace(",", "")) for m in MEMMAP_TOTAL.finditer(run.log)}
    # The totals leave out unusable memory.
    assert descriptors and set(totals) == set(SHELL_TYPE_NAMES) - {"Unusable"}, run.describe()
    assert all(pages.get(name, 0) == total for name, total in totals.items()), run.describe()
    return descriptors


def e820_of(descriptors):
    """The image's conversion: each descriptor's e820 type from its EFI type (soft-reserved
    for RAM that carries EFI_MEMORY_SP), in the firmware's order, a descriptor added to the
    entry written last when it has that type and starts where that entry ends."""
    table = []
    for kind, start, pages, attribute in descriptors:
        e820 = E820_OF_EFI_TYPE[kind]
        if kind in BECOME_RAM and attribute & EFI_MEMORY_SP:
            e820 = E820_SOFT_RESERVED
        if table and table[-1][2] == e820 and table[-1][0] + table[-1][1] == start:
            table[-1][1] += pages * 0x1000
        else:
            table.append([start, pages * 0x1000, e820])
    return [tuple(entry) for entry in table]


def uncarved(records, expected):
    """The kernel's table with every ACPI-reclaimable piece that the expected table has as
    RAM given back to RAM, re-merged as the image merges; and the bytes given back."""
    ram = [(a, a + size) for a, size, kind in expected if kind == 1]
    table, carved = [], 0
    for address, size, kind in records:
        pieces = [(address, address + size, kind)]
        if kind == E820_ACPI:
            cuts = sorted({address, address + size} |
                          {p for start, end in ram for p in (start, end) if address < p < address + size})
            pieces = []
            for start, end in zip(cuts, cuts[1:]):
                in_ram = any(a <= start and end <= b for a, b in ram)
                pieces.append((start, end, 1 if in_ram else kind))
                carved += (end - start) if in_ram else 0
        for start, end, piece_kind in pieces:
            if table and table[-1][2] == piece_kind and table[-1][0] + table[-1][1] == start:
                table[-1][1] += end - start
            else:
                table.append([start, end - start, piece_kind])
    return [tuple(entry) for entry in table], carved


def test_e820_matches_the_firmware_map():
    """The shell prints the firmware's map with "memmap", then starts the image. The kernel's
    e820 table must be that map converted and merged as the image does it (e820_of), entry
    by entry in the firmware's order, with one allowance. Between the two maps the shell
    loads the image and the image and the firmware allocate and free memory (the kernel
    buffer, the block, the command line, map buffers): all of it moves pages only among
    loader, boot-services and conventional memory, which all become RAM, so none of it shows.
    The one exception is the pool the image takes as ACPI-reclaimable memory for the tables
    it installs for the kernel (with virtio-rng, the random-seed table): its pages come from
    the firmware's ACPI-reclaim bin, already ACPI_Recl in the first map, or from free memory,
    which then turns up as ACPI-reclaimable pieces of what was RAM. So the table with such
    pieces given back to RAM (uncarved) must equal the conversion exactly, and the pieces
    stay small."""
    name = "uefi-loader-shell-memmap"
    line = b"memmap\r\nfs0:\\probe.efi\r\n"
    args = (u.firmware_args(name) + u.fat_disk(name, {"probe.efi": h.artefact(h.IMAGES["small"]),
                                                       "startup.nsh": line}) + ["-device", "virtio-rng-pci"])
    run = h.run_qemu(name, args, SHELL_TIMEOUT)
    run.log = u.clean_log(run.log)
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    assert facts.get("cmdline") == h.quoted_cmdline("fs0:\\probe.efi"), run.describe()
    expected = e820_of(shell_memory_map(run))
    records = h.probe_e820(run)
    assert int(facts["e820"]) == len(records), run.describe()
    table, carved = uncarved(records, expected)
    shown = "\n".join(f"  {a:#x} {s:#x} {k}" for a, s, k in expected)
    assert table == expected, f"e820 against the converted memmap:\n{shown}\n" + run.describe()
    assert carved <= CARVED_AT_MOST, run.describe()
