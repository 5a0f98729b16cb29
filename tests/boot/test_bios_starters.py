"""The PC BIOS starters users boot the image with, each entering its real-mode setup:
ISOLINUX from a CD, SYSLINUX from a FAT disk, GRUB's linux16 with initrd16, QEMU's
fast-boot machine (microvm) with its own BIOS, and iPXE over QEMU's own TFTP. Each run
checks what the probe kernel was handed: the command line exactly as that starter passes
it, the initrd byte for byte (its CRC-32), the memory map as the BIOS answered it, the
loader's id and the screen."""

import pytest

import bios_starters as b
import boot_harness as h

TIMEOUT = 60
GRUB_TIMEOUT = 120
CMDLINE = f"{h.SERIAL_CONSOLE} nokaslr quiet probe_initrd"
# ISOLINUX and SYSLINUX put the file's path first and name the initrd last.
SYSLINUX_CMDLINE = f"BOOT_IMAGE=/probe.img {CMDLINE} initrd=/initrd.img"
GRUB_CMDLINE = f"BOOT_IMAGE=/boot/probe.img {CMDLINE}"
VGA_TEXT_80X25 = [0x3, 80, 25, 16]  # mode, columns, lines, font height


check_pass = h.check_pass


def check_initrd(run, facts, initrd, crc):
    address, size = (int(v, 16) for v in facts["initrd"].split())
    assert size == initrd.stat().st_size and address, run.describe()
    assert facts.get("initrd-crc32") == hex(crc), run.describe()


def screen_text(facts):
    mode, columns, lines, _, _, font = (int(v, 16) for v in facts["screen-text"].split())
    return [mode, columns, lines, font]


def display_type(facts):
    return int(facts["screen-fb"].split()[0], 16)


def check_e820_is_the_bios_answer(run, facts, seabios_log):
    e820 = h.probe_e820(run)
    assert e820 and e820 == b.seabios_e820(seabios_log), run.describe()
    assert facts.get("e820") == str(len(e820)), run.describe()


@pytest.mark.parametrize("starter", ["isolinux", "syslinux"])
def test_syslinux_family(starter):
    """KERNEL, INITRD and APPEND: the setup entered at segment 0x1000, the loader id 0x30,
    and, without "vga=", vid_mode 0: the menu's first entry, the VGA's 80 x 25 text mode."""
    name = f"bios-{starter}"
    initrd, crc = b.make_initrd(name)
    debug, seabios_log = b.seabios_debug_args(name)
    if starter == "isolinux":
        boot = ["-cdrom", str(b.make_isolinux_iso(name, CMDLINE, initrd)), "-boot", "d"]
    else:
        disk = b.make_syslinux_disk(name, CMDLINE, initrd)
        boot = ["-drive", f"file={disk},format=raw,if=ide"]
    run = h.run_qemu(name, boot + debug, TIMEOUT)
    facts = check_pass(run)
    assert facts.get("cmdline") == h.quoted_cmdline(SYSLINUX_CMDLINE), run.describe()
    assert facts.get("type-of-loader") == "0x30", run.describe()
    assert facts.get("loadflags") == "0x81", run.describe()
    assert 0x10000 < int(facts["rsi"], 16) < 0x20000, run.describe()
    check_initrd(run, facts, initrd, crc)
    check_e820_is_the_bios_answer(run, facts, seabios_log)
    assert facts.get("vid-mode") == "0x0", run.describe()
    assert screen_text(facts) == VGA_TEXT_80X25, run.describe()
    assert display_type(facts) == 1, run.describe()
    if starter == "syslinux":
        # The FAT disk is drive 0x80: its EDD record and its boot sector's signature.
        assert facts.get("edd-entries") == "0x1" and facts["edd"].split()[0] == "0x80", run.describe()
        signature = int.from_bytes(disk.read_bytes()[0x1b8:0x1bc], "little")
        assert facts.get("mbr-entries") == "0x1", run.describe()
        assert facts.get("mbr-signature") == hex(signature), run.describe()
    else:
        # A CD is not drive 0x80: no disk records at all.
        assert facts.get("edd-entries") == "0x0" and facts.get("mbr-entries") == "0x0", run.describe()


