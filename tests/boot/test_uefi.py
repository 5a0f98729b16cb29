"""Boot tests of the UEFI road under OVMF x64: the PE entry through QEMU's -kernel, the
firmware's boot manager, its shell and GRUB's chainloader; the 64-bit handover entry
through GRUB's linuxefi and OVMF's fallback when Secure Boot refuses a -kernel image.
Each scenario checks the probe kernel's report: the command line each starter hands
over, efi_info, the e820 table, the placement and every relocation site."""

import dataclasses
import hashlib
import random
import struct
import re
import subprocess
import zlib

import pytest

import boot_harness as h
import uefi_harness as u

ZSTD_CORRUPT = ("ZSTD-compressed data is corrupt", "ZSTD-compressed data is probably corrupt")

# Seconds, measured under TCG: a -kernel boot takes about 5 s, GRUB about 6 s, the shell
# about 10 s (its startup.nsh runs after a 5-second countdown).
BOOT_TIMEOUT = 60
SHELL_TIMEOUT = 90


@dataclasses.dataclass
class Scenario:
    name: str
    starter: str             # kernel, secure-kernel, boot-manager, shell, grub-chainloader, grub-linuxefi
    args: str = ""           # what the user gives the starter
    cmdline: object = None   # what the kernel must see; None: args as given
    handover: bool = False   # entered through the 64-bit handover entry with a loader's block
    rng: bool = False        # -device virtio-rng-pci
    image: str = "small"
    initrd: tuple = ()       # sizes of random files: one for -initrd, or initrd= files on the disk
    secure_boot: int = 2     # the block's secure_boot: 2 disabled, 3 enabled
    signed: bool = False     # the image signed with the snakeoil key
    cpu: object = None       # -cpu MODEL


SCENARIOS = [
    Scenario("kernel-append", "kernel", 'console=ttyS0 "quoted words"  two\tblanks'),
    Scenario("kernel-nokaslr", "kernel", "nokaslr"),
    Scenario("kernel-rng", "kernel", "rng", rng=True),
    Scenario("kernel-large", "kernel", "large", image="large"),
    # More than 2047 bytes and no blank: cut to nothing, with the message, and the boot goes on.
    Scenario("kernel-too-long", "kernel", "x" * 2100, cmdline=""),
    # The boot manager starting \EFI\BOOT\BOOTX64.EFI passes no load options.
    Scenario("boot-manager", "boot-manager", cmdline=""),
    # The shell passes the whole typed line, program path and quotes included.
    Scenario("shell", "shell", 'nokaslr "two words"', cmdline='fs0:\\probe.efi nokaslr "two words"'),
    # GRUB parses the words: the quotes go, the arguments alone are the load options.
    Scenario("grub-chainloader", "grub-chainloader", 'nokaslr "two words"', cmdline="nokaslr two words"),
    Scenario("grub-linuxefi", "grub-linuxefi", 'nokaslr "two words"',
             cmdline='BOOT_IMAGE=/probe.efi nokaslr "two words"', handover=True),
    Scenario("secure-boot-kernel", "secure-kernel", "nokaslr secure", handover=True, secure_boot=3),
    # The signed image from the disk under Secure Boot: the PE entry, state "enabled".
    Scenario("secure-boot-manager", "secure-boot-manager", cmdline="", signed=True, secure_boot=3),
    # -initrd: offered through LoadFile2; QEMU appends " initrd=initrd" to the options.
    Scenario("kernel-initrd", "kernel", "nokaslr", cmdline="nokaslr initrd=initrd", initrd=(300000,)),
    # initrd= files on the image's own volume, leading separators skipped, concatenated.
    Scenario("shell-initrd-files", "shell", "nokaslr initrd=/boot/a.img initrd=\\b.img", initrd=(5000, 70000),
             cmdline="fs0:\\probe.efi nokaslr initrd=/boot/a.img initrd=\\b.img"),
    # CPU models without SEV or TDX: an AMD one whose CPUID looks like SEV, an Intel one;
    # CPUID leaf 0x21 lies above the maximum leaf of both.
    Scenario("kernel-epyc-mem-encrypt-on", "kernel", "nokaslr mem_encrypt=on", cpu="EPYC"),
    Scenario("kernel-intel-mem-encrypt-on", "kernel", "nokaslr mem_encrypt=on", cpu="Skylake-Client"),
]

SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"


def signed_copy(image_path, name):
    """The image signed with the key OVMF's snakeoil variables trust."""
    key = h.LOG_DIR / f"{name}.key"
    signed = h.LOG_DIR / f"{name}.signed.efi"
    subprocess.run(["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", str(key)],
                   check=True, capture_output=True)
    subprocess.run(["sbsign", "--key", str(key), "--cert", SNAKEOIL_CERT, "--output", str(signed),
                    str(h.artefact(image_path))], check=True, capture_output=True)
    return signed


