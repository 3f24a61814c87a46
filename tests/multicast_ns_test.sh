#!/usr/bin/env bash
# Multicast discovery between real nodes on one LAN made of network namespaces.
#
#   multicast_ns_test.sh <wayfold> <beacon_probe>
#
# A bridge (in a namespace of its own) joins seven namespaces through veth pairs, each with one
# interface "mc0". Six run a node configured with MulticastInterfaces only (no peers, no
# listeners), the seventh a probe that watches and floods the group:
#   n1, n2, n3  Beacon and Listen, no password     -> link with each other over TLS
#   n4          Beacon and Listen, another password -> heard, never linked
#   n5          Beacon only                        -> called by the listeners, calls nobody
#   n6          Listen only                        -> calls the beaconers, sends no beacon
# Then every beacon on the wire is 104 bytes, and a flood of 10,000 malformed beacons per second
# for 10 s leaves n1's links in place (n1's CPU use during the flood is printed), and when n1's
# link-local address changes its listener moves to the new address and the others link with it.
#
# Needs root and network namespaces; exits 77 (skipped) with a message where they are missing.
set -euo pipefail
W="$1"
PROBE="$2"
FLOOD_RATE="${FLOOD_RATE:-10000}"
FLOOD_SECONDS="${FLOOD_SECONDS:-10}"

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null || skip "needs iproute2 (ip)"
P="wfm$$"
ip netns add "${P}probe-check" 2>/dev/null || skip "cannot make network namespaces here"
ip netns del "${P}probe-check"

T="$(mktemp -d)"
NS=()
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "${NS[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "kept $T"; else rm -rf "$T"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/*.log; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done
  exit 1
}
waitfor() {  # waitfor <seconds> <command...>
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}
inns() { local n="$1"; shift; ip netns exec "$P$n" "$@"; }

# ---- The LAN ----
ip netns add "${P}br"; NS+=("${P}br")
ip -n "${P}br" link add br0 type bridge mcast_snooping 0
ip -n "${P}br" link set br0 up
join_lan() {  # join_lan <name> <index>
  ip netns add "$P$1"; NS+=("$P$1")
  ip link add "${P}v$2" type veth peer name "${P}p$2"
  ip link set "${P}v$2" netns "$P$1"
  ip link set "${P}p$2" netns "${P}br"
  ip -n "${P}br" link set "${P}p$2" master br0 up
  inns "$1" ip link set "${P}v$2" name mc0
  inns "$1" sysctl -qw net.ipv6.conf.mc0.accept_dad=0
  inns "$1" ip link set lo up
  inns "$1" ip link set mc0 up
}
for i in 1 2 3 4 5 6; do join_lan "n$i" "$i"; done
join_lan probe 7
has_ll() { inns "$1" ip -6 addr show dev mc0 scope link | grep -q 'inet6 fe80'; }
for n in n1 n2 n3 n4 n5 n6 probe; do
  waitfor 10 has_ll "$n" || fail "$n has no link-local address"
done

# ---- Nodes ----
mkconf() {  # mkconf <file> <beacon> <listen> <password>
  "$W" -genconf -json |
    sed -e 's|"AdminListen": "[^"]*"|"AdminListen": "tcp://127.0.0.1:9001"|' |
    tr '\n' ' ' |
    sed -e "s|\"MulticastInterfaces\": \[[^]]*\]|\"MulticastInterfaces\": [{\"Regex\": \"mc0\", \"Beacon\": $2, \"Listen\": $3, \"Port\": 0, \"Priority\": 0, \"Password\": \"$4\"}]|" >"$1"
}
mkconf "$T/n1.json" true true ""
mkconf "$T/n2.json" true true ""
mkconf "$T/n3.json" true true ""
mkconf "$T/n4.json" true true "another"
mkconf "$T/n5.json" true false ""
mkconf "$T/n6.json" false true ""
declare -A KEY PID
for i in 1 2 3 4 5 6; do
  KEY[n$i]="$("$W" -useconffile "$T/n$i.json" -publickey)"
