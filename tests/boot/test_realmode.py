"""Boot tests of the real-mode setup: PC BIOS loaders under SeaBIOS enter the image at its
16-bit entry (QEMU's own -kernel with the setup at 0x10000 and the command line at
0x20000; GRUB's linux16 with the setup at 0x90000). The setup gathers what the BIOS knows,
switches to protected mode and enters the 32-bit entry; the probe kernel reports the
block it was handed."""

import pathlib
import struct
import subprocess

import pytest

import boot_harness as h

KERNEL_TIMEOUT = 60
GRUB_TIMEOUT = 120
HALT_SETTLE = 2.0
GRUB_CMDLINE_PREFIX = "BOOT_IMAGE=/boot/probe.img "
QUIET = f"{h.SERIAL_CONSOLE} nokaslr quiet"
SETUP_DEBUG_LINE = "early console in setup code"
SETUP_EDD_LINE = "Probing EDD (edd=off to disable)... ok"
MIB = 0x100000


def boot_kernel(name, cmdline, extra=(), stop_when=None, monitor=None, memory="1G"):
    args = ["-kernel", str(h.artefact(h.IMAGES["small"])), "-append", cmdline] + list(extra)
    return h.run_qemu(name, args, KERNEL_TIMEOUT, stop_when=stop_when, monitor=monitor,
                      settle=HALT_SETTLE, memory=memory)


def boot_grub(name, cmdline, linux_command, monitor=None, pause=None):
    # Keys sent on GRUB's "loading" line need time to arrive before the image reads them.
    if pause is None:
        pause = 1 if monitor else 0
    iso = h.make_grub_iso(h.IMAGES["small"], cmdline, name, linux_command=linux_command, pause=pause)
    return h.run_qemu(name, ["-cdrom", str(iso), "-boot", "d"], GRUB_TIMEOUT, monitor=monitor)


check_pass = h.check_pass


def text_before_kernel(run):
    return run.log.split("probe: start")[0]


def test_qemu_kernel_boots_through_the_setup():
    cmdline = f"{QUIET} some=\"quoted words\" x"
    run = boot_kernel("realmode-qemu-kernel", cmdline)
    facts = check_pass(run)
    assert facts.get("cmdline") == h.quoted_cmdline(cmdline), run.describe()
    assert facts.get("type-of-loader") == "0xb0", run.describe()
    # The loader's loaded-high flag and heap flag, copied with the header.
    assert facts.get("loadflags") == "0x81", run.describe()
    # The block is the setup's own, in its segment at 0x10000.
    assert 0x10000 < int(facts["rsi"], 16) < 0x20000, run.describe()
    # "quiet" and no "debug": the setup writes nothing.
    assert SETUP_DEBUG_LINE not in run.log and "Probing EDD" not in run.log, run.describe()

    # The memory map the BIOS gives, as GRUB's own "linux" hands it over on this machine.
    grub = boot_grub("realmode-e820-reference", QUIET, "linux")
    check_pass(grub)
    assert h.probe_e820(run) == h.probe_e820(grub) and h.probe_e820(run), run.describe() + grub.describe()
    assert facts.get("e820") == str(len(h.probe_e820(run))), run.describe()

    # The older counts: KiB above 1 MiB up to the end of the RAM there (E801), and the
    # INT 15h AH = 0x88 count, which SeaBIOS caps at 63 MiB.
    ram_at_1mib = [r for r in h.probe_e820(run) if r[0] == MIB and r[2] == 1]
    assert ram_at_1mib, run.describe()
    above_1mib_kib = ram_at_1mib[0][1] // 1024
    assert int(facts["alt-mem-k"], 16) == above_1mib_kib, run.describe()
    assert int(facts["ext-mem-k"], 16) == min(above_1mib_kib, 0xfc00), run.describe()
    # SeaBIOS starts with no shift or lock key down: the BIOS's shift-state byte.
    assert facts.get("kbd-status") == "0x0", run.describe()
    # No hard disk: no EDD records, no signatures.
    assert facts.get("edd-entries") == "0x0" and facts.get("mbr-entries") == "0x0", run.describe()


@pytest.mark.parametrize("console", ["earlyprintk=serial,ttyS0,115200", "console=uart8250,io,0x3f8,115200",
                                     "earlyprintk=serial,0x3f8,115200"],
                         ids=["earlyprintk", "console", "earlyprintk-port"])
def test_setup_messages_reach_the_serial_console(console, request):
    name = "realmode-messages-" + request.node.callspec.id
    run = boot_kernel(name, f"{console} nokaslr debug")
    check_pass(run)
    before = text_before_kernel(run).splitlines()
    assert before[:2] == [SETUP_DEBUG_LINE, SETUP_EDD_LINE], run.describe()


def test_no_serial_option_keeps_the_setup_off_the_serial_port():
    run = boot_kernel("realmode-messages-none", "nokaslr debug")
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    assert SETUP_DEBUG_LINE not in run.log and "Probing EDD" not in run.log, run.describe()


def test_grub_linux16_boots_through_the_setup():
    cmdline = f"{QUIET} nokaslr"
    # Caps Lock pressed while GRUB loads the image: the BIOS's shift state reaches the block.
    # GRUB waits for the Enter after it, which the keyboard delivers only behind Caps Lock.
    run = boot_grub("realmode-grub-linux16", cmdline, "linux16", pause="read",
                    monitor=[(lambda log: "grub: loading" in log, "sendkey caps_lock"),
                             (lambda log: True, "sendkey ret")])
    facts = check_pass(run)
    assert facts.get("kbd-status") == "0x40", run.describe()
    assert facts.get("cmdline") == h.quoted_cmdline(GRUB_CMDLINE_PREFIX + cmdline), run.describe()
    # The setup's own block, in GRUB's setup segment 0x9000.
    assert 0x90000 < int(facts["rsi"], 16) < 0xa0000, run.describe()
    assert int(facts["loadflags"], 16) & 0x81 == 0x81, run.describe()
    assert h.probe_e820(run), run.describe()


