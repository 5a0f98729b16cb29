#!/usr/bin/env bash
# Makes a FAT disk whose \EFI\BOOT\BOOTX64.EFI is a standalone GRUB (x86_64-efi) with IMAGE
# (and INITRD) in its memory disk; its one menu entry loads IMAGE with GRUB's "linux"
# command, which leaves boot services and enters the 32-bit entry with efi_info filled.
set -euo pipefail
usage="usage: make_grub_efi_disk.sh IMAGE OUT.img [KERNEL-CMDLINE [INITRD]]"
image=${1:?$usage}
out=${2:?$usage}
cmdline=${3:-}
initrd=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
initrd_line=
files=("boot/probe.img=$image")
if [ -n "$initrd" ]; then
    initrd_line="initrd (memdisk)/boot/initrd"
    files+=("boot/initrd=$initrd")
fi
cat > "$work/grub.cfg" <<CFG
serial --unit=0 --speed=115200 --word=8 --parity=no --stop=1
terminal_input serial console
terminal_output serial console
set timeout=0
set default=0
menuentry "probe kernel" {
    echo "grub: loading /boot/probe.img"
    linux (memdisk)/boot/probe.img $cmdline
    $initrd_line
    echo "grub: booting"
    boot
}
CFG
grub-mkstandalone -O x86_64-efi -o "$work/BOOTX64.EFI" \
    --modules="linux serial memdisk normal configfile echo" \
    "boot/grub/grub.cfg=$work/grub.cfg" "${files[@]}"
truncate -s 64M "$out.partial"
mformat -i "$out.partial" -F ::
mmd -i "$out.partial" ::/EFI ::/EFI/BOOT
mcopy -i "$out.partial" "$work/BOOTX64.EFI" ::/EFI/BOOT/
mv "$out.partial" "$out"
