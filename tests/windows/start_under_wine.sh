#!/usr/bin/env bash
# ctest's emulator for the Windows test programs: WINE PROGRAM ARGS... runs the program under Wine.
# Now and then Wine fails to start a program: it cannot map the shared user data page at its fixed
# address, which another mapping of the new process took first ("virtual_alloc_first_teb: failed
# to map the shared user data: c0000018", about one start in a thousand, hidden by WINEDEBUG=-all),
# and ends with status 1 within a tenth of a second, its own code never having run. The more
# programs start, the likelier one is hit. Such a start, and only such a start, is made again, at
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
