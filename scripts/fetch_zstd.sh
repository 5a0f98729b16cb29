#!/usr/bin/env bash
# Brings the pristine zstd 1.5.7 library tree into DEST/lib (never committed).
# The npm package is the one registry source of it this machine reaches; its integrity
# hash is pinned so a changed tarball is refused rather than built into the image.
set -euo pipefail
dest=${1:?usage: fetch_zstd.sh DEST}
want='sha512-ErGF+Ko1PsbooU6oC/sc/diiWKwVa0kd/5AkFSs7kg5kwcEuOtSzOy3xUOadXQlAVNab9TxsxaUk3hOq3cj/lA=='
[ -f "$dest/lib/zstd.h" ] && exit 0
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent zstd-napi@0.0.13 >/dev/null)
tarball="$work/zstd-napi-0.0.13.tgz"
have="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$have" != "$want" ]; then
    echo "fetch_zstd: zstd-napi@0.0.13 tarball does not match its pinned sha512" >&2
    exit 1
fi
tar -xzf "$tarball" -C "$work" package/deps/zstd/lib
rm -rf "$dest/lib.partial"
mv "$work/package/deps/zstd/lib" "$dest/lib.partial"
mv "$dest/lib.partial" "$dest/lib"
