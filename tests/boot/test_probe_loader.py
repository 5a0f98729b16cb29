"""Boot tests through the probe loader: the image's 32-bit and 64-bit protected-mode
entries under SeaBIOS, with the boot parameter block, load address and processor model of
each scenario, checked against the probe kernel's report or the image's halting message."""

import dataclasses
import pathlib
import re

import pytest

import boot_harness as h

MIB = 0x100000
CONSOLE = h.SERIAL_CONSOLE
NOKASLR = f"{CONSOLE} nokaslr"
ZSTD_CORRUPT = ("ZSTD-compressed data is corrupt", "ZSTD-compressed data is probably corrupt")
INIT_SIZE_TOO_SMALL = "init_size too small for in-place unpacking"
MISC_ENABLE_XD_DISABLE = 1 << 34
MISC_PRESET = MISC_ENABLE_XD_DISABLE | 1  # bit 34 and fast strings
BMI2_CPU = "max,+bmi1,+bmi2,enforce"
LA57_CPU = "qemu64,+la57"
# Addresses QEMU's processor (40 physical address bits) cannot reach: 1 TiB, and 1 << 47,
# which is also non-canonical under 4-level paging.
TIB = 1 << 40
NON_CANONICAL = 1 << 47
LOADER_CMDLINE = 0x21000  # where the probe loader puts the command line
SETUP_DATA_OUT_OF_REACH = "setup_data record out of the processor's reach: chain cut there"
CMDLINE_OUT_OF_REACH = "Command line out of the processor's reach: booting without one"
ACPI_OUT_OF_REACH = "ACPI table out of the processor's reach: treated as missing"
EFI_MAP_OUT_OF_REACH = "EFI memory map out of the processor's reach: ignoring it"
NO_PHYSICAL_KASLR = "Physical KASLR disabled: no suitable memory region!"
NO_SYSTEM_TABLE = "EFI support advertised, but unable to locate system table."
NO_CONFIG_TABLE = "EFI config table not found."
LOADER_ROOT_POINTER = 0x24100  # where the probe loader builds the root pointer of xsdt=
# 2 MiB of RAM right below 1 TiB, the last the processor reaches, beside 512 MiB at 0: an
# old machine type without a 64-bit PCI hole, whose memory-hotplug area reaches that far.
RAM_BELOW_TIB = ("-machine", "pc-i440fx-2.1", "-global", "i440FX-pcihost.pci-hole64-size=0",
                 "-object", "memory-backend-ram,id=m1,size=2M",
                 "-device", f"pc-dimm,id=d1,memdev=m1,addr={TIB - 2 * MIB:#x}")
RAM_BELOW_TIB_MEMORY = "512M,slots=1,maxmem=1048064M"
CMDLINE_REACH_SIZE = 2048  # cmdline_size (2047) and the NUL

# Seconds, with wide margins: measured under TCG, a whole boot of the small probe kernel
# takes about 0.3 s after QEMU starts, the large one (40 MiB unpacked) about 1.5 s, and
# poisoning 1 GiB first adds about 4 s. A processor the image refuses prints nothing
# after the loader's jump; the silence must outlast a whole small boot many times over.
SMALL_BOOT_TIMEOUT = 60
LARGE_BOOT_TIMEOUT = 300
HALT_TIMEOUT = 60
REFUSAL_SILENCE = 5


@dataclasses.dataclass
class Scenario:
    name: str
    options: object = ""           # the loader's scenario options, or a function of the ImageLayout
    cmdline: object = NOKASLR      # the image's command line; None: no command line at all
    image: str = "small"           # "small", "large", or a spoiled copy of the small one
    cpu: object = None
    initrd: bool = False
    outcome: str = "boots"         # "boots", "halts" (with message) or "refused" (silent)
    facts: dict = dataclasses.field(default_factory=dict)  # exact probe facts
    message: object = None         # halting message, or a tuple of acceptable ones
    cpu_lacks: object = None       # (what, predicate on the loader's CPUID line)
    console: tuple = ()            # messages the image itself prints on the way
    vga: tuple = ()                # rows the probe kernel must find on the text screen
    machine: tuple = ()            # more QEMU arguments
    memory: str = "1G"             # QEMU's -m

    def __str__(self):
        return self.name


def nokaslr_facts(loadflags="0x1", xloadflags="0x7f", running_at=0x1000000):
    return {"loadflags": loadflags, "xloadflags": xloadflags, "running-at": hex(running_at),
            "reloc-delta": "0x0", "if": "0", "result": "PASS"}


def intel(family, model):
    return f"qemu64,vendor=GenuineIntel,family={family},model={model}"