def test_grub_linux16_with_initrd16():
    name = "bios-grub-initrd16"
    initrd, crc = b.make_initrd(name)
    iso = h.make_grub_iso(h.IMAGES["small"], CMDLINE, name, initrd=initrd, linux_command="linux16",
                          initrd_command="initrd16")
    debug, seabios_log = b.seabios_debug_args(name)
    run = h.run_qemu(name, ["-cdrom", str(iso), "-boot", "d"] + debug, GRUB_TIMEOUT)
    facts = check_pass(run)
    assert facts.get("cmdline") == h.quoted_cmdline(GRUB_CMDLINE), run.describe()
    assert 0x90000 < int(facts["rsi"], 16) < 0xa0000, run.describe()
    check_initrd(run, facts, initrd, crc)
    check_e820_is_the_bios_answer(run, facts, seabios_log)
    assert facts.get("vid-mode") == "0xffff" and screen_text(facts) == VGA_TEXT_80X25, run.describe()


# The microvm machine's BIOS answers as these do (QEMU 7.2): qboot, QEMU's default there
# (Debian's bios-microvm.bin is qboot), has no E801 and no INT 15h AH = 0x88, whose AX
# then comes back as it was (0x8800); it lists an ACPI NVS range at 0xd0000 and answers
# the continuation after its last range with an empty record and EBX 0, which the setup
# stores like every other answer. SeaBIOS's microvm build answers as on the PC.
QBOOT_E820 = [(0x0, 0x9fc00, 1), (0x9fc00, 0x400, 2), (0xd0000, 0x20000, 4), (0xf0000, 0x10000, 2),
              (0x100000, 0x3ff00000, 1), (0x0, 0x0, 0)]
QBOOT_MEMORY = {"alt-mem-k": "0x0", "ext-mem-k": "0x8800"}
SEABIOS_MICROVM_E820 = [(0x0, 0x9fc00, 1), (0x9fc00, 0x400, 2), (0xf0000, 0x10000, 2),
                        (0x100000, 0x3feff000, 1), (0x3ffff000, 0x1000, 2), (0xfffc0000, 0x40000, 2)]
SEABIOS_MICROVM_MEMORY = {"alt-mem-k": "0xffbc0", "ext-mem-k": "0xfc00"}


@pytest.mark.parametrize("bios,e820,memory", [
    ([], QBOOT_E820, QBOOT_MEMORY),
    (["-bios", "qboot.rom"], QBOOT_E820, QBOOT_MEMORY),
    (["-bios", "/usr/share/seabios/bios-microvm.bin"], SEABIOS_MICROVM_E820, SEABIOS_MICROVM_MEMORY),
], ids=["microvm-own-bios", "microvm-qboot", "microvm-seabios"])
def test_microvm(bios, e820, memory, request):
    name = "bios-" + request.node.callspec.id
    initrd, crc = b.make_initrd(name)
    run = h.run_qemu(name, ["-M", "microvm", "-nodefaults", "-kernel", str(h.artefact(h.IMAGES["small"])),
                            "-append", CMDLINE, "-initrd", str(initrd)] + bios, TIMEOUT)
    facts = check_pass(run)
    assert facts.get("cmdline") == h.quoted_cmdline(CMDLINE), run.describe()
    assert facts.get("type-of-loader") == "0xb0", run.describe()
    check_initrd(run, facts, initrd, crc)
    assert h.probe_e820(run) == e820 and facts.get("e820") == str(len(e820)), run.describe()
    for fact, value in memory.items():
        assert facts.get(fact) == value, run.describe()
    # No display: no VGA BIOS answers, the EDID block keeps its fill.
    assert facts.get("vid-mode") == "0xffff" and display_type(facts) == 0, run.describe()
    assert facts.get("edid") == " ".join(["0x13"] * 16), run.describe()