def make_disk(name, signature):
    """A 1 MiB raw disk whose first sector carries the signature and the boot mark."""
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    disk = h.LOG_DIR / f"{name}.disk"
    data = bytearray(MIB)
    data[0x1b8:0x1bc] = signature.to_bytes(4, "little")
    data[0x1fe:0x200] = b"\x55\xaa"
    disk.write_bytes(bytes(data))
    return disk


@pytest.mark.parametrize("edd,records,signatures", [("", 1, 1), ("edd=skipmbr", 1, 0), ("edd=off", 0, 0)],
                         ids=["edd-default", "edd-skipmbr", "edd-off"])
def test_an_attached_disk_fills_the_disk_records(edd, records, signatures):
    name = f"realmode-disk-{edd.replace('=', '-') or 'default'}"
    disk = make_disk(name, 0x12345678)
    run = boot_kernel(name, f"{QUIET} {edd}".strip(),
                      extra=["-drive", f"file={disk},format=raw,if=ide"])
    facts = check_pass(run)
    assert facts.get("edd-entries") == hex(records), run.describe()
    assert facts.get("mbr-entries") == hex(signatures), run.describe()
    if records:
        # Drive 0x80, EDD 3.0, a sector size of 512 from the drive parameters.
        drive, version, _, sector_size = facts["edd"].split()
        assert (drive, version, sector_size) == ("0x80", "0x30", "0x200"), run.describe()
    if signatures:
        assert facts.get("mbr-signature") == "0x12345678", run.describe()


NO_LONG_MODE = ["This kernel requires an x86-64 CPU, but only detected an i686 CPU.",
                "Unable to boot - please use a kernel appropriate for your CPU."]
NO_SSE2 = ["This kernel requires the following features not present on the CPU:",
           "sse2",
           "Unable to boot - please use a kernel appropriate for your CPU."]
NO_CX8 = ["This kernel requires the following features not present on the CPU:",
          "cx8",
          "Unable to boot - please use a kernel appropriate for your CPU."]


# A processor that names itself Centaur but lacks CX8: the Centaur MSR changes nothing
# under QEMU, so the setup must refuse it rather than leave it to the 32-bit entry's check.
@pytest.mark.parametrize("cpu,lines", [("qemu32", NO_LONG_MODE), ("qemu64,-sse2", NO_SSE2),
                                       ("qemu64,-cx8,vendor=CentaurHauls,model=9", NO_CX8)],
                         ids=["no-long-mode", "no-sse2", "centaur-no-cx8"])
def test_an_unsuitable_processor_is_refused_on_screen_and_serial(cpu, lines, request):
    screen = []
    done = lambda log: lines[-1] in log
    run = boot_kernel("realmode-cpu-" + request.node.callspec.id, f"{h.SERIAL_CONSOLE} nokaslr",
                      extra=["-cpu", cpu], stop_when=done,
                      monitor=[(done, lambda monitor: screen.extend(monitor.text_screen()))])
    assert run.stopped_by_harness, run.describe()
    assert [line.rstrip() for line in run.lines()] == lines, run.describe()
    text = [line.rstrip() for line in screen]
    for line in lines:
        assert line in text, "screen:\n" + "\n".join(screen) + "\n" + run.describe()
    assert "probe: start" not in run.log, run.describe()


def realmode_symbol(name):
    out = subprocess.run(["nm", str(h.BUILD_DIR / "image" / "realmode.elf")], check=True, capture_output=True,
                         text=True).stdout
    return next(int(line.split()[0], 16) for line in out.splitlines() if line.split()[-1] == name)


def test_the_setup_stack_stays_above_its_heap_end_under_grub():
    # GRUB's linux16 puts the setup at 0x90000 with its stack top at offset 0x9000, and the
    # setup keeps 1 KiB between its heap's end and the stack. The segment is saved while the
    # menu waits after its list (every step before it, the VESA probe and the list's lines
    # printed through the BIOS teletype included, has run); memory the setup has not
    # written is zero there, so the lowest non-zero byte above the heap's used part is the
    # deepest the stack went.
    menu_input = 'Enter a video mode or "scan" to scan for additional modes: '
    dump = h.LOG_DIR / "realmode-stack-depth.bin"
    dump.unlink(missing_ok=True)
    listed = lambda log: menu_input in log
    run = boot_grub("realmode-stack-depth", f"{QUIET} vga=ask", "linux16", monitor=[
        (lambda log: "Press <ENTER> to see video modes" in log, "sendkey ret"),
        (listed, lambda monitor: monitor.command(f"pmemsave 0x90000 0x10000 \"{dump}\"")),
        (listed, "sendkey ret"),
    ])
    check_pass(run)
    segment = dump.read_bytes()
    u32 = lambda offset: struct.unpack_from("<I", segment, offset)[0]
    heap_ptr, heap_end = u32(realmode_symbol("setup_heap_ptr")), u32(realmode_symbol("setup_heap_end"))
    assert heap_ptr <= heap_end < 0x9000, run.describe()
    deepest = next(i for i in range(heap_ptr, 0x9000) if segment[i])
    assert deepest >= heap_end, f"stack down to {deepest:#x}, heap end {heap_end:#x}\n" + run.describe()
