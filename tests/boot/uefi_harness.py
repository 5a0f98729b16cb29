"""Starters of the UEFI road under OVMF x64: QEMU's -kernel, the firmware's boot manager
and shell from a FAT disk, GRUB x86_64-efi from the same disk, and OVMF with Secure Boot;
and the firmware's own memory map, as its shell prints it, against the kernel's e820 table.

Each run gets a fresh copy of the firmware's variable store. FAT disks are made with
mtools (no partition table: the firmware takes the whole disk as one file system)."""

import pathlib
import re
import shutil
import subprocess

import boot_harness as h

OVMF_CODE = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
OVMF_CODE_SECURE = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")
OVMF_VARS_SNAKEOIL = pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd")
GRUB_EFI_MODULES = pathlib.Path("/usr/lib/grub/x86_64-efi")

DISK_BYTES = 64 << 20
SHELL_PROMPT = "Shell> "

MIB = 0x100000
KERNEL_MIN = 16 * MIB
ALIGN = 2 * MIB
FOUR_GIB = 1 << 32
RAM_AT_LEAST = 900 * MIB  # of the 1 GiB each run has
LOADFLAG_RANDOMIZED = 0x2


def firmware_args(name, secure=False):
    """The pflash pair (and for Secure Boot the SMM machine it needs)."""
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    variables = h.LOG_DIR / f"{name}.vars.fd"
    shutil.copyfile(h.artefact(OVMF_VARS_SNAKEOIL if secure else OVMF_VARS), variables)
    code = OVMF_CODE_SECURE if secure else OVMF_CODE
    args = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={h.artefact(code)}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]
    if secure:
        args = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"] + args
    return args


def fat_disk(name, files):
    """A FAT disk holding files ({path on the disk: local path or bytes})."""
    disk = h.LOG_DIR / f"{name}.disk"
    disk.unlink(missing_ok=True)
    with open(disk, "wb") as f:
        f.truncate(DISK_BYTES)
    mtools = {"check": True, "capture_output": True}
    subprocess.run(["mformat", "-i", str(disk), "::"], **mtools)
    made = set()
    for target, source in files.items():
        parts = target.strip("/").split("/")
        for depth in range(1, len(parts)):
            folder = "/".join(parts[:depth])
            if folder not in made:
                subprocess.run(["mmd", "-i", str(disk), f"::/{folder}"], **mtools)
                made.add(folder)
        if isinstance(source, bytes):
            local = h.LOG_DIR / f"{name}.{parts[-1]}"
            local.write_bytes(source)
            source = local
        subprocess.run(["mcopy", "-i", str(disk), str(source), f"::/{target.strip('/')}"], **mtools)
    return fat_drive(name)


def fat_drive(name):
    """QEMU's arguments for the disk fat_disk made under name."""
    return ["-drive", f"file={h.LOG_DIR / f'{name}.disk'},format=raw,if=virtio"]


def grub_efi(name, commands):
    """GRUB x86_64-efi as one file whose menu entry runs commands (after finding the disk
    that holds /probe.efi); GRUB's console is on COM1 too."""
    config = h.LOG_DIR / f"{name}.grub.cfg"
    config.write_text(
        "serial --unit=0 --speed=115200 --word=8 --parity=no --stop=1\n"
        "terminal_input serial console\nterminal_output serial console\n"
        "set timeout=0\nsearch --no-floppy --file /probe.efi --set=root\n"
        'menuentry "probe kernel" {\n' + "".join(f"    {c}\n" for c in commands) + "    boot\n}\n")
    grub = h.LOG_DIR / f"{name}.grubx64.efi"
    subprocess.run(["grub-mkstandalone", "-O", "x86_64-efi", "-d", str(h.artefact(GRUB_EFI_MODULES)),
                    "-o", str(grub), f"boot/grub/grub.cfg={config}"], check=True, capture_output=True)
    return grub


def clean_log(text):
    """The serial log without the firmware's terminal escapes."""
    import re
    return re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", text)