def test_ipxe_network_boot():
    """The e1000's iPXE ROM fetches boot.ipxe from QEMU's own TFTP server; its "kernel",
    "initrd" and "boot" enter the setup with the command line exactly as written."""
    name = "bios-ipxe"
    initrd, crc = b.make_initrd(name)
    tftp = b.make_ipxe_dir(name, CMDLINE, initrd)
    debug, seabios_log = b.seabios_debug_args(name)
    run = h.run_qemu(name, ["-nic", f"user,model=e1000,tftp={tftp},bootfile=boot.ipxe", "-boot", "n"] + debug, TIMEOUT)
    facts = check_pass(run)
    assert facts.get("cmdline") == h.quoted_cmdline(CMDLINE), run.describe()
    assert facts.get("type-of-loader") == "0x46", run.describe()  # iPXE's loader id
    check_initrd(run, facts, initrd, crc)
    check_e820_is_the_bios_answer(run, facts, seabios_log)
    assert facts.get("vid-mode") == "0xffff" and screen_text(facts) == VGA_TEXT_80X25, run.describe()


SETUP_SEGMENT = 0x1000
SETUP_END = 0x5a00
SETUP_STACK_SIZE = 0x400
SCREEN_SAVE = 2 * 80 * 25
FILL = 0x5a17c3e9
SIGNATURE = 0x0b5e55ed


@pytest.mark.parametrize("stack_segment,stack_pointer,heap_flag,heap_end,stack_top", [
    # SS is not DS and no heap: the stack gets the 1024 bytes above SETUP_END.
    (0x0000, 0x7c00, False, 0, SETUP_END + SETUP_STACK_SIZE),
    # SS is not DS, heap end 0xfe00: 0xfe00 + 1024 carries out of 16 bits, so 0, so 0xfffc.
    (0x0000, 0x7c00, True, 0xfe00, 0xfffc),
    # SS is DS with SP 2: masked to 0, so 0xfffc.
    (SETUP_SEGMENT, 0x0002, True, 0xde00, 0xfffc),
], ids=["stack-ss-not-ds-no-heap", "stack-heap-end-0xfe00", "stack-ss-ds-sp-2"])
def test_realmode_entry_stack(stack_segment, stack_pointer, heap_flag, heap_end, stack_top, request):
    """tests/realmode_loader enters the setup at segment 0x1000 with the stack the case
    chooses, after filling the segment above the real-mode part, and the first KiB above
    the segment, with a pattern: the probe kernel's scan shows where the setup's stack and
    heap wrote."""
    name = "bios-realmode-" + request.node.callspec.id
    base = SETUP_SEGMENT * 16
    scan_end = base + 0x10000 + 0x400
    cmdline = f"{h.SERIAL_CONSOLE} nokaslr debug probe_scan={base + SETUP_END:#x},{scan_end:#x},{FILL:#x}"
    disk = b.make_realmode_loader_disk(name, SETUP_SEGMENT, stack_segment, stack_pointer, heap_flag, heap_end,
                                       FILL, cmdline, SIGNATURE)
    run = h.run_qemu(name, ["-drive", f"file={disk},format=raw,if=ide"], TIMEOUT)
    facts = check_pass(run)
    assert facts.get("cmdline") == h.quoted_cmdline(cmdline), run.describe()
    assert facts.get("type-of-loader") == "0xff", run.describe()
    assert base < int(facts["rsi"], 16) < base + SETUP_END, run.describe()
    runs = [tuple(int(v, 16) - base for v in r.split("-")) for r in facts["scan"].split()]
    # The stack: one run ending exactly at the top, within the stack room below it;
    # nothing above it, in the segment or beyond.
    stack_start, stack_end = runs[-1]
    assert stack_end == stack_top and stack_top - SETUP_STACK_SIZE <= stack_start, run.describe()
    before = run.log.split("probe: start")[0]
    if heap_flag:
        # The heap from SETUP_END: the saved screen and the VESA modes, below the heap end.
        assert len(runs) == 2 and runs[0][0] == SETUP_END, run.describe()
        assert SETUP_END + SCREEN_SAVE < runs[0][1] <= heap_end + 0x200, run.describe()
        assert "Ancient bootloader" not in before, run.describe()
        # The MBR read needs the heap: drive 0x80's signature.
        assert facts.get("mbr-entries") == "0x1" and facts.get("mbr-signature") == hex(SIGNATURE), run.describe()
    else:
        # No heap: nothing else written, no signatures though the disk has one.
        assert len(runs) == 1, run.describe()
        assert "WARNING: Ancient bootloader, some functionality may be limited!\n" in before, run.describe()
        assert facts.get("mbr-entries") == "0x0", run.describe()
        assert facts["mbr-slots"].split() == ["0x0"] * 16, run.describe()
    assert facts.get("edd-entries") == "0x1" and facts["edd"].split()[0] == "0x80", run.describe()