def initrd_files(scenario, name):
    """Random files of the scenario's sizes, and the CRC-32 of their concatenation."""
    files, data = [], b""
    for i, size in enumerate(scenario.initrd):
        content = random.Random(f"{name}-{i}").randbytes(size)
        path = h.LOG_DIR / f"{name}.initrd{i}"
        path.write_bytes(content)
        files.append(path)
        data += content
    return files, zlib.crc32(data), len(data)


def starter_args(scenario, image_path, name, initrds=()):
    s = scenario.starter
    if s in ("kernel", "secure-kernel"):
        args = (u.firmware_args(name, secure=s == "secure-kernel") +
                ["-kernel", str(h.artefact(image_path)), "-append", scenario.args])
        if initrds:
            args += ["-initrd", str(initrds[0])]
        return args
    if s in ("boot-manager", "secure-boot-manager"):
        return (u.firmware_args(name, secure=s == "secure-boot-manager") +
                u.fat_disk(name, {"EFI/BOOT/BOOTX64.EFI": image_path}))
    args = u.firmware_args(name)
    if s == "shell":
        line = f"fs0:\\probe.efi {scenario.args}\r\n".encode()
        files = {"probe.efi": image_path, "startup.nsh": line}
        # The names the options give, on the disk.
        names = re.findall(r"initrd=[/\\]*(\S+)", scenario.args)
        for target, source in zip(names, initrds):
            files[target.replace("\\", "/")] = source
        return args + u.fat_disk(name, files)
    command = {"grub-chainloader": "chainloader", "grub-linuxefi": "linuxefi"}[s]
    grub = u.grub_efi(name, [f"{command} /probe.efi {scenario.args}"])
    return args + u.fat_disk(name, {"EFI/BOOT/BOOTX64.EFI": grub, "probe.efi": image_path})


def boot(scenario, name=None, image_path=None, stop_when=None, timeout=None, initrds=(), extra=()):
    name = name or f"uefi-{scenario.name}"
    image_path = image_path or h.IMAGES[scenario.image]
    if scenario.signed:
        image_path = signed_copy(image_path, name)
    args = starter_args(scenario, image_path, name, initrds)
    if scenario.rng:
        args += ["-device", "virtio-rng-pci"]
    args += list(extra)
    if scenario.cpu:
        args += ["-cpu", scenario.cpu]
    timeout = timeout or (SHELL_TIMEOUT if scenario.starter == "shell" else BOOT_TIMEOUT)
    run = h.run_qemu(name, args, timeout, stop_when=stop_when)
    run.log = u.clean_log(run.log)
    return run


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_boot(scenario):
    name = f"uefi-{scenario.name}"
    initrds, crc, size = initrd_files(scenario, name)
    run = boot(scenario, initrds=initrds)
    facts = u.check_boot(run, scenario)
    if initrds:
        # Byte-exact, in one block below 4 GiB (initrd_addr_max of the block), in RAM.
        address, length = (int(v, 16) for v in facts["initrd"].split())
        assert length == size and facts.get("initrd-crc32") == hex(crc), run.describe()
        assert 0 < address and address + length <= 0x80000000, run.describe()
        assert any(a <= address and address + length <= a + s for a, s, t in h.probe_e820(run) if t == 1), \
            run.describe()
    else:
        assert facts.get("initrd") == "0x0 0x0", run.describe()
    if len(scenario.args) > 2047:
        assert "EFI stub: ERROR: Command line is too long: truncated to 0 bytes" in run.lines(), run.describe()


def place(facts):
    return facts["running-at"], facts["reloc-delta"]


@pytest.mark.parametrize("rng", [True, False], ids=["rng", "entropy-only"])
def test_placement_varies(rng):
    """Two boots place the kernel differently, with the firmware's RNG protocol and, from
    the boot entropy alone, without it."""
    scenario = Scenario("varies", "kernel", "varies", rng=rng)
    places = []
    for i in range(2):
        run = boot(scenario, name=f"uefi-varies-{'rng' if rng else 'entropy'}-{i}")
        places.append(place(u.check_boot(run, scenario)))
    assert places[0] != places[1], f"two boots placed the kernel alike: {places}"


def test_nokaslr_place_is_fixed():
    """nokaslr: the lowest fitting place at or above 16 MiB and the link-time virtual base,
    whatever the RNG says."""
    places = []
    for i in range(2):
        scenario = Scenario("fixed", "kernel", "nokaslr", rng=True)
        run = boot(scenario, name=f"uefi-fixed-{i}")
        places.append(place(u.check_boot(run, scenario)))
    assert places[0] == places[1], places


