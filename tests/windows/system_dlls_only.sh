#!/usr/bin/env bash
# Passes when the Windows program imports no DLL beyond those every Windows has, so that it runs
# as a single file: a runtime DLL of the compiler (libstdc++, libgcc, libwinpthread) would have
# to be shipped beside it.
#   system_dlls_only.sh OBJDUMP PROGRAM
set -euo pipefail
objdump=$1 program=$2
imports=$("$objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p')
[ -n "$imports" ] || { echo "no imports read from $program" >&2; exit 1; }
echo "$program imports: $(echo $imports)"
others=$(echo "$imports" | grep -viE '^(kernel32|msvcrt|ws2_32)\.dll$' || true)
[ -z "$others" ] || { echo "not a system DLL: $others" >&2; exit 1; }
