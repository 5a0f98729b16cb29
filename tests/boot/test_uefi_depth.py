"""The paging-depth switch under OVMF x64 on an LA57 processor (-cpu qemu64,+la57): the
firmware runs 4-level paging; the kernel is entered in 5-level paging, or in 4-level
with "no5lvl"."""

import pytest

import boot_harness as h
import test_uefi as t
import uefi_harness as u

CR4_LA57 = 1 << 12


@pytest.mark.parametrize("args,five", [("nokaslr", True), ("nokaslr no5lvl", False)], ids=["up", "no5lvl"])
def test_depth(args, five):
    scenario = t.Scenario(f"la57-{'up' if five else 'no5lvl'}", "kernel", args)
    name = f"uefi-{scenario.name}"
    run = h.run_qemu(name, t.starter_args(scenario, h.IMAGES["small"], name) + ["-cpu", "qemu64,+la57"],
                     t.BOOT_TIMEOUT)
    u.check_boot(run, scenario)
    assert bool(int(h.probe_facts(run)["cr4"], 16) & CR4_LA57) == five, run.describe()
