#!/usr/bin/env bash
# Builds the image from the probe kernel and boots it under QEMU: SeaBIOS starts GRUB from
# a rescue CD, GRUB's "linux" command loads the image, the image unpacks the probe kernel
# and the kernel reports what it was handed. The serial port is the terminal; the script
# succeeds only when the kernel reports PASS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$top/tests/boot/make_grub_iso.sh" "$BUILD_DIR/image/probe.img" "$work/probe.iso" \
    "earlyprintk=serial,ttyS0,115200"
echo "demo: booting $BUILD_DIR/image/probe.img through GRUB under SeaBIOS (QEMU, TCG)"
set +e
# GRUB clears the screen with terminal escapes; they are dropped so the build output stays.
timeout 300 qemu-system-x86_64 -accel tcg -display none -no-reboot -nic none -monitor none \
    -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=4 -m 1G \
    -cdrom "$work/probe.iso" -boot d </dev/null |
    sed -u -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g'
status=${PIPESTATUS[0]}
set -e
# The probe kernel leaves through QEMU's exit device: 33 means it reported PASS.
if [ "$status" -eq 33 ]; then
    echo "demo: the probe kernel reported PASS"
    exit 0
fi
echo "demo: the boot failed (QEMU exit status $status; 124 means it timed out)" >&2
exit 1