done

# Watch the group from the start, long enough to see several cycles.
inns probe "$PROBE" watch mc0 8 >"$T/watch.out" 2>"$T/watch.log" &
PIDS+=($!)
waitfor 5 grep -q watching "$T/watch.out" || fail "probe did not start"

for i in 1 2 3 4 5 6; do
  ip netns exec "${P}n$i" "$W" -useconffile "$T/n$i.json" -loglevel debug >"$T/n$i.log" 2>&1 &
  PID[n$i]=$!
  PIDS+=($!)
done

admin() {  # admin <node> <json request>
  inns "$1" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9001; printf "%s\n" "$1" >&3; cat <&3' _ "$2"
}
# The keys of a node's peers that are up, sorted, one per line.
upkeys() {
  admin "$1" '{"request":"getPeers"}' | tr -d ' \n' | grep -o '{[^{}]*}' |
    grep '"up":true' | grep -o '"key":"[0-9a-f]*"' | cut -d'"' -f4 | sort -u
}
want() {  # want <node> <peer node...>: the sorted keys of those nodes
  shift
  for n in "$@"; do echo "${KEY[$n]}"; done | sort
}
links_are() {  # links_are <node> <peer node...>
  [ "$(upkeys "$1")" = "$(want "$@")" ]
}
waitfor 30 links_are n1 n2 n3 n5 n6 || fail "n1 links: $(admin n1 '{"request":"getPeers"}' | tr -d " \n")"
waitfor 30 links_are n2 n1 n3 n5 n6 || fail "n2 links: $(admin n2 '{"request":"getPeers"}' | tr -d " \n")"
waitfor 30 links_are n3 n1 n2 n5 n6 || fail "n3 links: $(admin n3 '{"request":"getPeers"}' | tr -d " \n")"
waitfor 30 links_are n5 n1 n2 n3 n6 || fail "n5 links: $(admin n5 '{"request":"getPeers"}' | tr -d " \n")"
waitfor 30 links_are n6 n1 n2 n3 n5 || fail "n6 links: $(admin n6 '{"request":"getPeers"}' | tr -d " \n")"

# TLS links to link-local addresses on mc0.
peers1="$(admin n1 '{"request":"getPeers"}')"
echo "$peers1" | grep -q '"remote": "tls://\[fe80::[0-9a-f:]*%25mc0\]' ||
  echo "$peers1" | grep -q '"remote": "tls://\[fe80::[0-9a-f:]*%mc0\]' ||
  fail "n1's links are not TLS to link-local addresses: $peers1"
# Beacon only: every link was made by the others (inbound); Listen only: every link outbound.
p5="$(admin n5 '{"request":"getPeers"}' | tr -d ' \n')"
echo "$p5" | grep -q '"inbound":false' && fail "n5 (Beacon only) called out: $p5"
p6="$(admin n6 '{"request":"getPeers"}' | tr -d ' \n')"
echo "$p6" | grep -q '"inbound":true' && fail "n6 (Listen only) was called: $p6"
admin n6 '{"request":"getMulticastInterfaces"}' | tr -d ' \n' |
  grep -q '"multicast_interfaces":\["mc0"\]' || fail "n6 getMulticastInterfaces"
# Another password: heard, never linked.
[ -z "$(upkeys n4)" ] || fail "n4 (another password) linked: $(upkeys n4)"
for n in n1 n2 n3 n5 n6; do
  upkeys "$n" | grep -q "${KEY[n4]}" && fail "$n linked with n4"
done

# ---- Beacons on the wire ----
wait "${PIDS[0]}" || true
for n in n1 n2 n3 n4 n5; do
  grep -q " ${KEY[$n]} " "$T/watch.out" || fail "no beacon from $n seen"
done
grep -q " ${KEY[n6]} " "$T/watch.out" && fail "n6 (Listen only) sent a beacon"
bad="$(awk '$2 != 104' "$T/watch.out" | grep -v '^watching' || true)"
[ -z "$bad" ] || fail "beacons of another size: $bad"
echo "beacons seen: $(grep -c ' 104 ' "$T/watch.out"), all 104 bytes"

