"""The UEFI road on 32-bit firmware: OVMF ia32 (its Secure Boot build, which needs the SMM
machine and the secure pflash) with -kernel, whose loader enters the 32-bit handover
entry, and the project's compat loader (\\EFI\\BOOT\\BOOTIA32.EFI on a FAT disk), which
starts the image through its .compat entry. Every firmware call goes through the thunk;
the probe kernel must see "EL32", its command line, an initrd read through LoadFile2, and
everything it is handed below 4 GiB."""

import pathlib
import shutil

import pytest

import boot_harness as h
import test_uefi as t
import uefi_harness as u

OVMF32_CODE = pathlib.Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
OVMF32_VARS = pathlib.Path("/usr/share/OVMF/OVMF32_VARS_4M.fd")
COMPAT_LOADER = h.BUILD_DIR / "tests" / "compat_loader" / "compat_loader.efi"


def firmware32_args(name):
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    variables = h.LOG_DIR / f"{name}.vars.fd"
    shutil.copyfile(h.artefact(OVMF32_VARS), variables)
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={h.artefact(OVMF32_CODE)}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]


SCENARIOS = [
    t.Scenario("ia32-kernel", "kernel", 'console=ttyS0 "two words"', handover=True),
    # The loader's block carries the command line as given; the initrd comes through LoadFile2.
    t.Scenario("ia32-initrd-nokaslr", "kernel", "nokaslr", handover=True,
               initrd=(200000,)),
    # The compat loader hands over its own handle with these load options; the PE entry
    # builds a fresh block.
    t.Scenario("ia32-compat", "compat-loader", cmdline="compat nokaslr"),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_boot(scenario):
    name = f"uefi-{scenario.name}"
    initrds, crc, size = t.initrd_files(scenario, name)
    image = h.artefact(h.IMAGES[scenario.image])
    if scenario.starter == "compat-loader":
        args = firmware32_args(name) + u.fat_disk(name, {"EFI/BOOT/BOOTIA32.EFI": h.artefact(COMPAT_LOADER),
                                                          "probe.efi": image})
    else:
        args = firmware32_args(name) + ["-kernel", str(image), "-append", scenario.args]
    if initrds:
        args += ["-initrd", str(initrds[0])]
    run = h.run_qemu(name, args, t.BOOT_TIMEOUT)
    run.log = u.clean_log(run.log)
    facts = u.check_boot(run, scenario, firmware_bits=32)
    if scenario.starter == "compat-loader":
        assert "compat loader: entering .compat entry at" in run.log, run.describe()
        assert facts.get("type-of-loader") == "0x21", run.describe()
    if initrds:
        address, length = (int(v, 16) for v in facts["initrd"].split())
        assert length == size and facts.get("initrd-crc32") == hex(crc), run.describe()
        assert 0 < address and address + length <= u.FOUR_GIB, run.describe()


def test_compat_entry_refuses_a_processor_without_long_mode():
    """On a 32-bit processor the .compat entry returns EFI_UNSUPPORTED in its 32-bit form
    to its caller, and the kernel is never entered."""
    name = "uefi-ia32-compat-no-long-mode"
    returned = "compat loader: the image returned"
    args = firmware32_args(name) + u.fat_disk(name, {"EFI/BOOT/BOOTIA32.EFI": h.artefact(COMPAT_LOADER),
                                                       "probe.efi": h.artefact(h.IMAGES["small"])})
    run = h.run_qemu(name, args + ["-cpu", "qemu32"], t.BOOT_TIMEOUT, stop_when=lambda log: returned in log)
    run.log = u.clean_log(run.log)
    assert run.stopped_by_harness and not run.probe_lines(), run.describe()
    assert f"{returned} 80000003" in run.lines(), run.describe()
