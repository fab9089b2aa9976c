#!/usr/bin/env bash
# ctest's emulator for the Windows test programs: WINE PROGRAM ARGS... runs the program under Wine.
# Now and then Wine fails to start a program (many starting at once on a loaded machine): it ends
# at once, its own code never having run. Such a start, and only such a start, is made again, at
# most three times in all; a program whose code ran (started_mark.cpp makes a file before main) is
# never run again, whatever its status. Each start made again is said on standard error and, when
# RTUSIM_WINE_START_LOG names a file, counted there as one line.
set -u
wine=$1
shift
mark=$(mktemp -u /tmp/rtusim-started.XXXXXX)
trap 'rm -f "$mark"' EXIT
# Z: is the root of the Unix file system in every Wine prefix.
export RTUSIM_STARTED_MARK="Z:$mark"
for start in 1 2 3; do
  status=0
  "$wine" "$@" || status=$?
  if [ -e "$mark" ]; then exit "$status"; fi
  line="start_under_wine: $(basename "$1") did not start under Wine (status $status, start $start of 3)"
  echo "$line" >&2
  if [ -n "${RTUSIM_WINE_START_LOG:-}" ]; then echo "$line" >>"$RTUSIM_WINE_START_LOG"; fi
done
exit "$status"
