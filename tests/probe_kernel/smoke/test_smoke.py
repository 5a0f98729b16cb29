"""Smoke tests of the probe kernel under QEMU without the image: the multiboot smoke
loader starts a kernel that pack.py placed and relocated, and the report must show what
each scenario handed over. The scenarios that break something check that the kernel
notices and fails with the right reason."""
import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import pack  # noqa: E402

LOADER = os.environ.get("PROBE_SMOKE_LOADER")
KERNELS = {"small": os.environ.get("PROBE_KERNEL_ELF"), "large": os.environ.get("PROBE_KERNEL_LARGE_ELF")}
EXIT_PASS, EXIT_FAIL = 33, 35
MIB2 = 0x200000
BLOB_PLACE = 0x400000  # place of the large variant's bulk-data segment

INVERSE = {"inverse-text", "inverse-code", "inverse-data", "inverse-unaligned"}
ADD32 = {"abs32s-text", "abs32s-code", "abs32s-call", "abs32s-data", "abs32s-unaligned", "cxx-32s"}
ABSOLUTE = {"abs64-absolute", "abs32s-absolute"}

# name: kernel, pack() arguments, expected failure reasons, expected BAD sites, facts.
SCENARIOS = {
    "unrelocated": ("small", dict(), [], set(), {"reloc-delta": "0x0", "cmdline": '"probe smoke"'}),
    "relocated-2mib": ("small", dict(delta=MIB2), [], set(), {"reloc-delta": "0x200000"}),
    "relocated-far": ("small", dict(delta=0x3E000000), [], set(), {"reloc-delta": "0x3e000000"}),
    "placed-off-2mib": ("small", dict(place_offset=0x1000), ["placement"], set(), {}),
    "delta-off-2mib": ("small", dict(delta=0x1000), ["reloc-delta"], set(), {"reloc-delta": "0x1000"}),
    "inverse-list-missing": ("small", dict(delta=MIB2, skip=("inverse",)), ["sites"], INVERSE, {}),
    "32-bit-list-missing": ("small", dict(delta=MIB2, skip=("32",)), ["sites"], ADD32, {}),
    # The delta comes from a 64-bit site, so the others show up as wrong instead.
    "64-bit-list-missing": ("small", dict(delta=MIB2, skip=("64",)), ["sites"], ADD32 | INVERSE,
                            {"reloc-delta": "0x0"}),
    "absolute-targets-moved": ("small", dict(delta=MIB2, relocate_absolute=True), ["sites"], ABSOLUTE, {}),
    "no-boot-params": ("small", dict(flags=pack.FLAG_NO_PARAMS), ["boot-params"], set(),
                       {"rsi": "0x0", "loadflags": "none", "xloadflags": "none", "cmdline": "none", "e820": "0"}),
    "no-header-magic": ("small", dict(flags=pack.FLAG_NO_MAGIC), ["boot-params"], set(), {"loadflags": "0x81"}),
    "interrupts-on": ("small", dict(flags=pack.FLAG_INTERRUPTS), ["interrupts"], set(), {"if": "1"}),
    "entered-at-kernel-start": ("small", dict(entry_offset=0), ["entry"], set(), {}),
    "no-cmdline": ("small", dict(cmdline=None), [], set(), {"cmdline": "none"}),
    "cmdline-escaped": ("small", dict(cmdline=b'say "hi" c:\\dir\ttab \xff'), [], set(),
                        {"cmdline": r'"say \"hi\" c:\\dir\x09tab \xff"'}),
    "large-relocated": ("large", dict(delta=MIB2), [], set(), {"blob": "ok", "reloc-delta": "0x200000"}),
    "large-blob-corrupt": ("large", dict(corrupt_at=BLOB_PLACE + 0x123457), ["blob"], set(), {}),
}


def parse_report(log):
    facts, sites, e820 = {}, {}, []
    for line in log.splitlines():
        m = re.match(r"probe: (\S+)(?: (.*))?$", line)
        if not m:
            continue
        key, rest = m.group(1), m.group(2) or ""
        if key == "site":
            name, _, verdict = rest.partition(" ")
            sites[name] = verdict
        elif key == "e820" and rest.startswith("0x"):
            e820.append(rest.split())
        else:
            facts[key] = rest
    return facts, sites, e820


