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


def one_line(result):
    assert result.returncode != 0
    assert result.stdout == ''
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    return lines[0]


def test_inputs_that_are_not_regular_files_are_refused(tmp_path):
    """A directory would end in an exception, a FIFO or a device would be read forever."""
    work = tmp_path / 'tmp'
    work.mkdir()
    env = dict(os.environ, TMPDIR=str(work))
    directory = tmp_path / 'dir'
    directory.mkdir()
    fifo = tmp_path / 'fifo'
    os.mkfifo(fifo)
    out = tmp_path / 'out'
    out.mkdir()
    cases = [
        ([str(directory)], str(directory)),
        ([str(fifo)], str(fifo)),
        (['/dev/zero'], '/dev/zero'),
        ([probe_kernel(), '--realmode', str(directory)], str(directory)),
    ]
    for args, named in cases:
        result = subprocess.run([paths()['mkimage'], *args, '-o', str(out / 'i.img')], capture_output=True,
                                text=True, env=env, timeout=60)
        assert one_line(result) == f'mkimage: {named}: not a regular file', args
        assert list(out.iterdir()) == [], args
        assert list(work.iterdir()) == [], f'{args}: a work directory was left behind'


def test_a_failure_keeps_existing_outputs(tmp_path):
    image, elf = tmp_path / 'old.img', tmp_path / 'old.elf'
    image.write_bytes(b'the previous image')
    elf.write_bytes(b'the previous elf')
    # The ELF cannot be written: the image that was there stays.
    line = one_line(mkimage(probe_kernel(), '-o', str(image), '--elf', str(tmp_path / 'no' / 'such.elf')))
    assert line.startswith('mkimage: cannot create '), line
    # A failing step after both outputs were named: neither is touched.
    one_line(mkimage(probe_kernel(), '-o', str(image), '--elf', str(elf), '--image-objects', str(tmp_path / 'x.o')))
    assert image.read_bytes() == b'the previous image'
    assert elf.read_bytes() == b'the previous elf'
    assert sorted(p.name for p in tmp_path.iterdir()) == ['old.elf', 'old.img']


def test_outputs_that_would_replace_an_input_or_each_other_are_refused(tmp_path):
    kernel = tmp_path / 'kernel.elf'
    shutil.copy(probe_kernel(), kernel)
    original = kernel.read_bytes()
    same = tmp_path / 'same'
    cases = [
        (['-o', str(kernel)], f'mkimage: -o names an input file ({kernel})'),
        # Another spelling of the same file.
        (['-o', f'{tmp_path}/./kernel.elf'], f'mkimage: -o names an input file ({tmp_path}/./kernel.elf)'),
        (['-o', str(tmp_path / 'i.img'), '--elf', str(kernel)], f'mkimage: --elf names an input file ({kernel})'),
        (['-o', str(same), '--elf', str(same)], f'mkimage: -o and --elf name the same file ({same})'),
    ]
    for args, message in cases:
        assert one_line(mkimage(str(kernel), *args)) == message, args
        assert kernel.read_bytes() == original
        assert sorted(p.name for p in tmp_path.iterdir()) == ['kernel.elf'], args


def test_names_from_the_input_reach_the_terminal_escaped(tmp_path):
    # A file name with a line feed and an escape sequence.
    named = tmp_path / 'bad\n\x1b[2Jname'
    named.write_text('not a kernel\n')
    line = one_line(mkimage(str(named), '-o', str(tmp_path / 'i.img')))
    assert line == f'mkimage: {tmp_path}/bad\\x0a\\x1b[2Jname: not an ELF file'
    # A section name from inside the kernel: the GOT fixture's ".text" renamed.
    data = open(os.path.join(paths()['fixtures'], 'kernel_got.elf'), 'rb').read()
    assert b'.text\0' in data
    renamed = tmp_path / 'renamed.elf'
    renamed.write_bytes(data.replace(b'.text\0', b'\x1b[31m\0'))
    line = one_line(mkimage(str(renamed), '-o', str(tmp_path / 'i.img')))
    assert '\x1b' not in line and ' in \\x1b[31m ' in line + ' ', line


@pytest.mark.parametrize('flag', ['--help', '-h'])
def test_help_prints_the_usage_and_succeeds(flag, tmp_path):
    # Whatever else is on the line: asking for help builds nothing.
    result = mkimage(flag, probe_kernel(), '-o', str(tmp_path / 'image.img'))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ''
    assert result.stdout.startswith('usage: mkimage KERNEL -o IMAGE')
    assert list(tmp_path.iterdir()) == []


def test_a_missing_output_prints_the_usage_and_fails():
    result = mkimage(probe_kernel())
    assert result.returncode == 2
    assert result.stdout == ''
    assert result.stderr.startswith('usage: mkimage KERNEL -o IMAGE')
