#!/usr/bin/env bash
# Remote node information and remote debugging between real nodes on loopback.
#
#   proto_remote_test.sh <wayfold>
#
# Three nodes: A listens; B (with NodeInfo, privacy off) and C (privacy on) peer with A. Through
# A's admin socket: getNodeInfo of B and C, the three remote debug commands towards B, and an
# unknown key, which answers "timeout" after 6 s. A node whose NodeInfo is one byte too large
# does not start.
set -euo pipefail
W="$1"
T="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/*.log; do echo "--- $f" >&2; tail -n 30 "$f" >&2; done
  exit 1
}

# mkconf <file> <listen json list> <admin> <peers json list> <privacy> <nodeinfo json>
mkconf() {
  "$W" -genconf -json |
    sed -e "s|\"Listen\": \[\]|\"Listen\": $2|" \
        -e "s|\"AdminListen\": \"[^\"]*\"|\"AdminListen\": \"$3\"|" \
        -e "s|\"Peers\": \[\]|\"Peers\": $4|" \
        -e "s|\"NodeInfoPrivacy\": false|\"NodeInfoPrivacy\": $5|" \
        -e "s|\"NodeInfo\": null|\"NodeInfo\": $6|" |
    tr '\n' ' ' | sed -e 's|"MulticastInterfaces": \[[^]]*\]|"MulticastInterfaces": []|' >"$1"
}

# admin <port> <json request>: one request, the whole response on stdout.
admin() {
  local out
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf '%s\n' "$2" >&3
  out="$(cat <&3)"
  exec 3<&-
  printf '%s' "$out"
}

# waitfor <seconds> <command...>: polls until the command succeeds.
waitfor() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

start() {  # start <name> <conf>
  "$W" -useconffile "$2" -loglevel debug >"$T/$1.log" 2>&1 &
  PIDS+=($!)
}

keyof() { "$W" -useconffile "$1" -publickey; }
addrof() { "$W" -useconffile "$1" -address; }

# A takes any free ports; the others find them in its log. Only A has an admin socket.
mkconf "$T/a.json" '["tcp://127.0.0.1:0"]' "tcp://127.0.0.1:0" "[]" false '{"name": "a"}'
start a "$T/a.json"
waitfor 10 grep -q "admin socket listening" "$T/a.log" || fail "A did not start"
waitfor 10 grep -q "TCP listener started on" "$T/a.log" || fail "A does not listen"
AA="$(sed -n 's/.*admin socket listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$T/a.log")"
PA="$(sed -n 's/.*TCP listener started on 127.0.0.1:\([0-9]*\).*/\1/p' "$T/a.log")"
mkconf "$T/b.json" "[]" "none" "[\"tcp://127.0.0.1:$PA\"]" false '{"name": "b", "buildarch": "mine"}'
mkconf "$T/c.json" "[]" "none" "[\"tcp://127.0.0.1:$PA\"]" true '{"buildarch": "mine"}'
KA="$(keyof "$T/a.json")"; KB="$(keyof "$T/b.json")"; KC="$(keyof "$T/c.json")"
ADDRB="$(addrof "$T/b.json")"
start b "$T/b.json"
start c "$T/c.json"

peers_up() { [ "$(admin "$AA" '{"request":"getPeers"}' | grep -c '"up": true')" -ge 2 ]; }
waitfor 20 peers_up || fail "B and C did not link with A"

# A query sent before the new nodes have found their paths to each other may be lost on the way
# (a lookup that no Bloom filter steers yet); wait until B and C answer once.
answers() {
  r="$(admin "$AA" "{\"request\":\"getNodeInfo\",\"arguments\":{\"key\":\"$1\"}}")"
  echo "$r" | grep -q '"status": "success"'
}
waitfor 40 answers "$KB" || fail "B never answered: $r"
waitfor 40 answers "$KC" || fail "C never answered: $r"

# Node information, privacy off: the configured members and the four build members, the user's
# "buildarch" overwritten.
r="$(admin "$AA" "{\"request\":\"getNodeInfo\",\"arguments\":{\"key\":\"$KB\"}}")"
echo "$r" | grep -q '"status": "success"' || fail "getNodeInfo B: $r"
echo "$r" | grep -q "\"$KB\"" || fail "getNodeInfo B names the key: $r"
for m in '"name": "b"' '"buildname": "unknown"' '"buildversion": "unknown"' \
  '"buildplatform": "linux"' '"buildarch": "'; do
  echo "$r" | grep -q "$m" || fail "getNodeInfo B lacks $m: $r"
