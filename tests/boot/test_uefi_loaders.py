"""The UEFI boot loaders users start the image with: systemd-boot, a unified kernel image
made from systemd's EFI stub and rEFInd under OVMF x64, GRUB i386-efi's "linuxefi" and
"linux" under OVMF ia32, and the firmware's own boot entry with its OptionalData; and the
e820 table of a boot from the UEFI shell against the firmware's map, which the shell's
"memmap" prints just before it starts the image.

Each scenario checks what the probe kernel reports: the command line as that starter passes
it, the initrd's bytes (CRC-32 of the starter's files joined in order) and where the image
found them, efi_info, the screen, and the e820 table against the firmware's map. A loader
leaves no shell to print that map before the image runs, so each scenario first boots the
shell on the same machine and variable store to print it (firmware_map_boot), and the
kernel's table must be that map as the image converts it (check_e820_matches); after GRUB's
"linux", which leaves the firmware and writes the table itself, the table must cover the
same memory as that map, with GRUB's types."""

import dataclasses
import pathlib
import random
import struct
import subprocess
import zlib

import pytest

import boot_harness as h
import test_uefi32 as t32
import uefi_harness as u

SYSTEMD_BOOT = pathlib.Path("/usr/lib/systemd/boot/efi/systemd-bootx64.efi")
SYSTEMD_STUB = pathlib.Path("/usr/lib/systemd/boot/efi/linuxx64.efi.stub")
GRUB_IA32_MODULES = pathlib.Path("/usr/lib/grub/i386-efi")
REFIND = pathlib.Path("/usr/share/refind/refind/refind_x64.efi")

MIB = 0x100000
FOUR_GIB = 1 << 32
ALIGN = 2 * MIB
KERNEL_MIN = 16 * MIB
LOADFLAG_RANDOMIZED = 0x2
BOOT_TIMEOUT = 60
SHELL_TIMEOUT = 90
INITRD_FROM_LOADFILE2 = "EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path"
INITRD_FROM_OPTIONS = "EFI stub: Loaded initrd from command line option"
FIRMWARE_BUG_WARNINGS = ["EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor",
                         "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround"]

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
# rEFInd reads its files as Latin-1, so each byte of a UTF-8 character becomes one of its
# own; in its quoted strings "" stands for one double quote.
REFIND_OPTIONS = OPTIONS.encode().decode("latin-1")
REFIND_QUOTED = '"' + OPTIONS.replace('"', '""') + '"'
# The boot entry's text names its files itself, the last one at the very end.
ENTRY_OPTIONS = OPTIONS + " initrd=\\boot\\a.img initrd=/b.img"


def utf16(text, nul=True):
    return (text + ("\0" if nul else "")).encode("utf-16-le")


def load_option(description, path, optional_data, attributes=1):
    """An EFI_LOAD_OPTION record: attributes, the file-path list's length, the description,
    the file path (one media file-path node and the end node), then the OptionalData."""
    name = utf16(path)
    file_path = struct.pack("<BBH", 4, 4, 4 + len(name)) + name + bytes([0x7f, 0xff, 4, 0])
    return struct.pack("<IH", attributes, len(file_path)) + utf16(description) + file_path + optional_data


@dataclasses.dataclass
class Starter:
    name: str
    starter: str           # systemd-boot, unified-image, grub-ia32, refind-manual, refind-auto, boot-entry
    firmware: str          # x64 or ia32
    options: object        # what the user writes in the starter's configuration; for the
                           # boot entry the OptionalData bytes, or None for none
    cmdline: str           # what the kernel must see
    initrd: tuple          # sizes of the initrd files, in the order the starter joins them
    initrd_from: object    # loadfile2, options (the image reads the initrd= files), loader
                           # (the loader places them itself), or None without an initrd
    road: str              # pe: the PE entry; handover32: the 32-bit handover entry with the
                           # loader's block; entry32: the 32-bit protected-mode entry after
                           # the loader left boot services
    type_of_loader: int
    firmware_bug: bool = False  # the load options are a whole EFI_LOAD_OPTION record


