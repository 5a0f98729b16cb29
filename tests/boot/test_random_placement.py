"""Boot tests of the random placement: a handful of boots per starter (the probe loader's
two entries and GRUB's `linux`, under SeaBIOS), each checked on its own (2 MiB-aligned
physical place in usable RAM, virtual base inside the kernel mapping area, every
relocation site right, nothing that must survive overlapped) and together (the places
vary from boot to boot); then the memory options and the ACPI root pointer."""

import pathlib
import shutil
import struct
import subprocess

import pytest

import boot_harness as h
from test_grub import boot_with_grub

MIB = 0x100000
GIB = 0x40000000
ALIGN = 2 * MIB
KERNEL_MAP_SIZE = GIB
BIG_MACHINE = "6G"  # RAM [1 MiB, 3 GiB) and [4 GiB, 7 GiB) on QEMU's pc machine
BOOTS = 4
LOADER_TIMEOUT = 60
GRUB_TIMEOUT = 120
EFI_TIMEOUT = 180
OVMF_CODE = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
LOADER_ACPI_TABLES = 0x24000  # where the probe loader's srat= option builds its tables
CONSOLE = h.SERIAL_CONSOLE


def output_span(image):
    """max(payload_output_size, kernel_mem_size) rounded up to 2 MiB: what the kernel takes.
    Both are u32 values in the image's read-only data, at their symbols' file offsets."""
    layout = h.image_layout(image)
    data = pathlib.Path(image).read_bytes()
    value = lambda name: struct.unpack_from("<I", data, layout.symbols[name])[0]
    size = max(value("payload_output_size"), value("kernel_mem_size"))
    return (size + ALIGN - 1) // ALIGN * ALIGN