done
echo "$r" | grep -q '"buildarch": "mine"' && fail "buildarch not overwritten: $r"

# Privacy on: only the configured members.
KCU="$(echo "$KC" | tr a-f A-F)"
r="$(admin "$AA" "{\"request\":\"getNodeInfo\",\"arguments\":{\"key\":\"$KCU\"}}")"
echo "$r" | grep -q '"status": "success"' || fail "getNodeInfo C: $r"
echo "$r" | grep -q "\"$KC\"" || fail "upper-case key answered in lower case: $r"
echo "$r" | grep -q '"buildarch": "mine"' || fail "privacy keeps the user's member: $r"
echo "$r" | grep -q '"buildname"' && fail "privacy adds no build members: $r"

# Remote debugging.
r="$(admin "$AA" "{\"request\":\"debug_remoteGetSelf\",\"arguments\":{\"key\":\"$KB\"}}")"
echo "$r" | grep -q "\"$ADDRB\"" || fail "get-self is named by B's address: $r"
echo "$r" | grep -q "\"key\": \"$KB\"" || fail "get-self carries B's key: $r"
echo "$r" | grep -Eq '"routing_entries": "[0-9]+"' || fail "routing_entries is a string: $r"
r="$(admin "$AA" "{\"request\":\"debug_remoteGetPeers\",\"arguments\":{\"key\":\"$KB\"}}")"
echo "$r" | grep -q "\"$KA\"" || fail "B's peers include A: $r"
tree_has_all() {
  r="$(admin "$AA" "{\"request\":\"debug_remoteGetTree\",\"arguments\":{\"key\":\"$KB\"}}")"
  for k in "$KA" "$KB"; do echo "$r" | grep -q "\"$k\"" || return 1; done
}
waitfor 20 tree_has_all || fail "B's tree lacks a key: $r"
r="$(admin "$AA" '{"request":"debug_remoteGetTree","arguments":{"key":"zz"}}')"
echo "$r" | grep -q '"error": "invalid byte: U+007A' || fail "bad hex: $r"

# An unknown key: "timeout" after 6 s, and the node-information form of it.
UNKNOWN="$(printf '%064d' 7)"
t0=$(date +%s%N)
r="$(admin "$AA" "{\"request\":\"debug_remoteGetSelf\",\"arguments\":{\"key\":\"$UNKNOWN\"}}")"
t1=$(date +%s%N)
echo "$r" | grep -q '"error": "timeout"' || fail "unknown key: $r"
ms=$(((t1 - t0) / 1000000))
[ "$ms" -ge 5900 ] && [ "$ms" -lt 9000 ] || fail "timeout after ${ms} ms"
r="$(admin "$AA" "{\"request\":\"getNodeInfo\",\"arguments\":{\"key\":\"$UNKNOWN\"}}")"
echo "$r" | grep -q '"error": "Timed out waiting for response"' || fail "unknown key: $r"

# The links are still up and answering.
r="$(admin "$AA" "{\"request\":\"getNodeInfo\",\"arguments\":{\"key\":\"$KB\"}}")"
echo "$r" | grep -q '"status": "success"' || fail "getNodeInfo B again: $r"

# A NodeInfo one byte over 16384 bytes stops the node at start-up; one of 16384 bytes starts.
# The serialised object is {"x":"..."} (8 bytes around the text), with privacy on.
big() { printf '{"x": "%s"}' "$(head -c "$1" /dev/zero | tr '\0' 'x')"; }
mkconf "$T/big.json" "[]" "none" "[]" true "$(big 16377)"
set +e
timeout 20 "$W" -useconffile "$T/big.json" >"$T/big.log" 2>&1
st=$?
set -e
[ "$st" -ne 0 ] || fail "too-large NodeInfo: exit status $st"
grep -q "error setting node info: NodeInfo exceeds max length of 16384 bytes" "$T/big.log" ||
  fail "too-large NodeInfo: $(cat "$T/big.log")"
mkconf "$T/fit.json" "[]" "none" "[]" true "$(big 16376)"
start fit "$T/fit.json"
waitfor 10 grep -q "Your public key is" "$T/fit.log" || fail "16384-byte NodeInfo refused"

echo "PASS"