# ---- Flood ----
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
utime() { awk '{print $14}' "/proc/$1/stat"; }
udp6() { inns n1 awk -v k="$1" '$1 == k {print $2}' /proc/net/snmp6; }
in0="$(udp6 Udp6InDatagrams)"; drop0="$(udp6 Udp6RcvbufErrors)"
HZ="$(getconf CLK_TCK)"
[ "$(cat "/proc/${PID[n1]}/comm")" = wayfold ] || fail "n1 is not process ${PID[n1]}"
# Idle use over the same time, for comparison.
b0="$(ticks "${PID[n1]}")"
sleep 3
b1="$(ticks "${PID[n1]}")"
idle="$(awk -v t="$((b1 - b0))" -v hz="$HZ" -v s=3 'BEGIN {printf "%.1f", t * 100 / hz / s}')"
t0="$(ticks "${PID[n1]}")"; u0="$(utime "${PID[n1]}")"
inns probe "$PROBE" flood mc0 "$FLOOD_RATE" "$FLOOD_SECONDS" "${KEY[n1]}" >"$T/flood.out" 2>&1 ||
  fail "flood: $(cat "$T/flood.out")"
t1="$(ticks "${PID[n1]}")"; u1="$(utime "${PID[n1]}")"
in1="$(udp6 Udp6InDatagrams)"; drop1="$(udp6 Udp6RcvbufErrors)"
cpu="$(awk -v t="$((t1 - t0))" -v hz="$HZ" -v s="$FLOOD_SECONDS" 'BEGIN {printf "%.1f", t * 100 / hz / s}')"
ucpu="$(awk -v t="$((u1 - u0))" -v hz="$HZ" -v s="$FLOOD_SECONDS" 'BEGIN {printf "%.1f", t * 100 / hz / s}')"
echo "flood: $(cat "$T/flood.out"); n1 CPU during the flood: ${cpu}% of one core, ${ucpu}% in user space (idle: ${idle}%)"
echo "n1 took $((in1 - in0)) UDP datagrams, the kernel dropped $((drop1 - drop0)) for a full buffer"
kill -0 "${PID[n1]}" || fail "n1 died during the flood"
links_are n1 n2 n3 n5 n6 || fail "n1 lost links during the flood: $(upkeys n1)"
awk -v c="$cpu" -v l="${FLOOD_CPU_LIMIT:-80}" 'BEGIN {exit !(c < l)}' || fail "n1 used ${cpu}% CPU during the flood"

# ---- Address change ----
# n1 moves to another link-local address: its listener on the old one is retired, a new one opens
# on the new address, and its beacons come from there with the new listener's port. (Links made
# over the old address may live on: a node already linked with n1 refuses a second link.)
old="$(inns n1 ip -6 addr show dev mc0 scope link | awk '/inet6 fe80/ {print $2; exit}')"
inns n1 ip -6 addr add fe80::abcd/64 dev mc0 nodad
inns n1 ip -6 addr del "$old" dev mc0
waitfor 15 grep -q "No longer multicasting on mc0" "$T/n1.log" || fail "n1 kept its old listener"
waitfor 15 grep -q "listener started on \[fe80::abcd%mc0\]" "$T/n1.log" || fail "n1 did not listen anew"
newport="$(sed -n 's/.*listener started on \[fe80::abcd%mc0\]:\([0-9]*\).*/\1/p' "$T/n1.log")"
inns probe "$PROBE" watch mc0 4 >"$T/watch2.out" 2>&1
grep -q "^fe80::abcd 104 ${KEY[n1]} $newport\$" "$T/watch2.out" ||
  fail "no beacon from n1's new address with port $newport: $(grep "${KEY[n1]}" "$T/watch2.out")"
waitfor 30 links_are n1 n2 n3 n5 n6 || fail "n1 links after the move: $(upkeys n1)"

echo "PASS"
