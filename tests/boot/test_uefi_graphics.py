"""Graphics output under OVMF x64 with QEMU's standard VGA: the probe kernel sees the
frame buffer the firmware's graphics protocol reports in screen_info, "video=efifb:list"
lists the modes (and waits 10 s for a key), and a resolution request switches the mode."""

import re

import boot_harness as h
import test_uefi as t
import uefi_harness as u

# The firmware's text for each mode, parsed from the list: number, current mark, usable
# mark, width, height.
MODE_LINE = re.compile(r"^Mode +(\d+) (.)(.): Resolution (\d+)x(\d+)-")
LIST_TIMEOUT = t.BOOT_TIMEOUT + 15


def screen(run):
    """display type, width, height, depth, base and line length from screen-fb."""
    fields = h.probe_facts(run)["screen-fb"].split()
    return tuple(int(v, 16) for v in fields[:6])


def check_frame_buffer(run, width=None, height=None):
    kind, w, h_, depth, base, line = screen(run)
    assert kind == 0x70 and depth == 32 and line == 4 * w, run.describe()
    # std VGA's linear frame buffer is its first BAR, in the PCI hole below 4 GiB.
    assert 0x80000000 <= base < 0x100000000 and base % 0x100000 == 0, run.describe()
    if width is not None:
        assert (w, h_) == (width, height), run.describe()
    return w, h_


def test_frame_buffer_of_the_current_mode():
    scenario = t.Scenario("gop", "kernel", "nokaslr")
    run = t.boot(scenario, name="uefi-gop")
    u.check_boot(run, scenario)
    check_frame_buffer(run)


def test_list_then_resolution_request():
    """The list marks the current mode, which is the one the kernel is told about; the
    wait runs out without a key and the boot goes on."""
    scenario = t.Scenario("gop-list", "kernel", "video=efifb:list")
    run = t.boot(scenario, name="uefi-gop-list", timeout=LIST_TIMEOUT)
    u.check_boot(run, scenario)
    lines = run.lines()
    assert "Press any key to continue (or wait 10 seconds)" in lines, run.describe()
    modes = [MODE_LINE.match(l).groups() for l in lines if MODE_LINE.match(l)]
    assert len(modes) > 3, run.describe()
    current = [m for m in modes if m[1] == "*"]
    assert len(current) == 1, run.describe()
    width, height = check_frame_buffer(run, int(current[0][3]), int(current[0][4]))

    # A usable mode other than the current one, asked for by its resolution.
    other = next(m for m in modes if m[2] == " " and (int(m[3]), int(m[4])) != (width, height))
    request = f"video=efifb:{other[3]}x{other[4]}"
    scenario = t.Scenario("gop-resolution", "kernel", request)
    run = t.boot(scenario, name="uefi-gop-resolution")
    u.check_boot(run, scenario)
    check_frame_buffer(run, int(other[3]), int(other[4]))
