"""Boot tests with GRUB (i386-pc, from a rescue ISO) under SeaBIOS as the boot loader.

GRUB's "linux" command loads the protected-mode part and enters it through the 32-bit
entry at code32_start, with a boot parameter block of its own making; "linux16" would
enter the real-mode setup instead, which this road does not use."""

import struct

import boot_harness as h

GRUB_TIMEOUT = 120
GRUB_CMDLINE_PREFIX = "BOOT_IMAGE=/boot/probe.img "  # GRUB puts the image's path first


def boot_with_grub(name, image, cmdline, timeout=GRUB_TIMEOUT, initrd=None, stop_when=None, memory="1G"):
    iso = h.make_grub_iso(image, cmdline, name, initrd)
    return h.run_qemu(name, ["-cdrom", str(iso), "-boot", "d"], timeout, stop_when=stop_when, memory=memory)


def test_grub_enters_the_32bit_entry():
    run = boot_with_grub("grub-stub", h.STUB_IMAGE, "stub")
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    assert "stub: entry32 ok" in run.lines(), run.describe()


def test_grub_boots_the_probe_kernel():
    name, cmdline = "grub-nokaslr", f"{h.SERIAL_CONSOLE} nokaslr"
    run = boot_with_grub(name, h.IMAGES["small"], cmdline)
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    facts = h.probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    assert facts.get("cmdline") == h.quoted_cmdline(GRUB_CMDLINE_PREFIX + cmdline), run.describe()
    assert not int(facts["loadflags"], 16) & 0x2, run.describe()
    running_at = int(facts["running-at"], 16)
    assert running_at % 0x200000 == 0 and running_at >= 0x1000000, run.describe()
    assert facts.get("reloc-delta") == "0x0", run.describe()
    h.check_handoff(run)
    # Not randomized: the kernel runs at the output, and the running copy of the image sat
    # at the top of [output, output + init_size).
    image = h.IMAGES["small"]
    assert facts.get("gdtr") == h.expected_gdtr(h.image_layout(image), running_at, h.read_header(image).init_size), \
        run.describe()
    # GRUB loads the image on a page: the 32-bit entry's first stack holds its return address.
    assert (int(facts["scratch"], 16) - h.entry32_return_offset(image)) % h.PAGE == 0, run.describe()


def test_grub_non_relocatable_image_keeps_its_initrd():
    """With relocatable_kernel cleared GRUB loads the image at 1 MiB and keeps only
    [1 MiB, 1 MiB + init_size) for it, while the image unpacks from 16 MiB. GRUB puts the
    initrd as high as initrd_addr_max allows, so with that set to the end of the unpacking
    buffer the initrd lands inside it. The image must halt saying so, not overwrite the
    initrd and boot."""
    name = "grub-non-relocatable-initrd"
    image = h.spoiled_copy(h.IMAGES["small"], name, lambda hdr: 0x234, lambda b: 0)
    init_size = h.read_header(image).init_size
    initrd_size = 1024 * 1024
    # From the image's own init_size, so the overlap holds whatever the probe kernel's size.
    # GRUB ends the initrd at least 64 KiB below initrd_addr_max (this GRUB goes a further
    # initrd size lower), so it starts in the buffer's top 2 MiB, clear of the image at
    # 1 MiB and of GRUB's heap at the top of memory.
    data = bytearray(image.read_bytes())
    struct.pack_into("<I", data, 0x22c, h.OUTPUT_MINIMUM + init_size + 0x10000)
    image.write_bytes(bytes(data))
    initrd = h.LOG_DIR / f"{name}.initrd"
    initrd.write_bytes(bytes(range(256)) * (initrd_size // 256))
    run = boot_with_grub(name, image, f"{h.SERIAL_CONSOLE} nokaslr", initrd=initrd,
                         stop_when=lambda log: h.HALT_TRAILER in log)
    assert "probe: start" not in run.log, "the kernel was entered\n" + run.describe()
    assert f"\n\nKernel unpacking would overwrite the initrd{h.HALT_TRAILER}" in run.log, run.describe()
