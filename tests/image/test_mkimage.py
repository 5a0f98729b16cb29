"""mkimage as a command: the same inputs give the same bytes, the build text lands in both
places, and every refusal is one line naming the problem with no output left behind."""

import os
import shutil
import subprocess

import pytest

from image_format import c_string, paths, setup_header, symbols


def mkimage(*args):
    return subprocess.run([paths()['mkimage'], *args], capture_output=True, text=True)


def probe_kernel():
    return os.path.join(paths()['probe_dir'], 'probe_kernel.elf')


def test_same_inputs_give_identical_images(tmp_path):
    outputs = []
    for run in ('a', 'b'):
        out = tmp_path / run
        out.mkdir()
        result = mkimage(probe_kernel(), '-o', str(out / 'probe.img'), '--elf', str(out / 'probe.elf'),
                         '--build-id', 'bootimage probe')
        assert result.returncode == 0, result.stderr
        assert result.stderr == ''
        assert result.stdout.startswith('margin: ')
        outputs.append(((out / 'probe.img').read_bytes(), (out / 'probe.elf').read_bytes()))
    assert outputs[0] == outputs[1]
    # And the same as the build's own image, made in another directory.
    with open(os.path.join(paths()['image_dir'], 'probe.img'), 'rb') as f:
        assert outputs[0][0] == f.read()


def test_build_text_lands_in_both_places(tmp_path):
    text = 'release "7" \\ build #42, caf\u00e9'
    result = mkimage(probe_kernel(), '-o', str(tmp_path / 'i.img'), '--elf', str(tmp_path / 'i.elf'),
                     '--build-id', text)
    assert result.returncode == 0, result.stderr
    data = (tmp_path / 'i.img').read_bytes()
    version = c_string(data, setup_header(data)['kernel_version'] + 0x200)
    assert version == text.encode()
    assert c_string(data, symbols(str(tmp_path / 'i.elf'))['build_id_text']) == text.encode()


def bad_kernels(tmp_path):
    fixtures = paths()['fixtures']
    text = tmp_path / 'notes.txt'
    text.write_text('not a kernel\n')
    elf32 = tmp_path / 'elf32.elf'
    data = bytearray(open(os.path.join(fixtures, 'kernel.elf'), 'rb').read())
    data[4] = 1
    elf32.write_bytes(bytes(data))
    return [
        (str(text), 'not an ELF file'),
        (str(elf32), 'not a 64-bit ELF file (class 1)'),
        (os.path.join(fixtures, 'kernel_got.elf'), 'relocation R_X86_64_GOTPCREL at 0xffffffff81000003 in .text'),
        (os.path.join(fixtures, 'kernel_no_relocs.elf'), 'no relocation sections'),
        (str(tmp_path / 'missing.elf'), 'cannot read'),
    ]


def test_refusals_are_one_line_and_leave_no_output(tmp_path):
    out = tmp_path / 'out'
    for kernel, reason in bad_kernels(tmp_path):
        out.mkdir()
        result = mkimage(kernel, '-o', str(out / 'image.img'), '--elf', str(out / 'image.elf'))
        assert result.returncode != 0, kernel
        assert result.stdout == ''
        lines = result.stderr.splitlines()
        assert len(lines) == 1, result.stderr
        assert lines[0].startswith('mkimage: ' + kernel + ': ' + reason), lines[0]
        assert list(out.iterdir()) == [], kernel
        shutil.rmtree(out)


def test_too_long_build_text_is_refused(tmp_path):
    result = mkimage(probe_kernel(), '-o', str(tmp_path / 'i.img'), '--build-id', 'x' * 256)
    assert result.returncode != 0
    assert result.stderr.splitlines() == ['mkimage: --build-id text is longer than 255 bytes']
    assert not (tmp_path / 'i.img').exists()


def test_a_kernel_fixture_packs(tmp_path):
    """The small fixture kernel (two segments, sites of every kind) packs as well."""
    result = mkimage(os.path.join(paths()['fixtures'], 'kernel.elf'), '-o', str(tmp_path / 'k.img'))
    assert result.returncode == 0, result.stderr
    data = (tmp_path / 'k.img').read_bytes()
    assert data[0x202:0x206] == b'HdrS'


def test_a_failing_link_is_one_line_and_leaves_no_output(tmp_path):
    result = mkimage(probe_kernel(), '-o', str(tmp_path / 'i.img'), '--image-objects', str(tmp_path / 'none.o'))
    assert result.returncode != 0
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith('mkimage: linking the image failed'), lines[0]
    assert 'none.o' in lines[0]
    assert list(tmp_path.iterdir()) == []
