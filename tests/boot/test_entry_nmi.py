"""Boot tests of NMIs in the entry code, before the runtime interrupt table counts them: the
machine is held under QEMU's gdbstub at a chosen instruction, an NMI is raised there with
the monitor's `nmi`, and it must reach a stub that returns, after which the boot goes on
to the probe kernel's PASS. A table whose NMI gate is missing or overwritten resets the
machine instead (QEMU runs with -no-reboot, so the run ends without a report).

The move scenarios give init_size the image's own size + 4 KiB at a 16 MiB load, so the
image moves only 4 KiB up and its copy overwrites the early table and the code around it;
random placement then unpacks the kernel elsewhere."""

import dataclasses

import pytest

import boot_harness as h

MIB = 0x100000
TIMEOUT = 60
CONSOLE = h.SERIAL_CONSOLE  # random placement: a tight init_size cannot unpack in place
NMI_GATE = 2 * 16  # vector 2 of a 64-bit interrupt table
GDT_CODE64 = 0x10  # the selector the NMI gates name
COUNTED = "Spurious early NMIs ignored"


@dataclasses.dataclass
class Scenario:
    name: str
    entry: int
    steps: list        # ("break", symbol, copy) or ("watch", symbol, offset, copy), in order
    stub: tuple        # (symbol, copy) the NMI must reach
    load: int = None   # None: the header's code32_start
    init_size_over_image: int = None  # None: the header's init_size

    def __str__(self):
        return self.name


SCENARIOS = [
    # The 32-bit entry once its table is loaded, paging still off.
    Scenario("entry32-before-paging", 32, [("break", "cpu_check", "loaded")], ("on_nmi_32", "loaded")),
    # Long mode, entered from the 32-bit entry, still on the 32-bit entry's table.
    Scenario("entry32-in-long-mode", 32, [("break", "head_entry64", "loaded")], ("on_nmi_32_long_mode", "loaded")),
    # Halfway through the move, just after the copy has overwritten the GDT's 64-bit code
    # slot, or the early table's NMI gate.
    Scenario("move-overwrites-the-gdt", 64,
             [("break", "choose_paging_depth", "loaded"), ("watch", "image_gdt", GDT_CODE64, "loaded")],
             ("nmi_early_entry", "loaded"), load=16 * MIB, init_size_over_image=0x1000),
    Scenario("move-overwrites-the-early-table", 64,
             [("break", "choose_paging_depth", "loaded"), ("watch", "image_idt", NMI_GATE, "loaded")],
             ("nmi_early_entry", "loaded"), load=16 * MIB, init_size_over_image=0x1000),
    # The move done, in the copy, before the runtime table.
    Scenario("move-done", 64, [("break", "head_relocated", "moved")], ("nmi_early_entry", "loaded"),
             load=16 * MIB, init_size_over_image=0x1000),
    # The runtime table half written: its NMI gate has just been rewritten.
    Scenario("runtime-table-being-written", 64,
             [("break", "head_relocated", "moved"), ("watch", "image_idt", NMI_GATE, "moved")],
             ("nmi_early_entry", "moved"), load=16 * MIB, init_size_over_image=0x1000),
]


def copies(scenario, layout):
    """Where the image runs before and after the move."""
    load = scenario.load if scenario.load is not None else 0x100000
    init_size = layout.init_size if scenario.init_size_over_image is None else \
        layout.mem_size + scenario.init_size_over_image
    output = h.entry_output(load, h.read_header(h.IMAGES["small"]).kernel_alignment)
    moved = (output + ((init_size - layout.mem_size) & 0xffffffff)) & ~(h.PAGE - 1)
    return {"loaded": load, "moved": moved}, init_size


@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_nmi_in_the_entry_code_returns(scenario):
    layout = h.image_layout(h.IMAGES["small"])
    base, init_size = copies(scenario, layout)
    at = lambda symbol, copy, offset=0: base[copy] + layout.offset(symbol) + offset
    options = f"entry={scenario.entry}"
    if scenario.load is not None:
        options += f" load={scenario.load:#x}"
    if scenario.init_size_over_image is not None:
        options += f" init_size={init_size:#x}"
    stub = at(*scenario.stub)
    reached = []

    def nmi_at_the_stop(remote):
        for step in scenario.steps:
            if step[0] == "break":
                remote.break_at(at(step[1], step[2]))
                remote.resume_until_stop()
                remote.unbreak(at(step[1], step[2]))
            else:
                remote.watch_writes(at(step[1], step[3], step[2]))
                remote.resume_until_stop()
                remote.unwatch(at(step[1], step[3], step[2]))
        remote.monitor("nmi")
        remote.break_at(stub)
        remote.resume_until_stop()
        reached.append(remote.rip())

    run = h.run_qemu(f"nmi-{scenario.name}", h.loader_args(h.IMAGES["small"], options, CONSOLE), TIMEOUT,
                     stop_when=lambda log: h.HALT_TRAILER in log, gdb=nmi_at_the_stop)
    assert reached == [stub], f"the NMI did not reach the stub at {stub:#x} (a reset or a halt?)\n" + run.describe()
    h.check_pass(run)
    assert COUNTED not in run.log, "an NMI before the runtime table was counted\n" + run.describe()
