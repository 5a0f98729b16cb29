"""The real-mode setup on the PC machines users have, entered by QEMU's -kernel under
SeaBIOS: several hard disks (EDD records, MBR signature slots and their count), memory
sizes beyond what the older BIOS counts can say, memory too small to unpack the kernel
in, the "vga=" modes and the menu's "scan", and processors too old for the kernel. Each
run checks the facts the probe kernel was handed, or the refusal on the screen and the
serial console."""

import pytest

import bios_starters as b
import boot_harness as h

TIMEOUT = 60
HALT_SETTLE = 2.0
QUIET = f"{h.SERIAL_CONSOLE} nokaslr quiet"
MIB = 0x100000
GIB = 1024 * MIB
E801_LOW_KIB = 0x3c00  # the KiB between 1 MiB and 16 MiB
EXT_MEM_CAP_KIB = 0xfc00  # SeaBIOS's INT 15h AH = 0x88 answer stops at 63 MiB
MENU_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
MENU_INPUT = 'Enter a video mode or "scan" to scan for additional modes: '


def boot_kernel(name, cmdline, extra=(), memory="1G", stop_when=None, monitor=None, image="small"):
    args = ["-kernel", str(h.artefact(h.IMAGES[image])), "-append", cmdline] + list(extra)
    return h.run_qemu(name, args, TIMEOUT, memory=memory, stop_when=stop_when, monitor=monitor,
                      settle=HALT_SETTLE)


check_pass = h.check_pass


def edd_drives(run):
    return [line.split()[2] for line in run.probe_lines() if line.startswith("probe: edd 0x")]


# (interface, marked with 0xaa55) per disk, drive 0x80 first.
DISKS = {
    "two-ide": [("ide", True), ("ide", True)],
    "two-ide-last-unmarked": [("ide", True), ("ide", False)],
    "three-ide-middle-unmarked": [("ide", True), ("ide", False), ("ide", True)],
    # Four IDE disks at most on the PC: eight virtio disks, the seventh unmarked.
    "eight-virtio": [("virtio", i != 6) for i in range(8)],
}


@pytest.mark.parametrize("layout", DISKS, ids=[f"disks-{k}" for k in DISKS])
def test_several_hard_disks(layout):
    """EDD records for the first six drives; a signature slot for every drive whose first
    sector was read, marked or not; the slot count up to the last marked drive."""
    disks = DISKS[layout]
    name = f"machine-disks-{layout}"
    args, signatures = [], []
    for i, (interface, marked) in enumerate(disks):
        signature = 0x5e000000 | (len(disks) << 8) | i
        disk = b.make_disk(f"{name}-{i}", signature, bootable=marked)
        args += ["-drive", f"file={disk},format=raw,if={interface}"]
        signatures.append(signature)
    run = boot_kernel(name, QUIET, extra=args)
    facts = check_pass(run)
    records = min(len(disks), 6)
    assert facts.get("edd-entries") == hex(records), run.describe()
    assert edd_drives(run) == [hex(0x80 + i) for i in range(records)], run.describe()
    slots = [int(v, 16) for v in facts["mbr-slots"].split()]
    assert slots == signatures + [0] * (16 - len(disks)), run.describe()
    last_marked = max(i for i, (_, marked) in enumerate(disks) if marked)
    assert facts.get("mbr-entries") == hex(last_marked + 1), run.describe()


@pytest.mark.parametrize("memory", ["3G", "8G"], ids=["memory-3g", "memory-8g"])
def test_memory_sizes(memory):
    """The e820 table is SeaBIOS's own map entry by entry (its debug port prints it); E801
    counts only the RAM from 16 MiB up to its end below 4 GiB, whatever lies above."""
    name = f"machine-{memory}"
    debug, seabios_log = b.seabios_debug_args(name)
    run = boot_kernel(name, QUIET, extra=debug, memory=memory)
    facts = check_pass(run)
    e820 = h.probe_e820(run)
    bios = b.seabios_e820(seabios_log)
    assert e820 == bios and facts.get("e820") == str(len(bios)), run.describe()
    ram = sum(size for _, size, kind in e820 if kind == 1)
    assert GIB * int(memory[:-1]) - ram < MIB, run.describe()  # all of it, less the BIOS's own
    above_4g = [r for r in e820 if r[2] == 1 and r[0] >= 4 * GIB]
    assert bool(above_4g) == (memory == "8G"), run.describe()
    low = [r for r in e820 if r[0] == MIB and r[2] == 1][0]
    low_end = low[0] + low[1]
    assert int(facts["alt-mem-k"], 16) == ((low_end - 16 * MIB) >> 16 << 6) + E801_LOW_KIB, run.describe()
    assert int(facts["ext-mem-k"], 16) == EXT_MEM_CAP_KIB, run.describe()