class Swtpm:
    """A TPM 2.0 emulator for one run (swtpm over a UNIX socket, QEMU's tpm-crb)."""

    def __init__(self, name):
        self.state = h.LOG_DIR / f"{name}.tpm"
        shutil.rmtree(self.state, ignore_errors=True)
        self.state.mkdir(parents=True)
        self.socket = self.state / "sock"
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state}", "--ctrl",
             f"type=unixio,path={self.socket}", "--flags", "startup-clear", "--terminate"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import time
        for _ in range(50):
            if self.socket.exists():
                break
            time.sleep(0.1)

    def args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-crb,tpmdev=tpm0"]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def event_log(run):
    """The event-log table the kernel received: (version, final bytes, log bytes), or None."""
    header = None
    data = b""
    for line in run.probe_lines():
        words = line.split()
        if words[1] == "event-log":
            header = (int(words[2], 16), int(words[3], 16), int(words[4], 16))
        elif words[1] == "event-log-bytes":
            data += bytes.fromhex(words[2])
    if header is None:
        return None
    version, size, final = header
    return version, final, data[:size]


def crypto_agile_events(log):
    """The events of a crypto-agile log after its header event (the "Spec ID Event03" record), as
    (pcr, type, {algorithm: digest}, data)."""
    import struct
    header_size = struct.unpack_from("<I", log, 28)[0]
    header = log[32:32 + header_size]
    count = struct.unpack_from("<I", header, 24)[0]
    sizes = {}
    for i in range(count):
        algorithm, size = struct.unpack_from("<HH", header, 28 + 4 * i)
        sizes[algorithm] = size
    events, at = [], 32 + header_size
    while at < len(log):
        pcr, kind, digests = struct.unpack_from("<III", log, at)
        at += 12
        found = {}
        for _ in range(digests):
            algorithm = struct.unpack_from("<H", log, at)[0]
            found[algorithm] = log[at + 2:at + 2 + sizes[algorithm]]
            at += 2 + sizes[algorithm]
        size = struct.unpack_from("<I", log, at)[0]
        events.append((pcr, kind, found, log[at + 4:at + 4 + size]))
        at += 4 + size
    return events


def check_e820(run, running_at, own_conversion=True):
    """Entries that do not overlap, enough RAM, the kernel inside RAM; the image's own
    conversion (every road but a loader's entry32) leaves no two neighbours of one type
    unmerged, in the firmware's order, which need not be sorted."""
    records = h.probe_e820(run)
    facts = h.probe_facts(run)
    assert int(facts["e820"]) == len(records) > 0, run.describe()
    if own_conversion:
        for (a, a_size, a_type), (b, _, b_type) in zip(records, records[1:]):
            assert not (a + a_size == b and a_type == b_type), f"unmerged e820 entries at {b:#x}\n" + run.describe()
    ordered = sorted(records)
    for (a, a_size, _), (b, _, _) in zip(ordered, ordered[1:]):
        assert a + a_size <= b, f"overlapping e820 entries at {b:#x}\n" + run.describe()
    ram = [(a, a + size) for a, size, kind in records if kind == 1]
    assert sum(end - start for start, end in ram) >= RAM_AT_LEAST, run.describe()
    assert any(start <= running_at and running_at + ALIGN <= end for start, end in ram), \
        f"the kernel at {running_at:#x} is not in usable RAM\n" + run.describe()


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
# The shell waits 5 seconds before its startup.nsh unless a key is pressed.
SKIP_COUNTDOWN = [(lambda log: "seconds to skip" in log, "sendkey ret")]
MAP_BOOT_TIMEOUT = 60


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


def e820_of(descriptors, types=E820_OF_EFI_TYPE):
    """The image's conversion: each descriptor's e820 type from its EFI type (soft-reserved
    for RAM that carries EFI_MEMORY_SP), in the firmware's order, a descriptor added to the
    entry written last when it has that type and starts where that entry ends. Another
    converter's types may be given instead."""
    table = []
    for kind, start, pages, attribute in descriptors:
        e820 = types[kind]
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


