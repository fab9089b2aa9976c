#!/usr/bin/env bash
# start_under_wine.sh against a stand-in for Wine that follows a plan, one step a start: "lost S"
# (Wine fails the start: the program's code never runs) or "ran S" (the program starts, makes its
# mark, and ends with status S). Each case checks the status, how many starts were made, and the
# start log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/wine" <<'STANDIN'
#!/usr/bin/env bash
read -r kind status <"$PLAN.$(($(wc -l <"$STARTS") + 1))" || exit 99
echo "$*" >>"$STARTS"
if [ "$kind" = ran ]; then : >"${RTUSIM_STARTED_MARK#Z:}"; fi
exit "$status"
STANDIN
chmod +x "$work/wine"

failures=0
check() {  # name, expected status, expected starts, expected log lines, then the plan's steps
  local name=$1 want_status=$2 want_starts=$3 want_logged=$4 step=1
  shift 4
  rm -f "$work"/plan.* "$work/starts" "$work/log"
  : >"$work/starts"
  : >"$work/log"
  for line in "$@"; do
    echo "$line" >"$work/plan.$step"
    step=$((step + 1))
  done
  local status=0
  PLAN=$work/plan STARTS=$work/starts RTUSIM_WINE_START_LOG=$work/log \
    "$here/start_under_wine.sh" "$work/wine" tests.exe --gtest_filter=x 2>"$work/err" || status=$?
  local starts logged
  starts=$(wc -l <"$work/starts")
  logged=$(wc -l <"$work/log")
  if [ "$status" != "$want_status" ] || [ "$starts" != "$want_starts" ] ||
    [ "$logged" != "$want_logged" ] || ! diff -q "$work/log" "$work/err" >/dev/null; then
    echo "$name: status $status (want $want_status), starts $starts (want $want_starts)," \
      "logged $logged (want $want_logged)"
    cat "$work/err"
    failures=$((failures + 1))
  fi
}

check "a passing test runs once" 0 1 0 "ran 0"
check "a failing test runs once" 1 1 0 "ran 1" "ran 0"
check "a crashing test runs once" 3 1 0 "ran 3" "ran 0"
check "a lost start is made again" 0 2 1 "lost 1" "ran 0"
check "a test that fails after a lost start is not run again" 1 2 1 "lost 53" "ran 1" "ran 0"
check "three lost starts end with the last status" 53 3 3 "lost 1" "lost 0" "lost 53" "ran 0"

want="start_under_wine: tests.exe did not start under Wine (status 53, start 1 of 3)"
check "the line said" 0 2 1 "lost 53" "ran 0"
if [ "$(cat "$work/log")" != "$want" ]; then
  echo "the line said: $(cat "$work/log")"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
