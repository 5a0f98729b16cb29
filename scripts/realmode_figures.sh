#!/usr/bin/env bash
# Prints how full the real-mode part's fixed areas are, from the linked realmode.elf: the
# code area (code and tables, from the setup header's end to the .compat record), the text
# area (from the record's 16 bytes to the version text) and the zeroed area (from the end
# of the initialised data to SETUP_END).
set -euo pipefail
elf=${1:?usage: realmode_figures.sh realmode.elf}
symbol() { echo $(( 0x$(nm "$elf" | awk -v name="$1" '$3 == name { print $1 }') )); }
code_start=0x26c code_end=0x4000 texts_start=0x4010 texts_end=0x4500 setup_end=0x5a00
used=$(( $(symbol _setup_code_end) - code_start ))
size=$(( code_end - code_start ))
texts_used=$(( $(symbol _setup_rodata_end) - texts_start ))
texts_size=$(( texts_end - texts_start ))
zero_used=$(( $(symbol _setup_ebss) - $(symbol _setup_edata) ))
zero_size=$(( setup_end - $(symbol _setup_edata) ))
echo "real-mode code area: $used of $size bytes used, $(( size - used )) left;" \
     "text area: $texts_used of $texts_size bytes used, $(( texts_size - texts_used )) left;" \
     "zeroed area: $zero_used of $zero_size bytes used, $(( zero_size - zero_used )) left"
