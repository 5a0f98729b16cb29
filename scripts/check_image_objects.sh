#!/usr/bin/env bash
# Fails when the image's objects hold something that cannot work in the image: an SSE
# register (SSE is off at run time, so it is a #UD), an absolute relocation in loaded
# sections (the image relocates nothing of its own) or a global constructor (nothing
# runs them).
set -uo pipefail
obj=${1:?usage: check_image_objects.sh OBJECT}
status=0
sse=$(objdump -d --no-show-raw-insn "$obj" | grep -E '%[xy]mm[0-9]' | head -5)
if [ -n "$sse" ]; then
    printf 'image check: SSE register used in %s:\n%s\n' "$obj" "$sse" >&2
    status=1
fi
# Debug sections carry absolute relocations by nature; only loaded sections count.
absolute=$(readelf -rW "$obj" | awk '
    /^Relocation section/ { name = $3; gsub(/\047/, "", name); skip = (name ~ /^\.rela\.debug/) ; next }
    !skip && $3 ~ /^R_X86_64_(64|32|32S|16|8|SIZE32|SIZE64)$/ { print name ": " $0 }' | head -5)
if [ -n "$absolute" ]; then
    printf 'image check: absolute relocation in %s:\n%s\n' "$obj" "$absolute" >&2
    status=1
fi
if readelf -SW "$obj" | grep -E '\.(init|fini)_array|\.ctors|\.dtors' >/dev/null; then
    echo "image check: global constructor section in $obj" >&2
    status=1
fi
exit $status
