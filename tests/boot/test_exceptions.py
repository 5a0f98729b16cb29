"""Boot tests of the image's own page tables and exception handling: a 64-bit loader that
maps only what the boot protocol requires, an NMI during unpacking, and a test build that
faults on purpose. Every kernel entered must find the empty interrupt table loaded."""

import re
import subprocess

import pytest

import boot_harness as h

CONSOLE_NOKASLR = f"{h.SERIAL_CONSOLE} nokaslr"
SMALL_TIMEOUT = 60
LARGE_TIMEOUT = 300
NMI_AFTER = "KASLR disabled: 'nokaslr' on cmdline."  # printed before the unpacking starts


def tight_options(image, extra=""):
    size = h.image_layout(h.IMAGES[image]).mem_size
    return f"entry=64 tight_map={size:#x} {extra}".strip()


def boots_and_passes(run):
    assert run.exit_code == h.PROBE_PASS_EXIT, "the probe kernel did not report PASS\n" + run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    h.check_handoff(run)
    return facts


TIGHT = [
    # name, image, extra loader options
    ("tight-map-entry64-1mib", "small", ""),
    ("tight-map-entry64-18mib", "small", "load=0x1200000"),
    # Loaded where it unpacks: the large kernel is unpacked in place over its own payload,
    # into memory the loader never mapped.
    ("tight-map-large-in-place", "large", "load=0x1000000"),
]


@pytest.mark.parametrize("name,image,extra", TIGHT, ids=[t[0] for t in TIGHT])
def test_tight_loader_map_boots(name, image, extra):
    args = h.loader_args(h.IMAGES[image], tight_options(image, extra), CONSOLE_NOKASLR)
    run = h.run_qemu(name, args, LARGE_TIMEOUT if image == "large" else SMALL_TIMEOUT,
                     stop_when=lambda log: h.HALT_TRAILER in log)
    maps = [l for l in run.loader_lines() if l.startswith("loader: map ")]
    assert len(maps) == 4, "the loader did not build the tight map\n" + run.describe()
    facts = boots_and_passes(run)
    if image == "large":
        assert facts.get("blob") == "ok", run.describe()


def test_entry32_kernel_sees_an_empty_interrupt_table():
    run = h.run_qemu("idtr-entry32", h.loader_args(h.IMAGES["small"], "", CONSOLE_NOKASLR), SMALL_TIMEOUT,
                     stop_when=lambda log: h.HALT_TRAILER in log)
    boots_and_passes(run)


def test_nmi_during_unpacking_is_counted_and_the_boot_goes_on():
    args = h.loader_args(h.IMAGES["large"], "", CONSOLE_NOKASLR)
    run = h.run_qemu("nmi-during-unpacking", args, LARGE_TIMEOUT,
                     stop_when=lambda log: h.HALT_TRAILER in log,
                     monitor=[(lambda log: NMI_AFTER in log, "nmi")])
    boots_and_passes(run)
    after = h.text_after_jump(run)
    assert "\nSpurious early NMIs ignored: 1\n" in after, run.describe()
    assert after.index(NMI_AFTER) < after.index("Spurious early NMIs") < after.index("probe: start"), run.describe()


def symbols(elf):
    out = subprocess.run(["nm", "-S", str(h.artefact(elf))], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) == 3:
            table[parts[2]] = (int(parts[0], 16), 0)
    return table


FAULT_ENTRIES = [("fault-report-entry32", ""), ("fault-report-entry64-tight", None)]


