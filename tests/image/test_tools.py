"""PE tools read the image without complaint, and a signing tool signs it and verifies
the signed copy."""

import os
import subprocess

import pefile
import pytest

from image_format import paths

IMAGES = ['probe', 'probe_large']


def image_path(name):
    return os.path.join(paths()['image_dir'], name + '.img')


@pytest.mark.parametrize('name', IMAGES)
def test_objdump_reads_the_headers(name):
    result = subprocess.run(['objdump', '-x', image_path(name)], capture_output=True, text=True)
    assert result.returncode == 0
    assert result.stderr == ''
    assert 'file format pei-x86-64' in result.stdout
    for section in ('.setup', '.compat', '.text', '.data'):
        assert section in result.stdout


@pytest.mark.parametrize('name', IMAGES)
def test_pefile_reads_it_without_warnings(name):
    pe = pefile.PE(image_path(name))
    assert pe.get_warnings() == []
    assert pe.FILE_HEADER.Machine == 0x8664
    assert pe.OPTIONAL_HEADER.Subsystem == 10


def test_sbsign_signs_and_sbverify_verifies(tmp_path):
    key, cert = tmp_path / 'key.pem', tmp_path / 'cert.pem'
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=image test',
                    '-keyout', str(key), '-out', str(cert), '-days', '1'],
                   check=True, capture_output=True)
    signed = tmp_path / 'signed.img'
    subprocess.run(['sbsign', '--key', str(key), '--cert', str(cert), '--output', str(signed),
                    image_path('probe')], check=True, capture_output=True)
    result = subprocess.run(['sbverify', '--cert', str(cert), str(signed)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert 'Signature verification OK' in result.stdout + result.stderr
    # The unsigned original does not verify.
    unsigned = subprocess.run(['sbverify', '--cert', str(cert), image_path('probe')], capture_output=True)
    assert unsigned.returncode != 0
