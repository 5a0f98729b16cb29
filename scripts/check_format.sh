#!/usr/bin/env bash
# Fails when a C or C++ source of the tree is not in the layout .clang-format describes;
# prints what would change.
set -euo pipefail
clang_format=${1:-clang-format}
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h'
else
    find . -path ./build -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0
fi | xargs -0 -r "$clang_format" --dry-run -Werror
