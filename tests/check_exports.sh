#!/bin/sh
# The module's export table holds exactly the four entry points (and, on Windows,
# at ordinals 1 to 4).
set -eu
kind=$1 tool=$2 module=$3
case $kind in
elf)
    have=$("$tool" -D --defined-only "$module" | awk '{print $NF}' | sort | tr '\n' ' ')
    want="MIRL_Load fltInfo fltLoad fltSave "
    ;;
pe)
    have=$("$tool" -p "$module" | awk '
        /^Ordinal Base/ {base = $3}
        /^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
        on && /^$/ {exit}
        on { gsub(/[\[\]]/, ""); print $1 + base, $2 }' | sort | tr '\n' ' ')
    want="1 fltInfo 2 fltLoad 3 fltSave 4 _MIRL_Load@0 "
    ;;
esac
if [ "$have" != "$want" ]; then
    echo "exports of $module: have [$have], want [$want]"
    exit 1
fi
echo "exports of $module: $have"