@pytest.mark.parametrize("name,options", FAULT_ENTRIES, ids=[f[0] for f in FAULT_ENTRIES])
def test_deliberate_fault_is_reported_and_halts(name, options):
    if options is None:
        options = tight_options("fault")
    run = h.run_qemu(name, h.loader_args(h.IMAGES["fault"], options, CONSOLE_NOKASLR), SMALL_TIMEOUT,
                     stop_when=lambda log: h.HALT_TRAILER in log, settle=1.0)
    assert run.stopped_by_harness, "the image did not stay halted (a reset?)\n" + run.describe()
    assert "probe: start" not in run.log, "the kernel was entered\n" + run.describe()

    syms = symbols(h.IMAGES["fault"].with_suffix(".elf"))
    head = syms["_head"][0]
    page_offset = ((syms["deliberate_fault_area"][0] + 0xfff) & ~0xfff) - head
    wrap_start, wrap_size = syms["deliberate_fault_unpack"]
    # The copy runs at the top of the working range the loader reports.
    working_end = int(next(m[1] for l in run.loader_lines()
                           if (m := re.search(r"image works in 0x[0-9a-f]+-(0x[0-9a-f]+)", l))), 16)
    moved = (working_end - h.image_layout(h.IMAGES["fault"]).mem_size) & ~0xfff

    m = re.search(r"\n\nUnexpected page-fault:\nError Code: ([0-9a-f]{16})\nCR2: 0x([0-9a-f]{16})\n"
                  r"RIP relative to _head: 0x([0-9a-f]{16})\n\n\nStopping\.\n\n\n -- System halted$",
                  h.text_after_jump(run))
    assert m, "no page-fault report\n" + run.describe()
    # A read, with the reserved-bit flag (QEMU's TCG leaves the present bit clear with it).
    assert int(m[1], 16) in (0x8, 0x9), "a read of a page with a reserved bit\n" + run.describe()
    assert int(m[2], 16) == moved + page_offset, run.describe()
    rip = int(m[3], 16)
    assert wrap_start - head <= rip < wrap_start - head + wrap_size, \
        f"rip offset {rip:#x} is not in the faulting function\n" + run.describe()


# Other deliberate faults of the same build, asked for by a command-line word: every vector
# no handler expects ends in a report and a halt, never in a reset (QEMU runs with
# -no-reboot, so a triple fault would end it); a page beyond the physical address width is
# refused before it is mapped.
UNEXPECTED = [
    # name, command-line word, vector, error code
    ("unexpected-gp-non-canonical", "fault_gp", 13, 0),
    ("unexpected-ud", "fault_ud", 6, 0),
]


def fault_run(name, word, options=""):
    run = h.run_qemu(name, h.loader_args(h.IMAGES["fault"], options, f"{CONSOLE_NOKASLR} {word}"), SMALL_TIMEOUT,
                     stop_when=lambda log: h.HALT_TRAILER in log, settle=1.0)
    assert run.stopped_by_harness, "the image did not stay halted (a reset?)\n" + run.describe()
    assert "probe: start" not in run.log, "the kernel was entered\n" + run.describe()
    return run


def rip_in_faulting_function(run, rip):
    syms = symbols(h.IMAGES["fault"].with_suffix(".elf"))
    head = syms["_head"][0]
    wrap_start, wrap_size = syms["deliberate_fault_unpack"]
    return wrap_start - head <= rip < wrap_start - head + wrap_size


@pytest.mark.parametrize("name,word,vector,error_code", UNEXPECTED, ids=[u[0] for u in UNEXPECTED])
@pytest.mark.parametrize("entry", ["entry32", "entry64"])
def test_unexpected_exception_is_reported_and_halts(name, word, vector, error_code, entry):
    run = fault_run(f"{name}-{entry}", word, "entry=64" if entry == "entry64" else "")
    m = re.search(r"\n\nUnexpected exception: (\d+)\nError Code: ([0-9a-f]{16})\n"
                  r"RIP relative to _head: 0x([0-9a-f]{16})\n\n\nStopping\.\n\n\n -- System halted$",
                  h.text_after_jump(run))
    assert m, "no exception report\n" + run.describe()
    assert (int(m[1]), int(m[2], 16)) == (vector, error_code), run.describe()
    assert rip_in_faulting_function(run, int(m[3], 16)), f"rip offset {m[3]} is not in the faulting function\n" + \
        run.describe()


def test_page_beyond_the_physical_width_is_refused_not_mapped():
    run = fault_run("page-fault-beyond-width", "fault_beyond_width")
    m = re.search(r"\n\nUnexpected page-fault:\nError Code: ([0-9a-f]{16})\nCR2: 0x([0-9a-f]{16})\n"
                  r"RIP relative to _head: 0x([0-9a-f]{16})\n\n\nStopping\.\n\n\n -- System halted$",
                  h.text_after_jump(run))
    assert m, "no page-fault report\n" + run.describe()
    # Not present (not mapped with a reserved bit first), a read, at 1 TiB.
    assert (int(m[1], 16), int(m[2], 16)) == (0, 1 << 40), run.describe()
    assert rip_in_faulting_function(run, int(m[3], 16)), run.describe()
