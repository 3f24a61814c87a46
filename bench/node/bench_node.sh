#!/usr/bin/env bash
# Node benchmark, run by hand (not in CI): starts real nodes on loopback and prints
#   - start-up time to "listening" (the admin socket line) and to the first link up;
#   - resident memory, threads and CPU of an idle node with 0 and with 20 peers;
#   - admin getPeers latency on a node with 100 peers (one keep-alive connection, many requests).
# Goals: idle with 20 peers below 30 MB resident and below 1% of one core; start-up to first
# link below 200 ms on loopback.
#
#   bench/node/bench_node.sh [build-folder]   (default: build; needs jq)
# WAYFOLD_BENCH_IDLE_SECONDS sets the CPU sampling window (default 10).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
W="$BUILD/cmd/wayfold/wayfold"
IDLE="${WAYFOLD_BENCH_IDLE_SECONDS:-10}"
[ -x "$W" ] || { echo "build $W first (./wayfold.sh build)" >&2; exit 1; }
T="$(mktemp -d /tmp/wayfold-bench-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
# Ports below the kernel's ephemeral range (32768 on), so that no link's source port can take
# one of them: BASE..BASE+4 for the hub, BASE+100.. for the other nodes' admin sockets.
BASE=$(( 10000 + ($$ % 90) * 200 ))
now_ns() { date +%s%N; }

# conf NAME ADMIN-PORT LISTEN-JSON PEERS-JSON
conf() {
  "$W" -genconf -json | jq --arg a "tcp://127.0.0.1:$2" --argjson l "$3" --argjson p "$4" \
    '.AdminListen = $a | .Listen = $l | .Peers = $p | .MulticastInterfaces = []' >"$T/$1.json"
}
LAST=""
launch() {  # launch NAME: runs in the background, logs to $T/NAME.log; its pid in $LAST
  "$W" -useconffile "$T/$1.json" >"$T/$1.log" 2>&1 &
  LAST=$!
  PIDS+=("$LAST")
}
wait_line() {  # wait_line FILE TEXT TIMEOUT-S
  local end=$(( $(now_ns) + $3 * 1000000000 ))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ "$(now_ns)" -lt "$end" ] || { echo "timed out waiting for '$2' in $1" >&2; return 1; }
    sleep 0.002
  done
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_percent() {  # cpu_percent PID SECONDS
  local t0 t1 hz; hz=$(getconf CLK_TCK); t0=$(cpu_ticks "$1"); sleep "$2"; t1=$(cpu_ticks "$1")
  awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$2" 'BEGIN { printf "%.2f", 100 * d / hz / s }'
}
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

echo "== start-up"
conf hub $((BASE)) "[\"tcp://127.0.0.1:$((BASE + 1))\",\"tcp://127.0.0.1:$((BASE + 2))\",\"tcp://127.0.0.1:$((BASE + 3))\",\"tcp://127.0.0.1:$((BASE + 4))\"]" '[]'
t0=$(now_ns); launch hub; hub=$LAST
wait_line "$T/hub.log" "admin socket listening" 10; t1=$(now_ns)
echo "start-up to admin socket listening: $(ms $((t1 - t0))) ms"
conf first $((BASE + 100)) '[]' "[\"tcp://127.0.0.1:$((BASE + 1))\"]"
t0=$(now_ns); launch first; first=$LAST
wait_line "$T/first.log" "Connected outbound" 10; t1=$(now_ns)
echo "start-up to first link up:          $(ms $((t1 - t0))) ms"
kill -INT "$first"; wait "$first" || true

echo "== idle hub, 0 peers (CPU over ${IDLE}s)"
sleep 1
echo "rss $(rss_kb "$hub") kB, threads $(threads "$hub"), cpu $(cpu_percent "$hub" "$IDLE")% of one core"

echo "== idle hub, 20 peers"
for i in $(seq 20); do
  conf "p$i" $((BASE + 100 + i)) '[]' "[\"tcp://127.0.0.1:$((BASE + 1 + i % 4))\"]"
  launch "p$i"
done
hub_peers() { "$BUILD/cmd/wayfoldctl/wayfoldctl" -endpoint "tcp://127.0.0.1:$BASE" -json getPeers |
  jq '[.response.peers[] | select(.up)] | length'; }
wait_peers() {  # wait_peers COUNT TIMEOUT-S: until the hub has COUNT links up
  local end=$(( $(now_ns) + $2 * 1000000000 ))
  until [ "$(hub_peers)" -ge "$1" ]; do
    [ "$(now_ns)" -lt "$end" ] || {
      echo "timed out: the hub has $(hub_peers) of $1 links up" >&2
      grep -l -e "failed to listen" -e "Failed to start listener" "$T"/p*.log 2>/dev/null | head -3 | xargs -r tail -n 3 >&2
      exit 1
    }
    sleep 0.1
  done
}
wait_peers 20 60
sleep 2
echo "rss $(rss_kb "$hub") kB, threads $(threads "$hub"), cpu $(cpu_percent "$hub" "$IDLE")% of one core"

echo "== getPeers with 100 peers"
# 20 more nodes, each linked to all four hub listeners, plus the 20 above: 100 links at the hub.
for i in $(seq 21 40); do
  conf "p$i" $((BASE + 100 + i)) '[]' \
    "[\"tcp://127.0.0.1:$((BASE + 1))\",\"tcp://127.0.0.1:$((BASE + 2))\",\"tcp://127.0.0.1:$((BASE + 3))\",\"tcp://127.0.0.1:$((BASE + 4))\"]"
  launch "p$i"
done
wait_peers 100 120
# Each request is one wayfoldctl run; "list" on the same path is the baseline (process start,
# connection, encoding), so the difference is what the 100-peer view costs.
N=100
per_call() {  # per_call COMMAND: mean ms of N wayfoldctl calls
  local t0 t1; t0=$(now_ns)
  for _ in $(seq "$N"); do
    "$BUILD/cmd/wayfoldctl/wayfoldctl" -endpoint "tcp://127.0.0.1:$BASE" -json "$1" >/dev/null
  done
  t1=$(now_ns)
  awk -v ns=$((t1 - t0)) -v n="$N" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}
gp=$(per_call getPeers); ls=$(per_call list)
echo "getPeers ($(hub_peers) peers): ${gp} ms per call; list (baseline): ${ls} ms; difference $(awk -v a="$gp" -v b="$ls" 'BEGIN { printf "%.2f", a - b }') ms ($N calls each)"
echo "hub with 100 peers: rss $(rss_kb "$hub") kB, threads $(threads "$hub")"