SETUP_EDD_LINE = "Probing EDD (edd=off to disable)... ok"
MENU_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
MENU_INPUT = 'Enter a video mode or "scan" to scan for additional modes: '
VGA_MENU = ["0 F00   80x25      VGA", "1 F01   80x50      VGA", "2 F02   80x43      VGA", "3 F03   80x28      VGA",
            "4 F05   80x30      VGA", "5 F06   80x34      VGA", "6 F07   80x60      VGA"]


@pytest.mark.parametrize("heap_flag", [True, False], ids=["menu-with-heap", "menu-without-heap"])
def test_realmode_entry_menu(heap_flag):
    """vga=ask from tests/realmode_loader, "1" chosen (the VGA's 80 x 50). Without the heap
    flag the menu lists only the VGA's own modes (the VESA list lives on the heap) and the
    text screen is neither saved nor restored; with the heap it is restored onto the 50
    lines."""
    name = "bios-realmode-" + ("menu-with-heap" if heap_flag else "menu-without-heap")
    cmdline = f"{h.SERIAL_CONSOLE} nokaslr probe_vga"
    disk = b.make_realmode_loader_disk(name, SETUP_SEGMENT, 0, 0x7c00, heap_flag, 0xfe00, FILL, cmdline,
                                       SIGNATURE, vid_mode=0xfffd)
    seen = lambda text: (lambda log: text in log)
    run = h.run_qemu(name, ["-drive", f"file={disk},format=raw,if=ide"], TIMEOUT, monitor=[
        (seen(MENU_PROMPT), "sendkey ret"), (seen(MENU_INPUT), "sendkey 1"), (seen(MENU_INPUT + "1"), "sendkey ret")])
    facts = check_pass(run)
    menu = run.log[run.log.index(MENU_PROMPT):run.log.index(MENU_INPUT)]
    if heap_flag:
        assert " VESA" in menu, run.describe()
    else:
        assert [line.rstrip() for line in menu.splitlines()[2:]] == VGA_MENU, run.describe()
    assert facts.get("vid-mode") == "0x1", run.describe()
    assert screen_text(facts) == [0x3, 80, 50, 8], run.describe()
    # The screen saved at the start of the video step, before the menu, holds the setup's
    # EDD line: with the heap it is back on the new screen, without it the screen is empty
    # but for what the image wrote after the change.
    rows = [v for k, v in facts.items() if k.startswith("vga-row-")]
    assert (h.quoted_cmdline(SETUP_EDD_LINE) in rows) == heap_flag, run.describe()
    assert not any("Press <ENTER>" in row for row in rows), run.describe()