# Spoiled images: one payload byte changed.
SPOILS = {
    # A byte in the middle of the compressed blocks: zstd finds the damage.
    "payload-middle": (lambda hdr: hdr.payload_file_offset + hdr.payload_length // 2, lambda b: b ^ 0x5a),
    # The frame's first byte: no zstd magic any more.
    "payload-magic": (lambda hdr: hdr.payload_file_offset, lambda b: b ^ 0xff),
    # The file's last byte, part of the CRC-32 trailer, which only tools check.
    "checksum-trailer": (lambda hdr: -1, lambda b: b ^ 0xff),
}

SCENARIOS = [
    # The 32-bit entry at the header's code32_start (1 MiB): the kernel is unpacked at
    # 16 MiB, the lowest output.
    Scenario("entry32-1mib", facts=nokaslr_facts()),
    # The image's own console on the serial port: the randomizer says why it stays off.
    Scenario("nokaslr-warning", facts=nokaslr_facts(), console=("KASLR disabled: 'nokaslr' on cmdline.",)),
    # A block that describes the text screen: the image's console writes the warning into
    # the VGA text memory, where the probe kernel reads it back.
    Scenario("vga-text-console", options="vga_text=1", cmdline=f"{NOKASLR} probe_vga", facts=nokaslr_facts(),
             vga=("KASLR disabled: 'nokaslr' on cmdline.",)),
    # Loaded where it unpacks: the move and the unpacking run in place.
    Scenario("entry32-16mib", options="load=0x1000000", facts=nokaslr_facts()),
    # A 2 MiB-aligned load above 16 MiB is the output itself.
    Scenario("entry32-18mib", options="load=0x1200000", facts=nokaslr_facts(running_at=0x1200000)),
    # Rounded up to kernel_alignment.
    Scenario("entry32-17mib-rounded", options="load=0x1100000", facts=nokaslr_facts(running_at=0x1200000)),
    Scenario("entry32-256mib-below-loader", options="load=0x8000000",
             facts=nokaslr_facts(running_at=0x8000000)),
    Scenario("entry64-1mib", options="entry=64", facts=nokaslr_facts()),
    Scenario("entry64-16mib", options="entry=64 load=0x1000000", facts=nokaslr_facts()),
    Scenario("entry64-18mib", options="entry=64 load=0x1200000", facts=nokaslr_facts(running_at=0x1200000)),
    # No command line at all: "nokaslr" counts as given, the serial console stays off.
    Scenario("no-cmdline", cmdline=None, facts=dict(nokaslr_facts(), cmdline="none")),
    # Memory after the loaded file holds garbage instead of zeros.
    Scenario("poison-entry32", options="poison=0xdeadbeef", facts=nokaslr_facts()),
    Scenario("poison-entry64", options="entry=64 poison=0xfee1dead", facts=nokaslr_facts()),
    Scenario("poison-large", image="large", options="poison=0x5a5aa5a5", facts=dict(nokaslr_facts(), blob="ok")),
    # A misaligned output: a loader that lowered kernel_alignment and loaded at 17 MiB.
    Scenario("misaligned-output", options="kernel_alignment=0x1000 load=0x1100000", outcome="halts",
             message="Destination physical address inappropriately aligned"),
    # The other serial option brings the message out as well.
    Scenario("misaligned-output-console-option", options="kernel_alignment=0x1000 load=0x1100000",
             cmdline="console=uart8250,io,0x3f8,115200 nokaslr", outcome="halts",
             message="Destination physical address inappropriately aligned"),
    Scenario("misaligned-output-entry64", options="entry=64 kernel_alignment=0x1000 load=0x1100000",
             outcome="halts", message="Destination physical address inappropriately aligned"),
    # The large kernel without randomization: unpacked in place over its own payload.
    Scenario("large-nokaslr", image="large", facts=dict(nokaslr_facts(), blob="ok")),
    Scenario("large-entry64-16mib-nokaslr", image="large", options="entry=64 load=0x1000000",
             facts=dict(nokaslr_facts(), blob="ok")),
    # A changed checksum trailer still boots: nothing in the image reads it.
    Scenario("checksum-trailer-changed", image="checksum-trailer", facts=nokaslr_facts()),
    # Damaged payloads halt with zstd's verdict, before any kernel code runs.
    Scenario("corrupt-payload", image="payload-middle", outcome="halts", message=ZSTD_CORRUPT),
    Scenario("corrupt-payload-magic", image="payload-magic", outcome="halts",
             message="Input is not in the ZSTD format (wrong magic bytes)"),
    # A processor with BMI2, whose zstd decodes through the library's BMI2 variants
    # (enforce: QEMU refuses to start rather than drop the feature).
    Scenario("bmi2-small", cpu=BMI2_CPU, facts=nokaslr_facts()),
    Scenario("bmi2-large-nokaslr", image="large", cpu=BMI2_CPU, facts=dict(nokaslr_facts(), blob="ok")),
    Scenario("bmi2-corrupt-payload", image="payload-middle", cpu=BMI2_CPU, outcome="halts", message=ZSTD_CORRUPT),
    # Memory-encryption words: the later one wins, "on" alone sets bit 7, neither leaves
    # the loader's value, and nothing ever clears it.
    Scenario("mem-encrypt-on", cmdline=f"{NOKASLR} mem_encrypt=on", facts=nokaslr_facts(xloadflags="0xff")),
    # AMD models whose CPUID leaf 0x8000001f looks like SEV, but whose SEV status says none,
    # and an Intel model: no SEV is detected on either entry, with or without the request.
    # Nor TDX: the image's console keeps the processor's port instructions.
    Scenario("epyc-no-sev", cpu="EPYC", facts=nokaslr_facts(), console=("KASLR disabled: 'nokaslr' on cmdline.",)),
    Scenario("epyc-no-sev-entry64", cpu="EPYC", options="entry=64", facts=nokaslr_facts()),
    Scenario("epyc-mem-encrypt-on", cpu="EPYC", cmdline=f"{NOKASLR} mem_encrypt=on",
             facts=nokaslr_facts(xloadflags="0xff")),
    Scenario("epyc-mem-encrypt-on-entry64", cpu="EPYC", options="entry=64", cmdline=f"{NOKASLR} mem_encrypt=on",
             facts=nokaslr_facts(xloadflags="0xff")),
    Scenario("intel-mem-encrypt-on", cpu="Skylake-Client", cmdline=f"{NOKASLR} mem_encrypt=on",
             facts=nokaslr_facts(xloadflags="0xff"), console=("KASLR disabled: 'nokaslr' on cmdline.",)),
    Scenario("mem-encrypt-off", cmdline=f"{NOKASLR} mem_encrypt=off", facts=nokaslr_facts()),
    Scenario("mem-encrypt-on-then-off", cmdline=f"{NOKASLR} mem_encrypt=on mem_encrypt=off",
             facts=nokaslr_facts()),
    Scenario("mem-encrypt-off-then-on", cmdline=f"{NOKASLR} mem_encrypt=off mem_encrypt=on",
             facts=nokaslr_facts(xloadflags="0xff")),
    Scenario("mem-encrypt-neither-keeps-loader-bit", options="xloadflags_set=0x80",
             facts=nokaslr_facts(xloadflags="0xff")),
    Scenario("mem-encrypt-off-does-not-clear", options="xloadflags_set=0x80",
             cmdline=f"{NOKASLR} mem_encrypt=on mem_encrypt=off", facts=nokaslr_facts(xloadflags="0xff")),
    Scenario("mem-encrypt-no-cmdline-keeps-loader-bit", options="xloadflags_set=0x80", cmdline=None,
             facts=dict(nokaslr_facts(xloadflags="0xff"), cmdline="none")),
    # loadflags bit 1 preset by the loader is cleared; without randomization it stays so.
    Scenario("loadflags-randomized-preset-cleared", options="loadflags_set=0x2", facts=nokaslr_facts()),
    Scenario("loadflags-randomized-preset-entry64", options="entry=64 loadflags_set=0x2",
             facts=nokaslr_facts()),
    # A block the loader did not clear properly is sanitised: every planted byte outside
    # the kept fields is cleared (the high halves of the command-line and initrd addresses
    # among them), while the header, the command line pointer, the e820 table and the
    # 32-bit entry's scratch field survive. Without the sentinel nothing is cleared.
    Scenario("sentinel-sanitised", options="sentinel=1 plant=0x5a", facts=nokaslr_facts()),
    Scenario("sentinel-sanitised-entry64", options="entry=64 sentinel=0x80 plant=0xa5", facts=nokaslr_facts()),
    Scenario("no-sentinel-not-sanitised", options="plant=0x5a", facts=nokaslr_facts()),
    # A loader that lowers init_size to one page above the image's own size: the move is
    # one page, so the loaded image's zero-initialised data lies under the stack of the
    # copy-to-be while the block is sanitised. The boot must end in a message, never in a
    # reset; the message names init_size, not the payload.
    Scenario("sentinel-move-one-page",
             options=lambda img: f"sentinel=1 load=0x1000000 init_size={img.mem_size + 0x1000:#x}",
             outcome="halts", message=INIT_SIZE_TOO_SMALL),
    Scenario("sentinel-move-one-page-entry64",
             options=lambda img: f"entry=64 sentinel=1 load=0x1000000 init_size={img.mem_size + 0x1000:#x}",
             outcome="halts", message=INIT_SIZE_TOO_SMALL),
    # Any init_size below the header's leaves too little room for unpacking in place; a
    # larger one only moves the copy further up.
    Scenario("init-size-one-page-short", options=lambda img: f"init_size={img.init_size - 0x1000:#x}",
             outcome="halts", message=INIT_SIZE_TOO_SMALL),
    Scenario("init-size-halfway-entry64",
             options=lambda img: f"entry=64 init_size={(img.init_size + img.mem_size) // 2:#x}",
             outcome="halts", message=INIT_SIZE_TOO_SMALL),
    Scenario("init-size-one-page-short-large", image="large",
             options=lambda img: f"load=0x1000000 init_size={img.init_size - 0x1000:#x}",
             outcome="halts", message=INIT_SIZE_TOO_SMALL),
    Scenario("init-size-raised", options=lambda img: f"init_size={img.init_size + 0x200000:#x}",
             facts=nokaslr_facts()),
    # setup_data records and an initrd beside the image do not disturb the boot.
    Scenario("setup-data", options="setup_data=5:64 setup_data=0x1000:0", facts=nokaslr_facts()),
    Scenario("initrd", initrd=True, facts=nokaslr_facts()),
    # A chain whose last record leads back to the first: every walker must end it.
    Scenario("setup-data-loop", options="setup_data=5:64 setup_data=0x1000:0 setup_data_loop=1",
             facts=nokaslr_facts()),
    Scenario("setup-data-self-loop", options="setup_data=4:8 setup_data_loop=1", facts=nokaslr_facts()),
    # A chain that leads out of the processor's reach (beyond its physical address width,
    # or non-canonical) ends there, with a warning once the console is up; the records
    # before it are still walked. Never a reset or a silent hang.
    Scenario("setup-data-1tib-entry64", options=f"entry=64 setup_data_next={TIB:#x}", facts=nokaslr_facts(),
             console=(SETUP_DATA_OUT_OF_REACH,)),
    Scenario("setup-data-non-canonical-entry64", options=f"entry=64 setup_data_next={NON_CANONICAL:#x}",
             facts=nokaslr_facts(), console=(SETUP_DATA_OUT_OF_REACH,)),
    Scenario("setup-data-1tib-after-records", options=f"setup_data=5:64 setup_data=4:8 setup_data_next={TIB:#x}",
             facts=nokaslr_facts(), console=(SETUP_DATA_OUT_OF_REACH,)),
    # Canonical under 5-level paging, but still beyond the physical address width.
    Scenario("setup-data-128tib-five-level", cpu=LA57_CPU,
             options=f"entry=64 five_level=1 setup_data_next={NON_CANONICAL:#x}", facts=nokaslr_facts(),
             console=(SETUP_DATA_OUT_OF_REACH,)),
    # A command line out of reach counts as none ("nokaslr" as given, no serial console);
    # the warning can only go to the screen, where the probe kernel reads it back.
    Scenario("cmdline-1tib-entry64", options="entry=64 ext_cmd_line_ptr=0x100 vga_text=1",
             facts=dict(nokaslr_facts(), cmdline=f"unreachable {TIB + LOADER_CMDLINE:#x}"),
             vga=(CMDLINE_OUT_OF_REACH,)),
    Scenario("cmdline-non-canonical-entry64", options="entry=64 ext_cmd_line_ptr=0x8000 vga_text=1",
             facts=dict(nokaslr_facts(), cmdline=f"unreachable {NON_CANONICAL + LOADER_CMDLINE:#x}"),
             vga=(CMDLINE_OUT_OF_REACH,)),
    Scenario("cmdline-1tib-entry32", options="ext_cmd_line_ptr=0x100 vga_text=1",
             facts=dict(nokaslr_facts(), cmdline=f"unreachable {TIB + LOADER_CMDLINE:#x}"),
             vga=(CMDLINE_OUT_OF_REACH,)),
    # RAM up to the end of reach, and a command line in its last 2 KiB without a NUL: it
    # counts, and is read up to the end of reach as up to a NUL. Its console option works.
    Scenario("cmdline-unterminated-below-1tib-entry64",
             options=f"entry=64 cmdline_unterminated_at={TIB - CMDLINE_REACH_SIZE:#x}",
             machine=RAM_BELOW_TIB, memory=RAM_BELOW_TIB_MEMORY,
             facts=dict(nokaslr_facts(), cmdline=h.quoted_cmdline(NOKASLR.ljust(CMDLINE_REACH_SIZE)) + " truncated"),
             console=("KASLR disabled: 'nokaslr' on cmdline.",)),
    # ACPI pointers out of reach are missing ones: no SRAT restriction, said once; the
    # randomizer still runs. The kernel is handed the block's root pointer all the same.
    Scenario("acpi-rsdp-1tib", options=f"acpi_rsdp={TIB:#x}", cmdline=CONSOLE,
             facts={"acpi-rsdp": f"{TIB:#x} unreachable", "result": "PASS"}, console=(ACPI_OUT_OF_REACH,)),
    Scenario("acpi-rsdp-non-canonical-entry64", options=f"entry=64 acpi_rsdp={NON_CANONICAL:#x}", cmdline=CONSOLE,
             facts={"acpi-rsdp": f"{NON_CANONICAL:#x} unreachable", "result": "PASS"},
             console=(ACPI_OUT_OF_REACH,)),
    Scenario("acpi-xsdt-1tib", options=f"xsdt={TIB:#x}", cmdline=CONSOLE,
             facts={"acpi-rsdp": f"{LOADER_ROOT_POINTER:#x} valid", "result": "PASS"}, console=(ACPI_OUT_OF_REACH,)),
    Scenario("acpi-xsdt-non-canonical-entry64", options=f"entry=64 xsdt={NON_CANONICAL:#x}", cmdline=CONSOLE,
             facts={"acpi-rsdp": f"{LOADER_ROOT_POINTER:#x} valid", "result": "PASS"}, console=(ACPI_OUT_OF_REACH,)),
    Scenario("acpi-xsdt-1tib-acpi-off", options=f"xsdt={TIB:#x}", cmdline=f"{CONSOLE} acpi=off",
             facts={"acpi-rsdp": f"{LOADER_ROOT_POINTER:#x} valid", "result": "PASS"}),
    # A block that names firmware tables within reach: the root pointer comes from the BIOS
    # areas, since they hold no ACPI entry.
    Scenario("efi-tables-in-reach", options="efi=64",
             facts=dict(nokaslr_facts(), **{"efi-info": "EL64 0x24200 0x0 0x0 0x0"})),
    # Firmware tables out of reach are missing ones: the halts named for those.
    Scenario("efi-system-table-1tib", options=f"efi=64 efi_system_table={TIB:#x}", outcome="halts",
             message=NO_SYSTEM_TABLE),
    Scenario("efi-system-table-non-canonical-entry64", options=f"entry=64 efi=64 efi_system_table={NON_CANONICAL:#x}",
             outcome="halts", message=NO_SYSTEM_TABLE),
    Scenario("efi32-system-table-1tib", options=f"efi=32 efi_system_table={TIB:#x}", outcome="halts",
             message=NO_SYSTEM_TABLE),
    Scenario("efi-config-tables-1tib", options=f"efi=64 efi_config_tables={TIB:#x}", outcome="halts",
             message=NO_CONFIG_TABLE),
    Scenario("efi-config-tables-non-canonical-entry64",
             options=f"entry=64 efi=64 efi_config_tables={NON_CANONICAL:#x}", outcome="halts",
             message=NO_CONFIG_TABLE),
    Scenario("efi-tables-record-1tib", options=f"efi=64 efi_tables_record={TIB:#x}", outcome="halts",
             message=NO_CONFIG_TABLE),
    Scenario("efi-tables-record-non-canonical-entry64",
             options=f"entry=64 efi=64 efi_tables_record={NON_CANONICAL:#x}", outcome="halts",
             message=NO_CONFIG_TABLE),
    # A memory map out of reach is no map: no physical choice, the boot goes on.
    Scenario("efi-memmap-1tib", options=f"efi=64 efi_memmap={TIB:#x}:0x60", cmdline=CONSOLE,
             facts={"efi-map": "unreachable", "result": "PASS"},
             console=(EFI_MAP_OUT_OF_REACH, NO_PHYSICAL_KASLR)),
    Scenario("efi-memmap-non-canonical-entry64", options=f"entry=64 efi=64 efi_memmap={NON_CANONICAL:#x}:0x60",
             cmdline=CONSOLE, facts={"efi-map": "unreachable", "result": "PASS"},
             console=(EFI_MAP_OUT_OF_REACH, NO_PHYSICAL_KASLR)),
    # An initrd inside [output, output + init_size), where the kernel is unpacked (a loader
    # that took the image for non-relocatable, or made its own mistake): a halt naming it.
    # Right above the buffer it is safe.
    Scenario("initrd-in-unpack-buffer", options="initrd_at=0x1100000", initrd=True, outcome="halts",
             message="Kernel unpacking would overwrite the initrd"),
    Scenario("initrd-in-unpack-buffer-entry64", options="entry=64 initrd_at=0x1000000", initrd=True,
             outcome="halts", message="Kernel unpacking would overwrite the initrd"),
    Scenario("initrd-right-above-unpack-buffer", initrd=True,
             options=lambda img: f"initrd_at={0x1000000 + img.init_size:#x}", facts=nokaslr_facts()),
    # Block values the entry code refuses before it has a console: a silent halt, nothing
    # moved or unpacked. An init_size below the image's own size (the distance to the move
    # target would wrap), on both entries.
    Scenario("refused-init-size-below-image-size", options="init_size=0x1000", outcome="refused"),
    Scenario("refused-init-size-below-image-size-entry64", options="entry=64 init_size=0x1000",
             outcome="refused"),
    # The 32-bit entry's output or move target past 4 GiB: kernel_alignment 0 makes the
    # rounding carry, an init_size of 4 GiB - 1 the move target.
    Scenario("refused-entry32-alignment-carry", options="kernel_alignment=0 overlap_ok=1", outcome="refused"),
    Scenario("refused-entry32-move-target-carry", options="init_size=0xffffffff overlap_ok=1",
             outcome="refused"),
    # A move target rounded down to its page below _head (the backward copy would overrun
    # what it has yet to read), and a move so short that the copy would overwrite the
    # copy loop itself: loads off a page boundary with a lowered kernel_alignment.
    Scenario("refused-move-target-below-head", outcome="refused",
             options=lambda img: f"entry=64 load=0x1200800 kernel_alignment=0x800 init_size={img.mem_size:#x}"),
    Scenario("refused-move-shorter-than-copy-loop", outcome="refused",
             options=lambda img: f"entry=64 load=0x1200f00 kernel_alignment=0x100 init_size={img.mem_size + 0x200:#x}"),
    # Processors the CPU check refuses: the image halts silently before long mode.
    Scenario("cpu-refused-qemu32-no-long-mode", cpu="qemu32", outcome="refused",
             cpu_lacks=("long mode", lambda c: not c["extended_edx"] & 1 << 29)),
    Scenario("cpu-refused-pentium3-no-sse2", cpu="pentium3", outcome="refused",
             cpu_lacks=("SSE2", lambda c: not c["edx"] & 1 << 26)),
    Scenario("cpu-refused-no-cmov", cpu="qemu64,-cmov", outcome="refused",
             cpu_lacks=("CMOV", lambda c: not c["edx"] & 1 << 15)),
    Scenario("cpu-refused-no-pae", cpu="qemu64,-pae", outcome="refused",
             cpu_lacks=("PAE", lambda c: not c["edx"] & 1 << 6)),
    Scenario("cpu-refused-no-sse2", cpu="qemu64,-sse2", outcome="refused",
             cpu_lacks=("SSE2", lambda c: not c["edx"] & 1 << 26)),
    Scenario("cpu-refused-no-fxsr", cpu="qemu64,-fxsr", outcome="refused",
             cpu_lacks=("FXSR", lambda c: not c["edx"] & 1 << 24)),
    Scenario("cpu-refused-no-long-mode", cpu="qemu64,-lm", outcome="refused",
             cpu_lacks=("long mode", lambda c: not c["extended_edx"] & 1 << 29)),
    Scenario("cpu-refused-max-leaf-0", cpu="qemu64,level=0", outcome="refused",
             cpu_lacks=("standard leaf 1", lambda c: c["max"] == 0)),
    Scenario("cpu-refused-no-extended-leaf-1", cpu="qemu64,xlevel=0x80000000", outcome="refused",
             cpu_lacks=("extended leaf 0x80000001", lambda c: c["extended_max"] < 0x80000001)),
    # Processors it accepts: PGE is not required; an Intel model boots too.
    Scenario("cpu-accepted-no-pge", cpu="qemu64,-pge", facts=nokaslr_facts(),
             cpu_lacks=("PGE", lambda c: not c["edx"] & 1 << 13)),
    Scenario("cpu-accepted-intel", cpu=intel(6, 13), facts=nokaslr_facts()),
    # Execute-disable re-enabled (MSR 0x1a0 bit 34 cleared) on Intel family 6 from model
    # 0xd, any family-6 model with an extended model, and families above 6; untouched on
    # older models and other vendors.
    Scenario("misc-enable-intel-6-12-untouched", cpu=intel(6, 12), options=f"misc_enable={MISC_PRESET:#x}",
             facts=dict(nokaslr_facts(), **{"misc-enable": hex(MISC_PRESET)})),
    Scenario("misc-enable-intel-6-13-cleared", cpu=intel(6, 13), options=f"misc_enable={MISC_PRESET:#x}",
             facts=dict(nokaslr_facts(), **{"misc-enable": "0x1"})),
    Scenario("misc-enable-intel-6-16-extended-model-cleared", cpu=intel(6, 16),
             options=f"misc_enable={MISC_PRESET:#x}", facts=dict(nokaslr_facts(), **{"misc-enable": "0x1"})),
    Scenario("misc-enable-intel-15-cleared", cpu=intel(15, 2), options=f"misc_enable={MISC_PRESET:#x}",
             facts=dict(nokaslr_facts(), **{"misc-enable": "0x1"})),
    Scenario("misc-enable-intel-16-extended-family-cleared", cpu=intel(16, 1),
             options=f"misc_enable={MISC_PRESET:#x}", facts=dict(nokaslr_facts(), **{"misc-enable": "0x1"})),
    Scenario("misc-enable-intel-5-untouched", cpu=intel(5, 13), options=f"misc_enable={MISC_PRESET:#x}",
             facts=dict(nokaslr_facts(), **{"misc-enable": hex(MISC_PRESET)})),
    Scenario("misc-enable-intel-6-13-already-clear", cpu=intel(6, 13), options="misc_enable=0x1",
             facts=dict(nokaslr_facts(), **{"misc-enable": "0x1"})),
    Scenario("misc-enable-intel-6-13-entry64-untouched", cpu=intel(6, 13),
             options=f"entry=64 misc_enable={MISC_PRESET:#x}",
             facts=dict(nokaslr_facts(), **{"misc-enable": hex(MISC_PRESET)})),
    # Not Intel: the check leaves the register alone (the probe reads it on Intel only,
    # so this row shows only that the preset does not stop the boot).
    Scenario("misc-enable-amd-untouched", cpu="qemu64", options=f"misc_enable={MISC_PRESET:#x}",
             facts=dict(nokaslr_facts(), **{"misc-enable": "none"})),
]


def image_path(scenario):
    if scenario.image in h.IMAGES:
        return h.IMAGES[scenario.image]
    offset_of, value_of = SPOILS[scenario.image]
    return h.spoiled_copy(h.IMAGES["small"], scenario.name, offset_of, value_of)


def initrd_path(scenario):
    if not scenario.initrd:
        return None
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    path = h.LOG_DIR / f"{scenario.name}.initrd"
    # 3 MiB of a fixed pattern: large enough to matter to the placement.
    path.write_bytes(bytes(range(256)) * (3 * MIB // 256))
    return path


def base_image(scenario):
    """The built image a scenario's image is made from (a spoiled copy has no ELF file)."""
    return h.IMAGES["large" if scenario.image == "large" else "small"]


def options_of(scenario):
    if callable(scenario.options):
        return scenario.options(h.image_layout(base_image(scenario)))
    return scenario.options


def loader_block(run):
    """The block and load facts the loader logged before the jump."""
    facts = {}
    for line in run.loader_lines():
        if m := re.fullmatch(r"loader: block 0x[0-9a-f]+ kernel_alignment (0x[0-9a-f]+) init_size (0x[0-9a-f]+) "
                             r"loadflags 0x[0-9a-f]+ xloadflags 0x[0-9a-f]+ sentinel (0x[0-9a-f]+)", line):
            facts.update(kernel_alignment=int(m[1], 16), init_size=int(m[2], 16), sentinel=int(m[3], 16))
        elif m := re.fullmatch(r"loader: planted (\d+) bytes 0x[0-9a-f]+ outside the kept fields", line):
            facts["planted"] = facts.get("planted", 0) + int(m[1])
        elif m := re.fullmatch(r"loader: ext_cmd_line_ptr (0x[0-9a-f]+)", line):
            # A field sanitising clears: its non-zero bytes count as planted ones.
            facts["planted"] = facts.get("planted", 0) + sum(b != 0 for b in int(m[1], 16).to_bytes(4, "little"))
        elif m := re.fullmatch(r"loader: load (0x[0-9a-f]+)-.*", line):
            facts["load"] = int(m[1], 16)
    return facts


def boot(scenario):
    args = h.loader_args(image_path(scenario), options_of(scenario), scenario.cmdline,
                         initrd_path(scenario), scenario.cpu) + list(scenario.machine)
    if scenario.outcome == "boots":
        timeout = LARGE_BOOT_TIMEOUT if scenario.image == "large" else SMALL_BOOT_TIMEOUT
        # A halted image never exits: no need to wait for the timeout to fail.
        return h.run_qemu(scenario.name, args, timeout,
                          stop_when=lambda log: h.HALT_TRAILER in log, settle=1.0, memory=scenario.memory)
    if scenario.outcome == "halts":
        return h.run_qemu(scenario.name, args, HALT_TIMEOUT,
                          stop_when=lambda log: h.HALT_TRAILER in log, settle=1.0, memory=scenario.memory)
    return h.run_qemu(scenario.name, args, HALT_TIMEOUT,
                      stop_when=lambda log: "loader: jump " in log, settle=REFUSAL_SILENCE, memory=scenario.memory)


def check_loader_jumped(run, scenario):
    jump = h.jump_line(run)
    assert jump is not None, "the loader never jumped into the image\n" + run.describe()
    want = "entry64" if "entry=64" in options_of(scenario).split() else "entry32"
    assert jump.split()[2] == want, run.describe()
    assert run.exit_code != h.LOADER_FAIL_EXIT, run.describe()


def check_boots(run, scenario):
    assert run.exit_code == h.PROBE_PASS_EXIT, "the probe kernel did not report PASS\n" + run.describe()
    facts = h.probe_facts(run)
    assert "start" in facts, run.describe()
    expected = {"rsi": hex(h.LOADER_BLOCK),
                "cmdline": "none" if scenario.cmdline is None else h.quoted_cmdline(scenario.cmdline)}
    expected.update(scenario.facts)
    wrong = {k: (facts.get(k), v) for k, v in expected.items() if facts.get(k) != v}
    assert not wrong, f"facts (seen, expected): {wrong}\n" + run.describe()
    assert [l for l in run.probe_lines() if " BAD" in l] == [], run.describe()
    check_state_the_image_left(run, scenario, facts)

    # The block's e820 table is the loader's, untouched by the image.
    loader_count = next(int(m[1]) for l in run.loader_lines() if (m := re.fullmatch(r"loader: e820 (\d+) entries", l)))
    records = h.probe_e820(run)
    assert facts.get("e820") == str(loader_count) and len(records) == loader_count, run.describe()

    for message in scenario.console:
        assert f"\n\n{message}\n\n" in h.text_after_jump(run), f"no '{message}'\n" + run.describe()
    rows = [v for k, v in facts.items() if k.startswith("vga-row-")]
    for text in scenario.vga:
        assert h.quoted_cmdline(text) in rows, f"no row '{text}' on the text screen: {rows}\n" + run.describe()


def check_state_the_image_left(run, scenario, facts):
    """What every boot must show beside the scenario's own facts: the hand-off state, the
    running copy at the top of the loader's buffer, the 32-bit entry's first stack in the
    block's scratch field, and a block sanitised exactly when the sentinel asked for it."""
    h.check_handoff(run)
    block = loader_block(run)
    layout = h.image_layout(base_image(scenario))
    output = h.entry_output(block["load"], block["kernel_alignment"])
    assert facts.get("gdtr") == h.expected_gdtr(layout, output, block["init_size"]), \
        "the running copy is not at the top of [output, output + init_size)\n" + run.describe()
    entry64 = "entry=64" in options_of(scenario).split()
    scratch = 0 if entry64 else block["load"] + h.entry32_return_offset(base_image(scenario))
    assert facts.get("scratch") == hex(scratch), f"scratch {facts.get('scratch')}, expected {scratch:#x}\n" + run.describe()
    unkept = 0 if block["sentinel"] else block.get("planted", 0)
    assert facts.get("unkept-bytes") == str(unkept), \
        f"unkept-bytes {facts.get('unkept-bytes')}, expected {unkept}\n" + run.describe()


def check_halts(run, scenario):
    assert "probe: start" not in run.log, "the kernel was entered\n" + run.describe()
    assert run.exit_code is None, "QEMU ended instead of halting\n" + run.describe()
    messages = scenario.message if isinstance(scenario.message, tuple) else (scenario.message,)
    after = h.text_after_jump(run)
    assert any(f"\n\n{m}{h.HALT_TRAILER}" in after for m in messages), \
        f"expected one of {messages} then '{h.HALT_TRAILER.strip()}'\n" + run.describe()


def check_refused(run, scenario):
    if scenario.cpu_lacks is not None:
        what, lacks = scenario.cpu_lacks
        cpu = h.loader_cpuid(run)
        assert cpu is not None and lacks(cpu), f"the processor model still has {what}\n" + run.describe()
    assert run.stopped_by_harness, "QEMU did not stay halted\n" + run.describe()
    after = h.text_after_jump(run)
    assert after.strip() == "", "the image ran past its refusal\n" + run.describe()


@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_boot(scenario):
    run = boot(scenario)
    check_loader_jumped(run, scenario)
    if scenario.cpu_lacks is not None and scenario.outcome == "boots":
        what, lacks = scenario.cpu_lacks
        cpu = h.loader_cpuid(run)
        assert cpu is not None and lacks(cpu), f"the processor model still has {what}\n" + run.describe()
    {"boots": check_boots, "halts": check_halts, "refused": check_refused}[scenario.outcome](run, scenario)