def check_e820_matches(run, descriptors):
    """The kernel's e820 table is the firmware's map (descriptors from shell_memory_map)
    converted and merged as the image does it, entry by entry in the firmware's order, but
    for small ACPI-reclaimable pieces the image may carve out of RAM for its own tables."""
    facts = h.probe_facts(run)
    records = h.probe_e820(run)
    assert int(facts["e820"]) == len(records), run.describe()
    expected = e820_of(descriptors)
    table, carved = uncarved(records, expected)
    shown = "\n".join(f"  {a:#x} {s:#x} {k}" for a, s, k in expected)
    assert table == expected, f"e820 against the converted memmap:\n{shown}\n" + run.describe()
    assert carved <= CARVED_AT_MOST, run.describe()


def remove_file(name, target):
    """Deletes a file from the FAT disk fat_disk made under name."""
    subprocess.run(["mdel", "-i", str(h.LOG_DIR / f"{name}.disk"), f"::/{target.strip('/')}"], check=True,
                   capture_output=True)


def firmware_map_boot(name, firmware, files=None, commands=()):
    """The firmware's memory map for a boot that prints none: a boot of the shell just
    before, on the machine and variable store `firmware` gives, whose startup.nsh runs
    commands, "memmap" and a shutdown. Returns the map's descriptors. Without files the
    disk holds the startup.nsh alone, since a loader at the removable-media path would
    start before the shell. The firmware places all that is not RAM alike on each boot of
    one machine (seen with every loader here), so the next boot leaves the firmware with
    this map, up to what moves among the kinds that become RAM."""
    script = "".join(f"{c}\r\n" for c in list(commands) + ["memmap", "reset -s"]).encode()
    disk = fat_disk(name, dict(files or {}, **{"startup.nsh": script}))
    run = h.run_qemu(f"{name}-map", firmware + disk, MAP_BOOT_TIMEOUT, monitor=SKIP_COUNTDOWN)
    run.log = clean_log(run.log)
    assert run.exit_code == 0 and not run.probe_lines(), run.describe()
    return shell_memory_map(run)


def check_boot(run, scenario, firmware_bits=64):
    """The facts every UEFI boot must report, on 64-bit or 32-bit firmware: a passing
    probe, the command line, efi_info ("EL64" or "EL32"; on 32-bit firmware the system
    table, the map and the kernel below 4 GiB), the e820 table, the placement, the
    randomization flag and the handover's header. Returns the facts."""
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    expected = scenario.args if scenario.cmdline is None else scenario.cmdline
    assert facts.get("cmdline") == h.quoted_cmdline(expected), run.describe()
    tag, system_table, map_address, map_bytes, descriptor_size = facts["efi-info"].split()
    bound = FOUR_GIB if firmware_bits == 32 else 1 << 64
    assert tag == f"EL{firmware_bits}", run.describe()
    assert 0 < int(system_table, 16) < bound and 0 < int(map_address, 16) < bound, run.describe()
    assert int(map_bytes, 16) % int(descriptor_size, 16) == 0, run.describe()
    running_at = int(facts["running-at"], 16)
    assert running_at % ALIGN == 0 and running_at >= KERNEL_MIN, run.describe()
    assert running_at + ALIGN <= bound, run.describe()
    check_e820(run, running_at)
    loadflags = int(facts["loadflags"], 16)
    nokaslr = "nokaslr" in expected.split()
    assert bool(loadflags & LOADFLAG_RANDOMIZED) == (not nokaslr), run.describe()
    if nokaslr:
        assert facts.get("reloc-delta") == "0x0", run.describe()
    # The PE entry builds a fresh block; a handover loader copies the image's header into
    # its own, so the header's xloadflags show.
    xloadflags = int(facts["xloadflags"], 16)
    if "mem_encrypt=on" in expected.split():
        xloadflags &= ~0x80  # the memory-encryption request, whatever the entry
    assert (xloadflags != 0) == scenario.handover, run.describe()
    assert facts.get("secure-boot") == hex(scenario.secure_boot), run.describe()
    return facts
