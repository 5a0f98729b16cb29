"""Starters of the UEFI road under OVMF x64: QEMU's -kernel, the firmware's boot manager
and shell from a FAT disk, GRUB x86_64-efi from the same disk, and OVMF with Secure Boot.

Each run gets a fresh copy of the firmware's variable store. FAT disks are made with
mtools (no partition table: the firmware takes the whole disk as one file system)."""

import pathlib
import shutil
import subprocess

import boot_harness as h

OVMF_CODE = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
OVMF_CODE_SECURE = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")
OVMF_VARS_SNAKEOIL = pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd")
GRUB_EFI_MODULES = pathlib.Path("/usr/lib/grub/x86_64-efi")

DISK_BYTES = 64 << 20
SHELL_PROMPT = "Shell> "


def firmware_args(name, secure=False):
    """The pflash pair (and for Secure Boot the SMM machine it needs)."""
    h.LOG_DIR.mkdir(parents=True, exist_ok=True)
    variables = h.LOG_DIR / f"{name}.vars.fd"
    shutil.copyfile(h.artefact(OVMF_VARS_SNAKEOIL if secure else OVMF_VARS), variables)
    code = OVMF_CODE_SECURE if secure else OVMF_CODE
    args = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={h.artefact(code)}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]
    if secure:
        args = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"] + args
    return args


def fat_disk(name, files):
    """A FAT disk holding files ({path on the disk: local path or bytes})."""
    disk = h.LOG_DIR / f"{name}.disk"
    disk.unlink(missing_ok=True)
    with open(disk, "wb") as f:
        f.truncate(DISK_BYTES)
    mtools = {"check": True, "capture_output": True}
    subprocess.run(["mformat", "-i", str(disk), "::"], **mtools)
    made = set()
    for target, source in files.items():
        parts = target.strip("/").split("/")
        for depth in range(1, len(parts)):
            folder = "/".join(parts[:depth])
            if folder not in made:
                subprocess.run(["mmd", "-i", str(disk), f"::/{folder}"], **mtools)
                made.add(folder)
        if isinstance(source, bytes):
            local = h.LOG_DIR / f"{name}.{parts[-1]}"
            local.write_bytes(source)
            source = local
        subprocess.run(["mcopy", "-i", str(disk), str(source), f"::/{target.strip('/')}"], **mtools)
    return ["-drive", f"file={disk},format=raw,if=virtio"]


def grub_efi(name, commands):
    """GRUB x86_64-efi as one file whose menu entry runs commands (after finding the disk
    that holds /probe.efi); GRUB's console is on COM1 too."""
    config = h.LOG_DIR / f"{name}.grub.cfg"
    config.write_text(
        "serial --unit=0 --speed=115200 --word=8 --parity=no --stop=1\n"
        "terminal_input serial console\nterminal_output serial console\n"
        "set timeout=0\nsearch --no-floppy --file /probe.efi --set=root\n"
        'menuentry "probe kernel" {\n' + "".join(f"    {c}\n" for c in commands) + "    boot\n}\n")
    grub = h.LOG_DIR / f"{name}.grubx64.efi"
    subprocess.run(["grub-mkstandalone", "-O", "x86_64-efi", "-d", str(h.artefact(GRUB_EFI_MODULES)),
                    "-o", str(grub), f"boot/grub/grub.cfg={config}"], check=True, capture_output=True)
    return grub


def clean_log(text):
    """The serial log without the firmware's terminal escapes."""
    import re
    return re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", text)
