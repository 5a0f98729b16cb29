#!/usr/bin/env bash
# Fails unless a lost CMakeLists.txt stops the configure and is named: configures a copy of
# the tree without the lists of one subsystem and of the probe kernel, which must fail,
# naming both folders.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/build/_deps"
excludes=(--exclude=./.git)
case "$build" in "$top"/*) excludes+=("--exclude=./${build#"$top"/}") ;; esac
tar -C "$top" "${excludes[@]}" -cf - . | tar -C "$work/src" -xf -
# The zstd source the build already fetched, so that the copy needs no network.
ln -s "$build/_deps/zstd" "$work/build/_deps/zstd"
lost=(placement tests/probe_kernel)
for folder in "${lost[@]}"; do
    rm "$work/src/$folder/CMakeLists.txt"
done
if output=$(cmake -S "$work/src" -B "$work/build" -G Ninja 2>&1); then
    echo "check_folder_lists: the configure went on without ${lost[*]}"
    exit 1
fi
# CMake breaks its messages over several lines.
flat=$(tr -s ' \n' ' ' <<<"$output")
for folder in "${lost[@]}"; do
    if ! grep -qF "$work/src/$folder does not contain a CMakeLists.txt" <<<"$flat"; then
        echo "check_folder_lists: the configure failed, but did not name $folder:"
        echo "$output"
        exit 1
    fi
done
