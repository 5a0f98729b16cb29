#!/usr/bin/env bash
# Builds the image from the probe kernel and boots it under QEMU twice: first as an EFI
# application, started by the UEFI firmware (OVMF) through QEMU's -kernel, then through
# GRUB under SeaBIOS (a rescue CD whose "linux" command enters the image's 32-bit entry).
# Each time the image unpacks the probe kernel and the kernel reports what it was handed.
# The serial port is the terminal; the script succeeds only when both boots report PASS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
image=$BUILD_DIR/image/probe.img
qemu=(qemu-system-x86_64 -accel tcg -display none -no-reboot -nic none -monitor none
      -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=4 -m 1G)

# Runs QEMU with the given arguments; terminal escapes (the firmware's and GRUB's screen
# handling) are dropped so the output stays readable. The probe kernel leaves through
# QEMU's exit device: 33 means it reported PASS.
boot() {
    local what=$1
    shift
    echo "demo: booting $image $what (QEMU, TCG)"
    set +e
    timeout 300 "${qemu[@]}" "$@" </dev/null | sed -u -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\r//g'
    local status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 33 ]; then
        echo "demo: the boot $what failed (QEMU exit status $status; 124 means it timed out)" >&2
        exit 1
    fi
    echo "demo: the probe kernel reported PASS"
}

cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"
boot "as an EFI application under OVMF" \
    -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
    -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
    -kernel "$image" -append "console=ttyS0"

"$top/tests/boot/make_grub_iso.sh" "$image" "$work/probe.iso" "earlyprintk=serial,ttyS0,115200"
boot "through GRUB under SeaBIOS" -cdrom "$work/probe.iso" -boot d
