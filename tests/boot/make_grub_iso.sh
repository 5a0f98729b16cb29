#!/usr/bin/env bash
# Makes a BIOS-bootable GRUB rescue ISO (i386-pc) whose only menu entry loads IMAGE with
# GRUB's "linux" command and the given kernel command line. GRUB's own console is on
# COM1 as well as the screen, so its messages reach the same log as the image's. With an
# INITRD, the entry loads it with "initrd" too. GRUB_LINUX_COMMAND=linux16 loads it with
# "linux16" instead, which enters the real-mode setup; GRUB_INITRD_COMMAND=initrd16 loads
# the initrd with "initrd16". GRUB_PAUSE=N waits N seconds after the "grub: loading" line;
# GRUB_PAUSE=read waits there for a line typed on the keyboard, so that keys a test sends
# before its Enter have all reached the BIOS before the image runs, however slow the host.
set -euo pipefail
usage="usage: make_grub_iso.sh IMAGE OUT.iso [KERNEL-CMDLINE [INITRD]]"
image=${1:?$usage}
out=${2:?$usage}
cmdline=${3:-}
initrd=${4:-}
linux_command=${GRUB_LINUX_COMMAND:-linux}
initrd_command=${GRUB_INITRD_COMMAND:-initrd}
pause_line=
if [ "${GRUB_PAUSE:-}" = read ]; then
    pause_line="read"
elif [ -n "${GRUB_PAUSE:-}" ]; then
    pause_line="sleep $GRUB_PAUSE"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/boot/grub"
cp "$image" "$work/boot/probe.img"
initrd_line=
if [ -n "$initrd" ]; then
    cp "$initrd" "$work/boot/initrd"
    initrd_line="$initrd_command /boot/initrd"
fi
cat > "$work/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200 --word=8 --parity=no --stop=1
terminal_input serial console
terminal_output serial console
set timeout=0
set default=0
menuentry "probe kernel" {
    echo "grub: loading /boot/probe.img"
    $pause_line
    $linux_command /boot/probe.img $cmdline
    $initrd_line
    echo "grub: booting"
    boot
}
CFG
# Only the BIOS platform: the image's UEFI road is started by other tests.
grub-mkrescue --directory=/usr/lib/grub/i386-pc -o "$out.partial" "$work" >/dev/null 2>&1 ||
    { grub-mkrescue --directory=/usr/lib/grub/i386-pc -o "$out.partial" "$work"; exit 1; }
mv "$out.partial" "$out"
