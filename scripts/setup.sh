#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine, then fetches the
# zstd source. Packages already present are left alone; apt-get update runs only when
# something is missing.
set -euo pipefail
packages=(
    build-essential g++ binutils cmake ninja-build pkg-config
    libgtest-dev libgmock-dev
    clang libclang-rt-14-dev clang-format
    gcc-multilib
    libzstd-dev zstd
    npm openssl ca-certificates
    python3 python3-pytest python3-pefile
    qemu-system-x86 ovmf ovmf-ia32 seabios ipxe-qemu
    grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin grub-common xorriso mtools
    isolinux syslinux syslinux-common dosfstools
    systemd-boot-efi refind syslinux-efi
    sbsigntool swtpm
)
missing=()
for p in "${packages[@]}"; do
    # A Node.js build from outside Debian brings its own npm, which Debian's package
    # would conflict with: the command is what the set-up needs.
    if [ "$p" = npm ] && command -v npm >/dev/null; then
        continue
    fi
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    as_root=(env DEBIAN_FRONTEND=noninteractive)
    [ "$(id -u)" -eq 0 ] || as_root=(sudo "${as_root[@]}")
    echo "setup: installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/fetch_zstd.sh" "${BUILD_DIR:-$top/build}/_deps/zstd"
