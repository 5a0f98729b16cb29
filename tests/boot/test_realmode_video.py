"""Boot tests of the real-mode setup's video step under SeaBIOS with QEMU's standard VGA
(SeaVGABIOS: VBE 3.0, linear frame buffer at 0xfd000000, an EDID block through the VBE
DDC call): the mode "vga=" asks for, the menu with keys sent through the QEMU monitor,
and the EDID block, as the probe kernel finds them in the block."""

import pytest

import boot_harness as h

TIMEOUT = 60
QUIET = f"{h.SERIAL_CONSOLE} nokaslr quiet"
MENU_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
MENU_INPUT = 'Enter a video mode or "scan" to scan for additional modes: '
EDID_HEADER = "0x0 0xff 0xff 0xff 0xff 0xff 0xff 0x0"
STD_VGA_FRAME_BUFFER = 0xfd000000


def boot(name, cmdline, extra=(), monitor=None):
    args = ["-kernel", str(h.artefact(h.IMAGES["small"])), "-append", cmdline] + list(extra)
    run = h.run_qemu(name, args, TIMEOUT, monitor=monitor)
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    h.check_handoff(run)
    return run, facts


def screen_text(facts):
    return [int(v, 16) for v in facts["screen-text"].split()]


def screen_fb(facts):
    return [int(v, 16) for v in facts["screen-fb"].split()]


@pytest.mark.parametrize("vga,width,height,depth,colours", [
    # 0x344 is 1024 x 768 x 32 (VBE 0x144), 0x312 640 x 480 x 24 (VBE 0x112).
    ("0x344", 1024, 768, 32, [8, 16, 8, 8, 8, 0, 8, 24]),
    ("0x312", 640, 480, 24, [8, 16, 8, 8, 8, 0, 0, 0]),
], ids=["1024x768x32", "640x480x24"])
def test_a_vesa_linear_frame_buffer_mode(vga, width, height, depth, colours):
    run, facts = boot(f"video-vesa-{vga}", f"{QUIET} vga={vga}")
    assert facts.get("vid-mode") == vga, run.describe()
    display_type, fb_width, fb_height, fb_depth, base, line_length, *colour_bytes = screen_fb(facts)
    assert display_type == 0x23, run.describe()
    assert (fb_width, fb_height, fb_depth) == (width, height, depth), run.describe()
    assert base == STD_VGA_FRAME_BUFFER, run.describe()
    assert line_length == width * depth // 8, run.describe()
    assert colour_bytes == colours, run.describe()


def test_the_normal_mode_keeps_80x25_and_reads_the_edid():
    run, facts = boot("video-normal", QUIET)
    assert facts.get("vid-mode") == "0xffff", run.describe()
    mode, columns, lines, _, _, font = screen_text(facts)
    assert (mode, columns, lines, font) == (3, 80, 25, 16), run.describe()
    assert screen_fb(facts)[0] == 1, run.describe()  # a VGA
    assert facts.get("edid") == EDID_HEADER + " 0x49 0x14 0x34 0x12 0x0 0x0 0x0 0x0", run.describe()


def test_without_ddc_the_edid_block_keeps_its_fill():
    run, facts = boot("video-no-edid", QUIET, extra=["-vga", "none", "-device", "VGA,edid=off"])
    assert facts.get("edid") == " ".join(["0x13"] * 16), run.describe()


def test_the_menu_takes_keys_from_the_keyboard():
    # ENTER shows the list; "1" and ENTER choose the second entry, VGA's 80 x 50.
    seen = lambda text: (lambda log: text in log)
    run, facts = boot("video-menu", f"{QUIET} vga=ask", monitor=[
        (seen(MENU_PROMPT), "sendkey ret"),
        (seen(MENU_INPUT), "sendkey 1"),
        (seen(MENU_INPUT + "1"), "sendkey ret"),
    ])
    assert "1 F01   80x50      VGA" in run.log, run.describe()
    assert facts.get("vid-mode") == "0x1", run.describe()
    mode, columns, lines, _, _, font = screen_text(facts)
    assert (columns, lines, font) == (80, 50, 8), run.describe()


def test_an_undefined_number_is_named_and_the_menu_follows():
    seen = lambda text: (lambda log: text in log)
    run, facts = boot("video-undefined", f"{QUIET} vga=0xf09", monitor=[
        (seen(MENU_PROMPT), "sendkey spc"),
    ])
    assert "Undefined video mode number: f09\n" + MENU_PROMPT in run.log, run.describe()
    assert facts.get("vid-mode") == "0xf04", run.describe()  # the blank keeps the BIOS mode