SCENARIOS = [
    # The entry's two initrd lines become "initrd=" options ahead of the entry's options;
    # systemd-boot also offers both files joined through LoadFile2, which the image asks first.
    Starter("systemd-boot", "systemd-boot", "x64", OPTIONS + "\tx", initrd=(5000, 70000), initrd_from="loadfile2",
            road="pe", type_of_loader=0x21, cmdline="initrd=\\boot\\a.img initrd=\\b.img " + OPTIONS + "\tx"),
    # The stub passes its .cmdline section with control characters turned into blanks and
    # trailing blanks (the final line feed of a file written with echo) dropped; it offers
    # its .initrd section through LoadFile2. No nokaslr: the place is chosen at random.
    Starter("unified-image", "unified-image", "x64", 'console=ttyS0 "two words" caf\u00e9\tx\n', initrd=(300000,),
            initrd_from="loadfile2", road="pe", type_of_loader=0x21, cmdline='console=ttyS0 "two words" caf\u00e9 x'),
    # GRUB puts its image's path first. "initrdefi" loads the files into the loader's block.
    Starter("grub-ia32-linuxefi", "grub-ia32", "ia32", OPTIONS, initrd=(5000, 70000), initrd_from="loader",
            road="handover32", type_of_loader=0x21, cmdline="BOOT_IMAGE=/probe.efi " + OPTIONS),
    Starter("grub-ia32-linux", "grub-ia32", "ia32", OPTIONS, initrd=(5000, 70000), initrd_from="loader",
            road="entry32", type_of_loader=0x72, cmdline="BOOT_IMAGE=/probe.efi " + OPTIONS),
    # rEFInd appends " initrd=\FILE" to the options and offers no LoadFile2: the image reads
    # the file itself.
    Starter("refind-manual", "refind-manual", "x64", REFIND_QUOTED, initrd=(5000,), initrd_from="options",
            road="pe", type_of_loader=0x21, cmdline=REFIND_OPTIONS + " initrd=\\boot\\a.img"),
    # Found as /boot/vmlinuz-1.0 with the options of refind_linux.conf beside it and the
    # initrd of the same version; that name comes without its leading separator.
    Starter("refind-auto", "refind-auto", "x64", REFIND_QUOTED, initrd=(70000,), initrd_from="options",
            road="pe", type_of_loader=0x21, cmdline=REFIND_OPTIONS + " initrd=boot\\initrd.img-1.0"),
    # The firmware's boot manager hands over the entry's OptionalData alone, as it is.
    Starter("boot-entry-text", "boot-entry", "x64", utf16(ENTRY_OPTIONS), initrd=(5000, 70000),
            initrd_from="options", road="pe", type_of_loader=0x21, cmdline=ENTRY_OPTIONS),
    # Without the 0 unit the last file name ends where the options end.
    Starter("boot-entry-no-nul", "boot-entry", "x64", utf16(ENTRY_OPTIONS, nul=False), initrd=(5000, 70000),
            initrd_from="options", road="pe", type_of_loader=0x21, cmdline=ENTRY_OPTIONS),
    Starter("boot-entry-none", "boot-entry", "x64", None, initrd=(), initrd_from=None, road="pe",
            type_of_loader=0x21, cmdline=""),
    # A whole record inside the OptionalData: the image takes the inner OptionalData, for the
    # command line and again for the initrd= files, and warns once. The record's description
    # names a file that is not on the disk, which only a reader of the whole record tries.
    Starter("boot-entry-record", "boot-entry", "x64",
            load_option("K initrd=\\absent.img", "\\k.efi", utf16(ENTRY_OPTIONS)),
            initrd=(5000, 70000), initrd_from="options", road="pe", type_of_loader=0x21, cmdline=ENTRY_OPTIONS,
            firmware_bug=True),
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


REFIND_CONFIG = "timeout -1\ntextonly\n"  # boot the default at once, in the firmware's mode


def refind_manual_disk(scenario, name, image, initrds):
    config = (REFIND_CONFIG + "scanfor manual\ndefault_selection 1\n"
              f'menuentry "probe" {{\n    loader /probe.efi\n    initrd /boot/a.img\n'
              f"    options {scenario.options}\n}}\n")
    return u.fat_disk(name, {"EFI/BOOT/BOOTX64.EFI": h.artefact(REFIND), "EFI/BOOT/refind.conf": config.encode(),
                             "probe.efi": image, "boot/a.img": initrds[0]})


def refind_auto_disk(scenario, name, image, initrds):
    """/boot on the FAT volume itself, which rEFInd reads without a driver."""
    config = REFIND_CONFIG + "scanfor internal\ndefault_selection vmlinuz\n"
    return u.fat_disk(name, {"EFI/BOOT/BOOTX64.EFI": h.artefact(REFIND), "EFI/BOOT/refind.conf": config.encode(),
                             "boot/vmlinuz-1.0": image, "boot/initrd.img-1.0": initrds[0],
                             "boot/refind_linux.conf": f'"probe" {scenario.options}\n'.encode()})


DISKS = {"systemd-boot": systemd_boot_disk, "unified-image": unified_image, "grub-ia32": grub_ia32_disk,
         "refind-manual": refind_manual_disk, "refind-auto": refind_auto_disk}


def boot_entry(scenario, name, firmware, image, initrds):
    """The entry as a running system's efibootmgr makes it, made here by the shell on a first
    boot (which prints the firmware's map as well); the second boot, on the same variable
    store and with the startup.nsh gone, starts it from the boot manager. The map's
    descriptors and the disk."""
    files = {"k.efi": image, "boot/a.img": initrds[0], "b.img": initrds[1]} if initrds else {"k.efi": image}
    commands = ['bcfg boot add 0 fs0:\\k.efi "K"']
    if scenario.options is not None:
        files["opts.bin"] = scenario.options
        commands.append("bcfg boot -opt 0x0 fs0:\\opts.bin")  # this shell wants the index as 0x0
    descriptors = u.firmware_map_boot(name, firmware, files, commands)
    u.remove_file(name, "startup.nsh")
    return descriptors, u.fat_drive(name)


def covered(table):
    """What a table says of memory, whatever its order and however it is cut: its entries
    sorted, neighbours of one type joined."""
    joined = []
    for address, size, kind in sorted(table):
        if joined and joined[-1][2] == kind and joined[-1][0] + joined[-1][1] == address:
            joined[-1][1] += size
        else:
            joined.append([address, size, kind])
    return [tuple(entry) for entry in joined]


# GRUB's own types: runtime-services code becomes 20, a type of its own.
GRUB_E820_OF_EFI_TYPE = u.E820_OF_EFI_TYPE[:5] + [20] + u.E820_OF_EFI_TYPE[6:]


def check_same_memory(run, descriptors):
    """The table GRUB wrote itself: the memory the map describes, with GRUB's types."""
    expected = covered(u.e820_of(descriptors, GRUB_E820_OF_EFI_TYPE))
    shown = "\n".join(f"  {a:#x} {s:#x} {k}" for a, s, k in expected)
    assert covered(h.probe_e820(run)) == expected, f"e820 against the memmap, sorted:\n{shown}\n" + run.describe()


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_boot(scenario):
    name = f"uefi-loader-{scenario.name}"
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    initrds, crc, size = initrd_files(scenario, name)
    image = h.artefact(h.IMAGES["small"])
    firmware = u.firmware_args(name) if scenario.firmware == "x64" else t32.firmware32_args(name)
    if scenario.starter == "boot-entry":
        descriptors, disk = boot_entry(scenario, name, firmware, image, initrds)
    else:
        descriptors = u.firmware_map_boot(name, firmware)
        disk = DISKS[scenario.starter](scenario, name, image, initrds)
    run = h.run_qemu(name, firmware + disk, BOOT_TIMEOUT)
    run.log = u.clean_log(run.log)
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    assert facts.get("cmdline") == h.quoted_cmdline(scenario.cmdline), run.describe()
    assert facts.get("type-of-loader") == hex(scenario.type_of_loader), run.describe()
    # The PE entry builds a fresh block; a loader's own block has the image's header in it.
    assert (int(facts["xloadflags"], 16) != 0) == (scenario.road != "pe"), run.describe()
    warnings = [line for line in run.lines() if "[Firmware Bug]" in line]
    assert warnings == (FIRMWARE_BUG_WARNINGS if scenario.firmware_bug else []), run.describe()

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
    if scenario.road == "entry32":
        check_same_memory(run, descriptors)
    else:
        u.check_e820_matches(run, descriptors)
    records = h.probe_e820(run)

    if scenario.initrd:
        address, length = (int(v, 16) for v in facts["initrd"].split())
        assert length == size and facts.get("initrd-crc32") == hex(crc), run.describe()
        assert any(a <= address and address + length <= a + s for a, s, t in records if t == 1), run.describe()
        if scenario.firmware == "ia32":
            assert address + length <= FOUR_GIB, run.describe()
    else:
        assert facts.get("initrd") == "0x0 0x0", run.describe()
    # On the PE road the image asks the loader's LoadFile2 first, then reads the files the
    # options name; GRUB places the files itself.
    assert (INITRD_FROM_LOADFILE2 in run.lines()) == (scenario.initrd_from == "loadfile2"), run.describe()
    assert (INITRD_FROM_OPTIONS in run.lines()) == (scenario.initrd_from == "options"), run.describe()

    assert facts.get("vid-mode") == "0xffff", run.describe()
    assert facts.get("screen-fb") == SCREEN_FB[scenario.firmware], run.describe()
    text = GRUB_TEXT_SCREEN if scenario.road == "entry32" else NO_TEXT_SCREEN
    assert facts.get("screen-text") == text, run.describe()
    assert facts.get("secure-boot") == "0x2", run.describe()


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
    run = h.run_qemu(name, args, SHELL_TIMEOUT, monitor=u.SKIP_COUNTDOWN)
    run.log = u.clean_log(run.log)
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    assert facts.get("cmdline") == h.quoted_cmdline("fs0:\\probe.efi"), run.describe()
    u.check_e820_matches(run, u.shell_memory_map(run))