def copy_end(image):
    """Where the moved copy of an image loaded at 1 MiB ends: 16 MiB + init_size."""
    header = h.read_header(h.IMAGES[image])
    return h.entry_output(MIB, header.kernel_alignment) + header.init_size


# The small image's copy ends at 0x14d3000 and the large one's at 0x3ed4000; SeaBIOS
# keeps the last 128 KiB of RAM below 4 GiB for itself. Unrefused, a copy beyond the RAM
# resets the machine at the first access after paging is on, with nothing said.
@pytest.mark.parametrize("image,memory", [("small", "20M"), ("large", "48M"), ("large", "62M")],
                         ids=["memory-small-20m-refused", "memory-large-48m-refused", "memory-large-62m-refused"])
def test_too_little_memory_is_refused(image, memory, request):
    needed = -(-copy_end(image) // MIB)
    message = f"Not enough memory to unpack the kernel: needs RAM up to {needed} MiB"
    screen = []
    done = lambda log: message in log
    run = boot_kernel("machine-" + request.node.callspec.id, f"{h.SERIAL_CONSOLE} nokaslr",
                      memory=memory, image=image, stop_when=done,
                      monitor=[(done, lambda monitor: screen.extend(monitor.text_screen()))])
    # Halted, not reset (-no-reboot would have ended QEMU), and before the kernel.
    assert run.stopped_by_harness, run.describe()
    assert [line.rstrip() for line in run.lines()] == [message], run.describe()
    assert message in [line.rstrip() for line in screen], "screen:\n" + "\n".join(screen) + "\n" + run.describe()
    assert "probe: start" not in run.log, run.describe()


@pytest.mark.parametrize("image,memory", [("small", "21M"), ("small", "24M"), ("large", "63M")],
                         ids=["memory-small-21m", "memory-small-24m", "memory-large-63m"])
def test_just_enough_memory_boots(image, memory, request):
    name = "machine-" + request.node.callspec.id
    debug, seabios_log = b.seabios_debug_args(name)
    run = boot_kernel(name, QUIET, extra=debug, memory=memory, image=image)
    facts = check_pass(run)
    assert facts.get("running-at") == hex(h.OUTPUT_MINIMUM) and facts.get("type-of-loader") == "0xb0", \
        run.describe()
    assert facts.get("cmdline") == h.quoted_cmdline(QUIET), run.describe()
    # The copy ran at the top of the buffer, below the end of the BIOS's RAM.
    header = h.read_header(h.IMAGES[image])
    assert facts.get("gdtr") == h.expected_gdtr(h.image_layout(h.IMAGES[image]), h.OUTPUT_MINIMUM,
                                                header.init_size), run.describe()
    e820 = h.probe_e820(run)
    assert e820 == b.seabios_e820(seabios_log) and facts.get("e820") == str(len(e820)), run.describe()
    low = [r for r in e820 if r[0] == MIB and r[2] == 1][0]
    assert copy_end(image) <= low[0] + low[1], run.describe()


def screen_text(facts):
    mode, columns, lines, _, _, font = (int(v, 16) for v in facts["screen-text"].split())
    return mode, columns, lines, font


# The CRT controller's registers 0x07 (overflow), 0x11 (bit 7: write protect) and 0x12
# (vertical display end) as SeaVGABIOS leaves them for a 400-line text mode.
CRTC_400_LINES = "0x1f 0x8e 0x8f"


@pytest.mark.parametrize("vga,mode,columns,lines,font,crtc", [
    # The VGA's 80 x 50 with the 8 x 8 font.
    ("ext", 3, 80, 50, 8, CRTC_400_LINES),
    # The same, then the vertical display end recomputed: 50 lines of 8 scan lines less 1
    # is 0x18f (low byte in 0x12, bit 8 in bit 1 of 0x07), with the write protect cleared.
    ("0x8f01", 3, 80, 50, 8, "0x1f 0xe 0x8f"),
    # BIOS mode 1 through the BIOS driver's range, unlisted.
    ("0x101", 1, 40, 25, 16, CRTC_400_LINES),
], ids=["vga-ext", "vga-0x8f01", "vga-0x101"])
def test_video_modes(vga, mode, columns, lines, font, crtc):
    run = boot_kernel(f"machine-vga-{vga}", f"{QUIET} vga={vga} probe_crtc")
    facts = check_pass(run)
    assert facts.get("vga-crtc") == crtc, run.describe()
    number = 0xfffe if vga == "ext" else int(vga, 16)
    assert facts.get("vid-mode") == hex(number), run.describe()  # as requested
    assert screen_text(facts) == (mode, columns, lines, font), run.describe()
    assert int(facts["screen-fb"].split()[0], 16) == 1, run.describe()


def test_the_menu_scan_entry():
    """"scan" probes the BIOS driver (SeaVGABIOS has no text mode from 0x14 on, so the list
    comes back the same, with the start mode set again after the tries), and the list
    still chooses: "6" is the VGA's 80 x 60."""
    seen = lambda text, count=1: (lambda log: log.count(text) >= count)
    keys = [(seen(MENU_PROMPT), "sendkey ret")]
    typed = ""
    for key in "scan":
        keys.append((seen(MENU_INPUT + typed), f"sendkey {key}"))
        typed += key
    keys += [(seen(MENU_INPUT + "scan"), "sendkey ret"),
             (seen(MENU_INPUT, 2), "sendkey 6"),
             (seen(MENU_INPUT + "6"), "sendkey ret")]
    run = boot_kernel("machine-menu-scan", f"{QUIET} vga=ask", monitor=keys)
    facts = check_pass(run)
    menu = run.log[run.log.index(MENU_PROMPT):run.log.index("probe: start")]
    first, second = menu.split(MENU_INPUT + "scan\n")
    first_list = first.split("\n", 1)[1]
    assert second.startswith(first_list), run.describe()
    assert "6 F07   80x60      VGA" in first_list and " BIOS " not in second, run.describe()
    assert facts.get("vid-mode") == "0x6", run.describe()
    assert screen_text(facts) == (3, 80, 60, 8), run.describe()


def refusal(level):
    return [f"This kernel requires an x86-64 CPU, but only detected an {level} CPU.",
            "Unable to boot - please use a kernel appropriate for your CPU."]


@pytest.mark.parametrize("machine,lines", [
    (["-cpu", "pentium3"], refusal("i686")),
    (["-cpu", "athlon"], refusal("i686")),
    (["-cpu", "n270"], refusal("i686")),
    (["-M", "isapc"], refusal("i486")),  # its default processor, a 486
], ids=["cpu-pentium3", "cpu-athlon", "cpu-n270", "cpu-isapc-486"])
def test_old_processors_are_refused(machine, lines, request):
    screen = []
    done = lambda log: lines[-1] in log
    run = boot_kernel("machine-" + request.node.callspec.id, f"{h.SERIAL_CONSOLE} nokaslr", extra=machine,
                      stop_when=done, monitor=[(done, lambda monitor: screen.extend(monitor.text_screen()))])
    assert run.stopped_by_harness, run.describe()
    assert [line.rstrip() for line in run.lines()] == lines, run.describe()
    # On the screen too, one line after the other; the kernel never runs.
    text = [line.rstrip() for line in screen]
    at = text.index(lines[0]) if lines[0] in text else -1
    assert at >= 0 and text[at:at + len(lines)] == lines, "screen:\n" + "\n".join(screen) + "\n" + run.describe()
    assert "probe: start" not in run.log, run.describe()
