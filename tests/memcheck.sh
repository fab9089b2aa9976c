#!/usr/bin/env bash
# rtupoll polling two rtusim devices, every process under valgrind memcheck: any invalid access or
# leak fails the run. Usage: memcheck.sh RTUSIM RTUPOLL
set -euo pipefail
rtusim=$1
rtupoll=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
  --show-leak-kinds=definite,indirect)

"${memcheck[@]}" "$rtupoll" --port 0 --polls 30 --devices 2 --interval-ms 0 --count 125 \
  >"$work/rtupoll.out" 2>"$work/rtupoll.err" &
server=$!
for _ in $(seq 200); do
  grep -q 'listening on' "$work/rtupoll.out" && break
  sleep 0.05
done
port=$(sed -n 's/^rtupoll listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/rtupoll.out")
[ -n "$port" ] || { cat "$work/rtupoll.err"; echo "rtupoll did not listen"; exit 1; }

devices=()
for k in 1 2; do
  "${memcheck[@]}" "$rtusim" -i 127.0.0.1 -p "$port" -d "dev$k" -a code -n parser \
    >"$work/rtusim$k.out" 2>"$work/rtusim$k.err" &
  devices+=($!)
done
status=0
wait "$server" || status=$?
for k in 1 2; do
  wait "${devices[$((k - 1))]}" || { echo "rtusim $k: status $?"; cat "$work/rtusim$k.err"; status=1; }
done
if [ "$status" -ne 0 ]; then
  cat "$work/rtupoll.err"
  tail -12 "$work/rtupoll.out"
  echo "memcheck failed"
  exit 1
fi
grep -q '^good answers: 60$' "$work/rtupoll.out" || { cat "$work/rtupoll.out"; exit 1; }
echo "memcheck: 60 polls answered, no memory errors"