def initrd_file(name):
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    path = h.LOG_DIR / f"{name}.initrd"
    path.write_bytes(bytes(range(256)) * (8 * MIB // 256))
    return path


def overlaps(a_start, a_size, b_start, b_size):
    return a_start < b_start + b_size and b_start < a_start + a_size


def placement(run, image):
    """The kernel's physical and virtual place in one randomized boot, after checking
    everything a single boot must show."""
    assert run.exit_code == h.PROBE_PASS_EXIT, "the probe kernel did not report PASS\n" + run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS" and not [l for l in run.probe_lines() if " BAD" in l], run.describe()
    h.check_handoff(run)
    assert int(facts["loadflags"], 16) & 0x2, "loadflags bit 1 is clear\n" + run.describe()
    span = output_span(image)
    physical = int(facts["running-at"], 16)
    virtual = h.OUTPUT_MINIMUM + int(facts["reloc-delta"], 16)
    assert physical % ALIGN == 0 and physical >= h.OUTPUT_MINIMUM, run.describe()
    assert virtual % ALIGN == 0 and h.OUTPUT_MINIMUM <= virtual <= KERNEL_MAP_SIZE - span, run.describe()
    ram = [(a, s) for a, s, t in h.probe_e820(run) if t == 1]
    assert any(a <= physical and physical + span <= a + s for a, s in ram), \
        f"[{physical:#x}, +{span:#x}) is not inside one RAM range\n" + run.describe()

    # What had to survive: the running image (found through its GDT), the initrd, the block.
    layout = h.image_layout(image)
    running_copy = int(facts["gdtr"].split()[0], 16) - layout.offset("image_gdt")
    initrd_at, initrd_size = (int(v, 16) for v in facts["initrd"].split())
    block = int(facts["rsi"], 16)
    for what, start, size in (("image", running_copy, layout.mem_size), ("initrd", initrd_at, initrd_size),
                              ("block", block, h.PAGE)):
        assert not overlaps(physical, span, start, size), \
            f"the kernel [{physical:#x}, +{span:#x}) overlaps the {what} [{start:#x}, +{size:#x})\n" + run.describe()
    return physical, virtual


def loader_boot(name, options, cmdline, memory=BIG_MACHINE, initrd=True, cpu=None):
    image = h.IMAGES["small"]
    args = h.loader_args(image, options, cmdline, initrd_file(name) if initrd else None, cpu)
    return h.run_qemu(name, args, LOADER_TIMEOUT, stop_when=lambda log: h.HALT_TRAILER in log, memory=memory)


def grub_boot(name, cmdline, memory=BIG_MACHINE):
    return boot_with_grub(name, h.IMAGES["small"], cmdline, timeout=GRUB_TIMEOUT, initrd=initrd_file(name),
                          stop_when=lambda log: h.HALT_TRAILER in log, memory=memory)


def boot(starter, name, cmdline, memory=BIG_MACHINE, options=""):
    if starter == "grub":
        return grub_boot(name, cmdline, memory)
    entry = {"loader-entry32": "", "loader-entry64": "entry=64",
             # A 64-bit loader that maps only what the protocol requires: the kernel's new
             # place, the initrd and the firmware's tables are reached through page faults.
             "loader-tight64": f"entry=64 tight_map={h.image_layout(h.IMAGES['small']).mem_size:#x}",
             # A processor with 5-level paging: the road switches to it before placing.
             "loader-la57": ""}[starter]
    cpu = "qemu64,+la57" if starter == "loader-la57" else None
    return loader_boot(name, f"{entry} {options}".strip(), cmdline, memory, cpu=cpu)


STARTERS = ["loader-entry32", "loader-entry64", "loader-tight64", "loader-la57", "grub"]


def ids(prefix):
    """Scenario names unique across the file: CTest names them by the parameter alone."""
    return lambda starter: f"{prefix}-{starter}"


@pytest.mark.parametrize("starter", STARTERS, ids=ids("varies"))
def test_place_varies(starter):
    """Each boot lands somewhere valid; the boots do not all land in one place."""
    places = [placement(boot(starter, f"kaslr-{starter}-{i}", CONSOLE), h.IMAGES["small"]) for i in range(BOOTS)]
    physical = {p for p, _ in places}
    virtual = {v for _, v in places}
    assert len(physical) > 1, f"every boot at physical {physical}"
    assert len(virtual) > 1, f"every boot at virtual {virtual}"


@pytest.mark.parametrize("starter", STARTERS, ids=ids("above-4gib"))
def test_place_above_4gib(starter):
    """With every position below 4 GiB reserved ([16 MiB, 3 GiB + 16 MiB)), the kernel goes
    into the RAM above 4 GiB, which the road maps only when it gets there."""
    for i in range(2):
        run = boot(starter, f"kaslr-high-{starter}-{i}", f"{CONSOLE} memmap=3G#16M")
        physical, _ = placement(run, h.IMAGES["small"])
        assert physical >= 4 * GIB, run.describe()


@pytest.mark.parametrize("starter", ["loader-entry32", "grub"], ids=ids("mem-1g"))
def test_mem_option_keeps_the_kernel_below(starter):
    for i in range(2):
        run = boot(starter, f"kaslr-mem-{starter}-{i}", f"{CONSOLE} mem=1G")
        physical, _ = placement(run, h.IMAGES["small"])
        assert physical + output_span(h.IMAGES["small"]) <= GIB, run.describe()


@pytest.mark.parametrize("starter", ["loader-entry32", "grub"], ids=ids("memmap"))
def test_memmap_reservation_is_never_overlapped(starter):
    # RAM [1 MiB, 1 GiB) with [128 MiB, 896 MiB) reserved: what is left is [16 MiB, 128 MiB)
    # and [896 MiB, 1 GiB), each with room for only a few positions.
    span = output_span(h.IMAGES["small"])
    for i in range(3):
        run = boot(starter, f"kaslr-memmap-{starter}-{i}", f"{CONSOLE} memmap=768M#128M", memory="1G")
        physical, _ = placement(run, h.IMAGES["small"])
        assert not overlaps(physical, span, 128 * MIB, 768 * MIB), run.describe()


def test_reserved_range_over_ram_is_never_used():
    """The loader lays a reserved [256 MiB, 768 MiB) over the firmware's RAM entry [1 MiB,
    1 GiB) and lists [768 MiB, 896 MiB) as RAM a second time: the reserved range wins where
    the two overlap, so no boot places the kernel over it (half of the RAM's positions lie
    there)."""
    span = output_span(h.IMAGES["small"])
    places = set()
    for i in range(8):
        run = loader_boot(f"kaslr-e820-overlap-{i}", "e820=256M:512M:2 e820=768M:128M:1", CONSOLE, memory="1G")
        assert any(l.startswith("loader: e820 ") and l.endswith(" entries with the scenario's") for l in run.lines()), \
            run.describe()
        assert (256 * MIB, 512 * MIB, 2) in h.probe_e820(run), run.describe()
        physical, _ = placement(run, h.IMAGES["small"])
        assert not overlaps(physical, span, 256 * MIB, 512 * MIB), run.describe()
        places.add(physical)
    assert len(places) > 1, places


def test_initrd_in_the_middle_is_never_overlapped():
    """Only [90 MiB, 110 MiB) left ([16 MiB, 90 MiB) reserved, memory cut at 110 MiB) with
    the initrd at [96 MiB, 104 MiB) in its middle: of the window's positions for the 6 MiB
    kernel only 90 MiB and 104 MiB keep clear of it."""
    assert output_span(h.IMAGES["small"]) == 6 * MIB
    for i in range(4):
        run = loader_boot(f"kaslr-initrd-middle-{i}", "initrd_at=0x6000000", f"{CONSOLE} memmap=74M#16M mem=110M",
                          memory="1G")
        physical, _ = placement(run, h.IMAGES["small"])
        assert physical in (90 * MIB, 104 * MIB), run.describe()


@pytest.mark.parametrize("starter", ["loader-entry32", "grub"], ids=ids("acpi-rsdp"))
def test_kernel_gets_the_firmware_root_pointer(starter):
    run = boot(starter, f"acpi-rsdp-{starter}", CONSOLE)
    placement(run, h.IMAGES["small"])
    rsdp = h.probe_facts(run)["acpi-rsdp"].split()
    # SeaBIOS keeps it in the BIOS area; nothing on these roads passes one in the block.
    assert rsdp[1:] == ["valid"] and 0xe0000 <= int(rsdp[0], 16) < 0x100000, run.describe()


def test_acpi_rsdp_option_picks_the_srat():
    """The loader builds tables whose SRAT names [1 GiB, 1.5 GiB) as the only fixed memory;
    "acpi_rsdp=" points the image at them, so every position lies inside that range. The
    kernel is still handed the firmware's root pointer."""
    span = output_span(h.IMAGES["small"])
    for i in range(3):
        run = loader_boot(f"acpi-rsdp-option-{i}", "srat=0x40000000:0x20000000",
                          f"{CONSOLE} acpi_rsdp={LOADER_ACPI_TABLES:#x}")
        assert f"loader: acpi root pointer {LOADER_ACPI_TABLES:#x} srat 0x40000000 size 0x20000000" in run.lines(), \
            run.describe()
        physical, _ = placement(run, h.IMAGES["small"])
        assert GIB <= physical and physical + span <= GIB + 512 * MIB, run.describe()
        rsdp = h.probe_facts(run)["acpi-rsdp"].split()
        assert rsdp[1:] == ["valid"] and int(rsdp[0], 16) != LOADER_ACPI_TABLES, run.describe()


def test_nokaslr_on_a_big_machine():
    run = loader_boot("nokaslr-6g", "", f"{CONSOLE} nokaslr")
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts["running-at"] == hex(h.OUTPUT_MINIMUM) and facts["reloc-delta"] == "0x0", run.describe()
    assert not int(facts["loadflags"], 16) & 0x2, run.describe()
    assert "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n" in h.text_after_jump(run), run.describe()


def grub_efi_boot(name, cmdline, memory=BIG_MACHINE):
    """OVMF starts a standalone GRUB (x86_64-efi) from a FAT disk; its "linux" command
    enters the 32-bit entry after leaving boot services, with efi_info describing the EFI
    memory map and the system table."""
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    disk, variables = h.LOG_DIR / f"{name}.fat", h.LOG_DIR / f"{name}.vars"
    subprocess.run([str(h.SOURCE_DIR / "make_grub_efi_disk.sh"), str(h.artefact(h.IMAGES["small"])), str(disk),
                    cmdline, str(initrd_file(name))], check=True, capture_output=True)
    shutil.copyfile(h.artefact(OVMF_VARS), variables)
    args = ["-drive", f"if=pflash,format=raw,readonly=on,file={h.artefact(OVMF_CODE)}",
            "-drive", f"if=pflash,format=raw,file={variables}", "-drive", f"file={disk},format=raw,if=ide"]
    return h.run_qemu(name, args, EFI_TIMEOUT, stop_when=lambda log: h.HALT_TRAILER in log, memory=memory)


def test_grub_efi_places_by_the_efi_memory_map():
    """Each boot lands in one EFI conventional-memory descriptor (the e820 table GRUB made
    also counts its own and the firmware's boot-services memory as RAM), the places vary,
    and the root pointer is the firmware's, from its configuration tables."""
    places = []
    for i in range(3):
        run = grub_efi_boot(f"kaslr-grub-efi-{i}", CONSOLE)
        places.append(placement(run, h.IMAGES["small"]))
        facts = h.probe_facts(run)
        count, _, kind = facts["efi-map"].split()
        assert int(count) > 0 and kind in ("7", "15"), run.describe()
        rsdp = facts["acpi-rsdp"].split()
        assert rsdp[1:] == ["valid"] and int(rsdp[0], 16) >= MIB, run.describe()
    assert len({p for p, _ in places}) > 1 and len({v for _, v in places}) > 1, places
