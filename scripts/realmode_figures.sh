#!/usr/bin/env bash
# Prints how full the real-mode part's two fixed areas are, from the linked realmode.elf:
# the code area (code and read-only data, from the setup header's end to the .compat
# record) and the zeroed area (from the end of the initialised data to SETUP_END).
set -euo pipefail
elf=${1:?usage: realmode_figures.sh realmode.elf}
symbol() { echo $(( 0x$(nm "$elf" | awk -v name="$1" '$3 == name { print $1 }') )); }
code_start=0x26c code_end=0x4000 setup_end=0x5a00
used=$(( $(symbol _setup_code_end) - code_start ))
size=$(( code_end - code_start ))
zero_used=$(( $(symbol _setup_ebss) - $(symbol _setup_edata) ))
zero_size=$(( setup_end - $(symbol _setup_edata) ))
echo "real-mode code area: $used of $size bytes used, $(( size - used )) left;" \
     "zeroed area: $zero_used of $zero_size bytes used, $(( zero_size - zero_used )) left"