def test_corrupt_payload_returns_to_the_firmware():
    """A spoiled payload ends in the decompression messages and Exit; the firmware goes on
    to its next boot option, the shell, and the kernel is never entered."""
    image = h.spoiled_copy(h.IMAGES["small"], "uefi-corrupt",
                           lambda hdr: hdr.payload_file_offset + hdr.payload_length // 2, lambda b: b ^ 0x5a)
    failed = "EFI stub: ERROR: efi_stub_entry() failed!"
    scenario = Scenario("corrupt", "kernel", "nokaslr")
    run = boot(scenario, name="uefi-corrupt", image_path=image,
               stop_when=lambda log: failed in log and u.SHELL_PROMPT in log.split(failed, 1)[1])
    lines = run.lines()
    assert run.stopped_by_harness, run.describe()
    assert not run.probe_lines(), run.describe()
    warnings = [l for l in lines if l.startswith("EFI stub: WARNING: Decompression failed: ")]
    assert len(warnings) == 1 and warnings[0].endswith(ZSTD_CORRUPT), run.describe()
    at = lines.index(warnings[0])
    assert lines[at + 1:at + 3] == ["EFI stub: ERROR: Failed to decompress kernel", failed], run.describe()


def test_missing_initrd_file_returns_to_the_firmware():
    """An "initrd=" file that is not on the volume: the error names it, the load fails
    with EFI_NOT_FOUND, the flow gives up and the kernel is never entered."""
    name = "uefi-initrd-missing"
    line = b"fs0:\\probe.efi nokaslr initrd=/absent.img\r\n"
    args = u.firmware_args(name) + u.fat_disk(name, {"probe.efi": h.IMAGES["small"], "startup.nsh": line})
    failed = "EFI stub: ERROR: efi_stub_entry() failed!"
    run = h.run_qemu(name, args, SHELL_TIMEOUT, stop_when=lambda log: failed in log)
    run.log = u.clean_log(run.log)
    lines = run.lines()
    assert run.stopped_by_harness and not run.probe_lines(), run.describe()
    at = lines.index("EFI stub: ERROR: Failed to open file: absent.img")
    assert lines[at + 1:at + 3] == ["EFI stub: ERROR: Failed to load initrd: 0x800000000000000e", failed], \
        run.describe()


SHA256 = 0x000b
TAGGED_INITRD = 0x8f3b22ec
TAGGED_LOAD_OPTIONS = 0x8f3b22ed


def test_tpm_event_log():
    """With a TPM, the load options and the initrd are measured into PCR 9, and the kernel
    receives the firmware's event log holding both events; their digests are those of the
    bytes the test handed over, and the log replays to the PCR 9 the TPM reports."""
    scenario = Scenario("tpm", "kernel", "nokaslr", cmdline="nokaslr initrd=initrd", initrd=(200000,))
    name = "uefi-tpm"
    initrds, crc, size = initrd_files(scenario, name)
    tpm = u.Swtpm(name)
    try:
        run = boot(scenario, initrds=initrds, extra=tpm.args())
    finally:
        tpm.stop()
    facts = u.check_boot(run, scenario)
    assert facts.get("initrd-crc32") == hex(crc), run.describe()
    assert "EFI stub: Measured initrd data into PCR 9" in run.lines(), run.describe()
    table = u.event_log(run)
    assert table is not None, run.describe()
    version, _, log = table
    assert version == 2, run.describe()
    tagged = {}
    # Replayed, the log's PCR 9 events give the value the TPM itself reports.
    replay = bytes(32)
    for pcr, kind, digests, data in u.crypto_agile_events(log):
        if pcr == 9 and kind != 3:  # EV_NO_ACTION events are not extended
            replay = hashlib.sha256(replay + digests[SHA256]).digest()
        if pcr == 9 and kind == 6:
            event_id, data_size = struct.unpack_from("<II", data)
            tagged[event_id] = (digests, data[8:8 + data_size])
    assert facts.get("pcr9-sha256") == replay.hex(), run.describe()
    initrd_digests, initrd_text = tagged[TAGGED_INITRD]
    assert initrd_text == b"Quarn initrd\0"
    assert initrd_digests[SHA256] == hashlib.sha256(initrds[0].read_bytes()).digest()
    options_digests, options_text = tagged[TAGGED_LOAD_OPTIONS]
    assert options_text == b"LOADED_IMAGE::LoadOptions\0"
    # The load options as the firmware gave them: UTF-16, with or without its final NUL.
    options = "nokaslr initrd=initrd".encode("utf-16-le")
    assert options_digests[SHA256] in (hashlib.sha256(options).digest(),
                                       hashlib.sha256(options + b"\0\0").digest()), run.describe()