def run(tmp_path, kernel, **pack_args):
    module = tmp_path / "module.bin"
    module.write_bytes(pack.pack(KERNELS[kernel], **pack_args))
    log = tmp_path / "serial.log"
    result = subprocess.run(
        ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-no-reboot", "-m", "256M",
         "-serial", "file:%s" % log, "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
         "-kernel", LOADER, "-initrd", str(module)],
        capture_output=True, timeout=120)
    return result.returncode, log.read_text(errors="replace") if log.exists() else ""


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_scenario(tmp_path, name):
    assert LOADER and all(KERNELS.values()), "set PROBE_SMOKE_LOADER, PROBE_KERNEL_ELF, PROBE_KERNEL_LARGE_ELF"
    kernel, pack_args, reasons, bad_sites, expected_facts = SCENARIOS[name]
    code, log = run(tmp_path, kernel, **pack_args)
    facts, sites, e820 = parse_report(log)
    context = "serial log:\n" + log

    assert code == (EXIT_FAIL if reasons else EXIT_PASS), context
    assert facts.get("result") == ("FAIL " + " ".join(reasons) if reasons else "PASS"), context
    assert {n for n, v in sites.items() if v != "ok"} == bad_sites, context
    for n in bad_sites:
        assert re.fullmatch(r"BAD value 0x[0-9a-f]+ expected 0x[0-9a-f]+", sites[n]), context
    for key, value in expected_facts.items():
        assert facts.get(key) == value, context

    # Facts every run reports in the same form.
    hex_value = r"0x(0|[1-9a-f][0-9a-f]*)"
    for key in ("rsi", "running-at", "entry", "rflags", "cr0", "cr3", "cr4", "efer"):
        assert re.fullmatch(hex_value, facts[key]), (key, context)
    assert re.fullmatch(r"{0} ds {0} es {0} ss {0} fs {0} gs {0}".format(hex_value), facts["cs"]), context
    assert re.fullmatch(r"{0} {0}".format(hex_value), facts["gdtr"]), context
    assert re.fullmatch(r"{0} {0}".format(hex_value), facts["idtr"]), context
    assert facts["misc-enable"] == "none" or re.fullmatch(hex_value, facts["misc-enable"]), context
    assert len(e820) == int(facts["e820"]), context
    assert list(facts)[0] == "start" and list(facts)[-1] == "result", context
    assert ("blob" in facts) == (kernel == "large"), context

    running_at, entry = int(facts["running-at"], 16), int(facts["entry"], 16)
    expected_entry = running_at if pack_args.get("entry_offset") == 0 else running_at + 0x40
    assert entry == expected_entry, context
    assert (running_at % MIB2 == 0) == ("placement" not in reasons), context


def test_report_of_a_plain_start_shows_the_starter_state(tmp_path):
    code, log = run(tmp_path, "small")
    facts, sites, e820 = parse_report(log)
    context = "serial log:\n" + log
    assert code == EXIT_PASS, context
    # What the smoke loader set up: long mode with paging, its GDT selectors, the
    # header fields it wrote, QEMU's memory map.
    assert int(facts["cr0"], 16) & 0x80000001 == 0x80000001, context
    assert int(facts["cr4"], 16) & 0x20, context
    assert int(facts["efer"], 16) & 0x500 == 0x500, context
    assert facts["cs"] == "0x10 ds 0x18 es 0x18 ss 0x18 fs 0x18 gs 0x18", context
    assert facts["if"] == "0" and not int(facts["rflags"], 16) & 0x200, context
    assert facts["loadflags"] == "0x81" and facts["xloadflags"] == "0x17f", context
    assert int(facts["rsi"], 16) != 0, context
    assert ["0x0", "0x9fc00", "1"] in e820, context
    assert all(re.fullmatch(r"\d+", t) for _, _, t in e820), context
    assert len(sites) >= 20 and set(sites.values()) == {"ok"}, context
