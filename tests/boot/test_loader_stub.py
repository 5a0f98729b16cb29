"""The probe loader on its own, with a stand-in image whose entries check what a
boot-protocol loader promises them. When these pass and an image scenario fails, the
fault is the image's."""

import pytest

import boot_harness as h

CASES = [
    ("stub-entry32", "", "stub: entry32 ok"),
    ("stub-entry64", "entry=64", "stub: entry64 ok"),
    ("stub-entry32-16mib-poison", "load=0x1000000 poison=0xdeadbeef", "stub: entry32 ok"),
    ("stub-entry64-high", "entry=64 load=0x30000000", "stub: entry64 ok"),
]


@pytest.mark.parametrize("name,options,line", CASES, ids=[c[0] for c in CASES])
def test_stub(name, options, line):
    run = h.run_qemu(name, h.loader_args(h.STUB_IMAGE, options, "stub"), timeout=60)
    assert run.exit_code == h.PROBE_PASS_EXIT, run.describe()
    assert line in run.lines(), run.describe()


def test_loader_refuses_an_image_range_over_itself():
    # 0x0fff0000 + the image's working range reaches into the loader at 256 MiB.
    run = h.run_qemu("stub-overlaps-loader", h.loader_args(h.STUB_IMAGE, "load=0x0ff00000", "stub"), timeout=60)
    assert run.exit_code == h.LOADER_FAIL_EXIT, run.describe()
    assert any(l.startswith("loader: error: the image's range") for l in run.lines()), run.describe()
    assert "stub:" not in run.log, run.describe()


def test_loader_refuses_unknown_options():
    run = h.run_qemu("stub-bad-option", h.loader_args(h.STUB_IMAGE, "entry=48", "stub"), timeout=60)
    assert run.exit_code == h.LOADER_FAIL_EXIT, run.describe()
    assert 'loader: error: bad option "entry=48"' in run.lines(), run.describe()
