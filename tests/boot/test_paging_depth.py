"""Boot tests of the paging-depth choice: on a processor with 5-level paging
(`-cpu qemu64,+la57`) and without, entered in either depth through the probe loader and
through GRUB `linux`. The probe kernel reports CR4 (LA57 is bit 12) and, when the command
line asks, checks that the low memory a switch borrows holds the loader's pattern again."""

import pytest

import boot_harness as h

LA57_CPU = "qemu64,+la57"
CR4_LA57 = 1 << 12
PATTERN = 0x5eed1e57
CONSOLE = f"{h.SERIAL_CONSOLE} nokaslr probe_low_pattern={PATTERN:#010x}"
SMALL_TIMEOUT = 60
LARGE_TIMEOUT = 300
GRUB_TIMEOUT = 120


def cr4_five_level(run):
    return bool(int(h.probe_facts(run)["cr4"], 16) & CR4_LA57)


def check_passes(run):
    assert run.exit_code == h.PROBE_PASS_EXIT, "the probe kernel did not report PASS\n" + run.describe()
    assert h.probe_facts(run).get("result") == "PASS", run.describe()
    h.check_handoff(run)


def tight(image):
    return f"tight_map={h.image_layout(h.IMAGES[image]).mem_size:#x}"


# name, image, cpu, loader options (a function of nothing, for sizes read at run time),
# command line (None: no command line), kernel in 5-level paging, low memory checked
SCENARIOS = [
    # The 32-bit entry builds 4-level tables; on an LA57 processor the image switches up.
    ("entry32-la57-up", "small", LA57_CPU, lambda: "", CONSOLE, True, True),
    ("entry32-la57-no5lvl", "small", LA57_CPU, lambda: "", f"{CONSOLE} no5lvl", False, True),
    # The 64-bit entry in 4-level paging, switched up; and on the loader's tight map, where
    # the whole unpacking maps its pages on demand through a PML5.
    ("entry64-la57-up", "small", LA57_CPU, lambda: "entry=64", CONSOLE, True, True),
    ("entry64-la57-up-tight-large", "large", LA57_CPU, lambda: f"entry=64 load=0x1000000 {tight('large')}",
     CONSOLE, True, True),
    # Entered in 5-level paging: kept, or switched down by "no5lvl" or a missing command line.
    ("entry64-five-level-kept", "small", LA57_CPU, lambda: "entry=64 five_level=1", CONSOLE, True, True),
    ("entry64-five-level-no5lvl-down", "small", LA57_CPU, lambda: "entry=64 five_level=1",
     f"{CONSOLE} no5lvl", False, True),
    ("entry64-five-level-no-cmdline-down", "small", LA57_CPU, lambda: "entry=64 five_level=1", None, False, False),
    ("entry64-five-level-tight-no5lvl-down", "small", LA57_CPU, lambda: f"entry=64 five_level=1 {tight('small')}",
     f"{CONSOLE} no5lvl", False, True),
    # Without LA57 nothing switches.
    ("entry64-no-la57", "small", "qemu64", lambda: "entry=64", CONSOLE, False, True),
]


@pytest.mark.parametrize("name,image,cpu,options,cmdline,five,low", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_depth(name, image, cpu, options, cmdline, five, low):
    loader_options = f"{options()} low_pattern={PATTERN:#x}".strip()
    args = h.loader_args(h.IMAGES[image], loader_options, cmdline, cpu=cpu)
    run = h.run_qemu(name, args, LARGE_TIMEOUT if image == "large" else SMALL_TIMEOUT,
                     stop_when=lambda log: h.HALT_TRAILER in log)
    check_passes(run)
    assert cr4_five_level(run) == five, f"CR4.LA57 should be {int(five)}\n" + run.describe()
    if low:
        assert h.probe_facts(run).get("low-memory") == "ok", run.describe()


@pytest.mark.parametrize("no5lvl", [False, True], ids=["up", "no5lvl"])
def test_grub_on_an_la57_processor(no5lvl):
    name = "grub-la57" + ("-no5lvl" if no5lvl else "")
    cmdline = f"{h.SERIAL_CONSOLE} nokaslr" + (" no5lvl" if no5lvl else "")
    iso = h.make_grub_iso(h.IMAGES["small"], cmdline, name)
    run = h.run_qemu(name, ["-cdrom", str(iso), "-boot", "d", "-cpu", LA57_CPU], GRUB_TIMEOUT)
    check_passes(run)
    assert cr4_five_level(run) == (not no5lvl), run.describe()


# The real-mode setup's block lies in conventional memory (QEMU -kernel: 0x10000; GRUB
# linux16: 0x90000, close below the borrowed pages), which the switch must leave intact.
REALMODE = [("qemu-kernel", None), ("grub-linux16", "linux16")]


@pytest.mark.parametrize("name,linux_command", REALMODE, ids=[r[0] for r in REALMODE])
def test_realmode_setup_on_an_la57_processor(name, linux_command):
    cmdline = f"{h.SERIAL_CONSOLE} nokaslr quiet"
    if linux_command is None:
        args = ["-kernel", str(h.artefact(h.IMAGES["small"])), "-append", cmdline]
        timeout = SMALL_TIMEOUT
    else:
        iso = h.make_grub_iso(h.IMAGES["small"], cmdline, f"la57-{name}", linux_command=linux_command)
        args = ["-cdrom", str(iso), "-boot", "d"]
        timeout = GRUB_TIMEOUT
    run = h.run_qemu(f"la57-{name}", args + ["-cpu", LA57_CPU], timeout)
    check_passes(run)
    assert cr4_five_level(run), run.describe()
