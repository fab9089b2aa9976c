#!/usr/bin/env bash
# rtufleet and rtupoll in two network namespaces of their own, joined by an impaired link: each
# namespace has a tap device on a VDE switch, wirefilter joins the two switches with a delay and
# jitter each way, and nftables drops a share of the packets that leave the fleet's namespace.
# The devices and the server must ride through it (every device logs in and has all its polls),
# and rtupoll must count exactly the faults rtufleet made on purpose, no more: what the link does
# costs time, never an answer.
#   impaired_link.sh RTUPOLL RTUFLEET   exit 0 passed, 1 failed, 77 skipped (no root, no tools)
set -euo pipefail
rtupoll=$1 rtufleet=$2

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
for tool in ip nft vde_switch wirefilter timeout; do
  command -v "$tool" >/dev/null || skip "no $tool here (scripts/install-deps installs it)"
done
[ -c /dev/net/tun ] || skip "no /dev/net/tun for the tap devices"

devices=20 polls=15 loss_percent=5 delay_ms=30 jitter_ms=15
tag=rtf$$ # names of this run only: namespaces, taps, files
fleet_ns=$tag-fleet poll_ns=$tag-poll
work=$(mktemp -d /tmp/rtusim-impaired-XXXXXX)

cleanup() {
  for pidfile in "$work"/*.pid; do
    [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  ip netns del "$fleet_ns" 2>/dev/null || true
  ip netns del "$poll_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "--- rtupoll"
  cat "$work/poll.out" "$work/poll.err" 2>/dev/null
  echo "--- rtufleet"
  cat "$work/fleet.out" "$work/fleet.err" 2>/dev/null
  exit 1
}

# One side: its namespace, its switch with a tap, its address.
side() {
  local ns=$1 name=$2 address=$3
  ip netns add "$ns"
  ip netns exec "$ns" vde_switch -s "$work/$name.sw" -t "$tag$name" -d -p "$work/$name-switch.pid"
  for _ in $(seq 50); do
    ip netns exec "$ns" ip link show "$tag$name" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip addr add "$address/24" dev "$tag$name"
  ip netns exec "$ns" ip link set "$tag$name" up
}
side "$fleet_ns" f 10.78.0.1
side "$poll_ns" p 10.78.0.2
wirefilter -v "$work/f.sw:$work/p.sw" -d "$delay_ms+${jitter_ms}U" --daemon --pidfile "$work/wire.pid"
ip netns exec "$fleet_ns" nft -f - <<EOF
table inet impair {
  chain out {
    type filter hook output priority 0;
    ip daddr 10.78.0.2 numgen random mod 100 < $loss_percent counter drop
  }
}
EOF

RTUPOLL_AUTH=c timeout 90 ip netns exec "$poll_ns" "$rtupoll" --host 10.78.0.2 --port 5020 \
  --polls "$polls" --devices "$devices" --interval-ms 50 --timeout-ms 4000 --drop-after 0 \
  --quiet >"$work/poll.out" 2>"$work/poll.err" &
poll_pid=$!
echo "$poll_pid" >"$work/poll.pid"
for _ in $(seq 50); do
  grep -q listening "$work/poll.out" 2>/dev/null && break
  sleep 0.1
done
RTUFLEET_AUTH=c timeout 90 ip netns exec "$fleet_ns" "$rtufleet" --host 10.78.0.2 --port 5020 \
  --devices "$devices" --seed 5 --no-reconnect --connect-rate 0 --connect-timeout-ms 20000 \
  --fault drop=0.01,crc=0.05,exception=0.05,stray=0.05 >"$work/fleet.out" 2>"$work/fleet.err" ||
  fail "rtufleet ended with status $?"
wait "$poll_pid" || true # rtupoll's status is 1: the faults made errors on purpose
rm "$work/poll.pid"

# The count after "name " in the line that begins with start.
count() {
  grep "^$1" "$2" | grep -o "$3 [0-9]*" | head -1 | grep -o '[0-9]*$'
}
poll=$work/poll.out fleet=$work/fleet.out
grep -q "^devices: $devices (0 failed, 0 refused at login)" "$poll" || fail "a device did not ride through"
grep -q "^devices done: $devices of $devices" "$poll" || fail "a device missed polls"
[ "$(count errors "$poll" 'no answer')" = "$(count faults "$fleet" drop)" ] || fail "no answers are not the drops"
[ "$(count errors "$poll" 'bad crc')" = "$(count faults "$fleet" crc)" ] || fail "bad crcs are not the corrupted"
[ "$(count errors "$poll" exception)" = "$(count faults "$fleet" exception)" ] || fail "exceptions differ"
[ "$(count errors "$poll" unexpected)" = "$(count faults "$fleet" stray)" ] || fail "unexpected is not stray"
for kind in 'short answer' late 'wrong unit' 'wrong function' 'bad byte count' closed; do
  [ "$(count errors "$poll" "$kind")" = 0 ] || fail "the link made errors of its own ($kind)"
done
[ "$(count faults "$fleet" crc)" -gt 0 ] || fail "no faults were made"

# The link was impaired: round trips of twice the delay at least, and packets dropped.
p50_us=$(grep '^round trip' "$poll" | sed 's/.*p50 \([0-9]*\).*/\1/')
[ "$p50_us" -ge $((2 * (delay_ms - jitter_ms) * 1000)) ] || fail "round trips of $p50_us us: no delay"
dropped=$(ip netns exec "$fleet_ns" nft list table inet impair | grep -o 'packets [0-9]*' | grep -o '[0-9]*')
[ "$dropped" -gt 0 ] || fail "nftables dropped no packet"
echo "passed: $devices devices, $((devices * polls)) polls over a link of ${delay_ms}+-${jitter_ms} ms each way and $loss_percent% loss ($dropped packets dropped), round trip p50 $p50_us us"
grep -hE '^(errors|faults)' "$poll" "$fleet"
