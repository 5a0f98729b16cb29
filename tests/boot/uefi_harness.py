"""Starters of the UEFI road under OVMF x64: QEMU's -kernel, the firmware's boot manager
and shell from a FAT disk, GRUB x86_64-efi from the same disk, and OVMF with Secure Boot.

Each run gets a fresh copy of the firmware's variable store. FAT disks are made with
mtools (no partition table: the firmware takes the whole disk as one file system)."""

import pathlib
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
    return ["-drive", f"file={disk},format=raw,if=virtio"]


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
