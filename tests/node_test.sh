#!/usr/bin/env bash
# Runs real nodes (the built wayfold) on loopback and inspects them with the built wayfoldctl.
#
#   node_test.sh WAYFOLD WAYFOLDCTL CASE
#
# Cases: line-tcp, line-tls, line-quic (three nodes in a line agree on one tree; getPeers shows the
# links), peer-ops (removePeer/addPeer, wrong password and pinned key in last_error, wayfoldctl
# tables), kill (SIGKILL of the middle node: the others drop it and re-link when it is back),
# startup (identity lines at level error, fatal bad AllowedPublicKeys, unbindable listener, one and
# two signals, admin UNIX socket held by a live node), admin-input (bad and many admin clients
# while links stay up, memory back afterwards). Every wait is on a condition with a deadline.
set -uo pipefail
W="${1:?usage: node_test.sh WAYFOLD WAYFOLDCTL CASE}"
CTL="${2:?}"
CASE="${3:?}"
T="$(mktemp -d /tmp/wayfold-node-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL [$CASE]: $*" >&2; failures=$((failures + 1)); }

# A port range per run, below the kernel's ephemeral ports. Another program may hold one of them
# (another run of these tests, for one): a run whose node logs "address already in use" is
# started again on another range, up to three times.
ATTEMPT="${WAYFOLD_NODE_TEST_ATTEMPT:-1}"
BASE=$(( 20000 + (RANDOM % 120) * 100 ))
port() { echo $(( BASE + $1 )); }

# mkconf NAME LISTEN-JSON PEERS-JSON [EXTRA-JQ]: a configuration with an admin socket on TCP.
mkconf() {
  local name="$1" listen="$2" peers="$3" extra="${4:-.}"
  "$W" -genconf -json >"$T/$name.gen" || return 1
  jq --argjson l "$listen" --argjson p "$peers" \
    --arg admin "tcp://127.0.0.1:$(admin_port "$name")" \
    '.Listen = $l | .Peers = $p | .AdminListen = $admin | .MulticastInterfaces = []' \
    "$T/$name.gen" | jq "$extra" >"$T/$name.json"
}
# One admin port per node name (a single letter).
admin_port() { port $(( $(printf "%d" "'$1") - 96 + 50 )); }
declare -A NODE_PID
start() {  # start NAME [flags...]
  local name="$1"; shift
  "$W" -useconffile "$T/$name.json" -loglevel debug "$@" >>"$T/$name.log" 2>&1 &
  NODE_PID[$name]=$!
  PIDS+=($!)
  local end=$(( $(date +%s%N) + 15000000000 ))
  until ctl_ok "$name" getSelf; do
    if ! kill -0 "${NODE_PID[$name]}" 2>/dev/null; then fail "$name exited at start"; return 1; fi
    [ "$(date +%s%N)" -lt "$end" ] || { fail "admin socket of $name not up after 15s"; return 1; }
    sleep 0.05
  done
}
ctl() { local name="$1"; shift; "$CTL" -endpoint "tcp://127.0.0.1:$(admin_port "$name")" "$@"; }
ctl_ok() { ctl "$@" >/dev/null 2>&1; }
json() { local name="$1"; shift; ctl "$name" -json "$@" 2>/dev/null || true; }
key_of() { json "$1" getSelf | jq -r .response.key; }
# wait_for WHAT SECONDS CMD...: polls CMD until it succeeds.
wait_for() {
  local what="$1" secs="$2"; shift 2
  local end=$(( $(date +%s%N) + secs * 1000000000 ))
  while [ "$(date +%s%N)" -lt "$end" ]; do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out after ${secs}s waiting for $what"
  return 1
}
stop() {  # stop NAME: SIGINT, exit 0 expected
  local name="$1" pid="${NODE_PID[$1]}"
  kill -INT "$pid"
  wait "$pid"; local rc=$?
  [ "$rc" = 0 ] || fail "$name exited $rc after SIGINT"
}

# ---- Tree agreement ----
tree_keys() { json "$1" getTree | jq -r '[.response.tree[].key] | sort | join(",")'; }
# The root a node is under: its own entry's parents followed up to the entry that is its own
# parent. (A view may still hold an old self-rooted announcement of a node that has since joined
# elsewhere: announcements only travel along ancestries, so such an entry waits for its time-out.)
tree_root() {
  json "$1" getTree | jq -r --arg self "$(key_of "$1")" '
    (.response.tree | map({(.key): .parent}) | add) as $p
    | reduce range(0; 16) as $i ($self; if $p[.] == null or $p[.] == . then . else $p[.] end)
    | if $p[.] == . then . else "" end'
}
# Announcements travel only along ancestries, so a leaf knows its own path to the root and its
# peers' paths, not the other leaf: the middle node lists all three, each leaf itself and the
# middle node, and all name the same root.
same_tree() {  # same_tree ALL-KEYS KEY-A KEY-B KEY-C
  local all="$1" ka="$2" kb="$3" kc="$4"
  [ "$(tree_keys b)" = "$all" ] || return 1
  local ta tc; ta="$(tree_keys a)"; tc="$(tree_keys c)"
  [[ "$ta" == *"$ka"* && "$ta" == *"$kb"* && "$tc" == *"$kc"* && "$tc" == *"$kb"* ]] || return 1
  local ra rb rc; ra="$(tree_root a)"; rb="$(tree_root b)"; rc="$(tree_root c)"
  [ -n "$rb" ] && [ "$ra" = "$rb" ] && [ "$rc" = "$rb" ] || return 1
  # The root is the lowest key.
  [ "$rb" = "$(cut -d, -f1 <<<"$all")" ]
}
peers_up() {  # peers_up NODE COUNT
  [ "$(json "$1" getPeers | jq '[.response.peers[] | select(.up and .key != "")] | length')" = "$2" ]
}

case_line() {
  local scheme="$1"
  mkconf a "[\"$scheme://127.0.0.1:$(port 1)\"]" '[]'
  mkconf b "[\"$scheme://127.0.0.1:$(port 2)\"]" "[\"$scheme://127.0.0.1:$(port 1)?priority=7\"]"
  mkconf c '[]' "[\"$scheme://127.0.0.1:$(port 2)\"]"
  start a && start b && start c || return
  local ka kb kc; ka="$(key_of a)"; kb="$(key_of b)"; kc="$(key_of c)"
  local all; all="$(printf '%s\n' "$ka" "$kb" "$kc" | sort | paste -sd, -)"
  wait_for "one tree over $scheme" 30 same_tree "$all" "$ka" "$kb" "$kc" ||
    { echo "keys a=$ka b=$kb c=$kc"; for n in a b c; do echo "tree of $n:"; json "$n" getTree | jq -c '.response.tree[]'; done; } >&2
  wait_for "b's two links" 15 peers_up b 2
  local peers; peers="$(json b getPeers)"
  # The outgoing link to a: right key, priority 7 (the larger of ours and a's), a port, traffic.
  local out; out="$(jq -c --arg k "$ka" '.response.peers[] | select(.key == $k)' <<<"$peers")"
  jq -e --arg u "$scheme://127.0.0.1:$(port 1)" \
    '.remote == $u and .up and (.inbound | not) and .priority == 7 and .port > 0 and .bytes_recvd > 0 and .bytes_sent > 0 and .uptime > 0 and (.address | startswith("2"))' \
    <<<"$out" >/dev/null || fail "b's link to a over $scheme: $out"
  local in; in="$(jq -c --arg k "$kc" '.response.peers[] | select(.key == $k)' <<<"$peers")"
  jq -e '.up and .inbound and .port > 0 and .bytes_recvd > 0 and .priority == 0' <<<"$in" >/dev/null ||
    fail "b's link from c over $scheme: $in"
  # Sorted by port.
  jq -e '[.response.peers[].port] as $p | $p == ($p | sort)' <<<"$peers" >/dev/null ||
    fail "getPeers not in port order"
  grep -q "$(tr a-z A-Z <<<"$scheme") listener started on 127.0.0.1:$(port 2)" "$T/b.log" ||
    fail "b's listener line missing"
  stop c; stop b; stop a
}

case_peer_ops() {
  mkconf a "[\"tcp://127.0.0.1:$(port 1)?password=right\", \"tcp://127.0.0.1:$(port 3)\"]" '[]'
  mkconf b '[]' "[\"tcp://127.0.0.1:$(port 1)?password=right\"]"
  start a && start b || return
  wait_for "b linked to a" 15 peers_up b 1
  # removePeer takes the link down and the entry away; addPeer brings it back.
  local uri="tcp://127.0.0.1:$(port 1)"
  ctl b removePeer uri="$uri" || fail "removePeer failed"
  wait_for "a without b" 15 peers_up a 0
  [ "$(json b getPeers | jq '.response.peers | length')" = 0 ] || fail "b still lists the removed peer"
  ctl b removePeer uri="$uri" 2>"$T/err" && fail "second removePeer succeeded"
  grep -q "Error: peer is not configured" "$T/err" || fail "second removePeer: $(cat "$T/err")"
  ctl b addPeer uri="$uri?password=right" || fail "addPeer failed"
  wait_for "b linked again" 15 peers_up b 1
  ctl b addPeer uri="$uri" 2>"$T/err" && fail "second addPeer succeeded"
  grep -q "Error: peer is already configured" "$T/err" || fail "second addPeer: $(cat "$T/err")"
  json b addPeer 'uri=tcp://[::1' | jq -e '.status == "error" and (.error | startswith("unable to parse peering URI: "))' >/dev/null ||
    fail "addPeer tcp://[::1 not refused"
  # Wrong password, and a pinned key that is not a's, show in last_error.
  ctl b addPeer uri="tcp://127.0.0.1:$(port 1)/x?password=wrong" || fail "addPeer wrong password"
  ctl b addPeer uri="tcp://127.0.0.1:$(port 3)?key=$(printf 'ab%.0s' {1..32})" || fail "addPeer pinned"
  last_errors() {
    local p; p="$(json b getPeers)"
    jq -e '.response.peers[] | select(.remote | endswith("/x")) | .last_error != null and .last_error_time > 0' <<<"$p" >/dev/null &&
      jq -e --arg u "tcp://127.0.0.1:$(port 3)" '.response.peers[] | select(.remote == $u) | .last_error == "node public key that does not match pinned keys"' <<<"$p" >/dev/null
  }
  wait_for "last_error for the bad links" 20 last_errors
  # wayfoldctl's tables against the running node.
  ctl b getSelf >"$T/self" || fail "wayfoldctl getSelf"
  grep -q "^Public key: *$(key_of b)$" "$T/self" || fail "getSelf table: $(cat "$T/self")"
  ctl b getPeers >"$T/peers" || fail "wayfoldctl getPeers"
  grep -q "^URI .*State .*Last Error" "$T/peers" && grep -q "tcp://127.0.0.1:$(port 1) .* Up " "$T/peers" ||
    fail "getPeers table: $(cat "$T/peers")"
  ctl b list | grep -q "^addpeer .*uri, interface .*Add a peer to the peer list" || fail "list table"
  ctl b nosuch 2>"$T/err"; [ $? = 1 ] || fail "unknown command did not exit 1"
  grep -q "Unknown action 'nosuch', try 'list' for help" "$T/err" || fail "unknown command text"
  stop b; stop a
}

case_kill() {
  # b dials both neighbours, so that after its restart it links at once instead of waiting for
  # their back-off.
  mkconf a "[\"tcp://127.0.0.1:$(port 1)\"]" '[]'
  mkconf c "[\"tcp://127.0.0.1:$(port 2)\"]" '[]'
  mkconf b '[]' "[\"tcp://127.0.0.1:$(port 1)\", \"tcp://127.0.0.1:$(port 2)\"]"
  start a && start c && start b || return
  wait_for "a and c linked through b" 20 eval 'peers_up a 1 && peers_up c 1'
  kill -KILL "${NODE_PID[b]}"
  wait "${NODE_PID[b]}" 2>/dev/null
  # Dropped within the peer time-out (3 s) with some slack for a loaded machine.
  wait_for "a and c drop b" 8 eval 'peers_up a 0 && peers_up c 0'
  local t0; t0=$(date +%s)
  start b || return
  wait_for "re-link after restart" 40 eval 'peers_up a 1 && peers_up c 1 && peers_up b 2'
  echo "re-linked $(( $(date +%s) - t0 ))s after restart"
  stop c; stop b; stop a
}

case_startup() {
  mkconf a "[\"tcp://192.0.2.1:$(port 1)\"]" '[]'
  # Identity lines at level error, an unbindable listener logged, the node still serving.
  "$W" -useconffile "$T/a.json" -loglevel error >"$T/a.log" 2>&1 &
  NODE_PID[a]=$!; PIDS+=($!)
  wait_for "admin socket" 15 ctl_ok a getSelf
  local k; k="$(key_of a)"
  for want in "Your public key is $k" "Your IPv6 address is 2" "Your IPv6 subnet is 3" \
    "Your Wayfold resolver name is $k.pk.vel" 'Failed to start listener "tcp://192.0.2.1'; do
    grep -q "^[0-9/]* [0-9:]* $want" "$T/a.log" || fail "missing line '$want'"
  done
  grep -q "Stopping" "$T/a.log" && fail "stopping before a signal"
  # Two signals at once: the second is ignored, exit 0.
  kill -INT "${NODE_PID[a]}"; kill -TERM "${NODE_PID[a]}"
  wait "${NODE_PID[a]}"; local rc=$?
  [ "$rc" = 0 ] || fail "exit $rc after two signals"
  # "lookups" only with LogLookups.
  json a list | jq -e '[.response.list[].command] | index("lookups") == null' >/dev/null ||
    fail "lookups listed without LogLookups"
  # One Ctrl-C at the default level: "Stopping..." and "Stopped".
  mkconf b '[]' '[]' '.LogLookups = true'
  "$W" -useconffile "$T/b.json" >"$T/b.log" 2>&1 &
  NODE_PID[b]=$!; PIDS+=($!)
  wait_for "admin socket b" 15 ctl_ok b getSelf
  json b lookups | jq -e '.status == "success" and (.response.infos | type) == "array"' >/dev/null ||
    fail "no lookups command with LogLookups"
  stop b
  grep -q " Stopping\.\.\.$" "$T/b.log" && grep -q " Stopped$" "$T/b.log" || fail "no Stopping.../Stopped: $(cat "$T/b.log")"
  # A non-hex AllowedPublicKeys entry is fatal before the core starts.
  mkconf c '[]' '[]' '.AllowedPublicKeys = ["xyz"]'
  "$W" -useconffile "$T/c.json" >"$T/c.log" 2>&1; rc=$?
  [ "$rc" != 0 ] && [ "$rc" -lt 128 ] || fail "bad AllowedPublicKeys exited $rc"
  grep -q "Your public key" "$T/c.log" && fail "core started despite bad AllowedPublicKeys"
  # An admin UNIX socket held by a live node is refused with exit 1; after a kill -9 the file is
  # left behind and the next node cleans it up.
  mkconf d '[]' '[]' ".AdminListen = \"unix://$T/admin.sock\""
  "$W" -useconffile "$T/d.json" >"$T/d.log" 2>&1 &
  NODE_PID[d]=$!; PIDS+=($!)
  uctl_ok() { "$CTL" -endpoint "unix://$T/admin.sock" getSelf >/dev/null 2>&1; }
  wait_for "unix admin socket" 15 uctl_ok
  [ "$(stat -c %a "$T/admin.sock")" = 660 ] || fail "admin socket mode $(stat -c %a "$T/admin.sock")"
  "$W" -useconffile "$T/d.json" >"$T/d2.log" 2>&1; rc=$?
  [ "$rc" = 1 ] || fail "second node on a live admin socket exited $rc"
  grep -q "already exists and is in use by another process" "$T/d2.log" || fail "in-use text: $(cat "$T/d2.log")"
  kill -KILL "${NODE_PID[d]}"; wait "${NODE_PID[d]}" 2>/dev/null
  [ -S "$T/admin.sock" ] || fail "no stale socket left"
  "$W" -useconffile "$T/d.json" -loglevel debug >"$T/d3.log" 2>&1 &
  NODE_PID[d]=$!; PIDS+=($!)
  wait_for "admin socket after clean-up" 15 uctl_ok
  grep -q "was cleaned up" "$T/d3.log" || fail "no clean-up line"
  stop d
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
case_admin_input() {
  ulimit -n 4096
  mkconf a "[\"tcp://127.0.0.1:$(port 1)\"]" '[]'
  mkconf b '[]' "[\"tcp://127.0.0.1:$(port 1)\"]"
  start a && start b || return
  wait_for "link" 15 peers_up a 1
  local pid="${NODE_PID[a]}" ap; ap="$(admin_port a)"
  local before; before="$(rss_kb "$pid")"
  # An idle client, truncated JSON, deep nesting, invalid UTF-8, a 100 MB value.
  exec {idle}<>"/dev/tcp/127.0.0.1/$ap"
  answer() { timeout 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$ap; cat <&3 & cat >&3 2>/dev/null; wait"; }
  printf '{"request":"getSe' | answer >"$T/r1" &
  local trunc=$!
  head -c 200000 /dev/zero | tr '\0' '[' | answer | jq -e '.error == "Failed to find request"' >/dev/null ||
    fail "deep nesting"
  printf '{"request":"getSelf","arguments":{"x":"\xff\xfe"}}' | answer | jq -e '.status == "error"' >/dev/null ||
    fail "invalid UTF-8"
  # The value is made beforehand, so that it is sent at the socket's pace: the node answers past
  # its request limit and drains the rest for a bounded time before it closes, and a client
  # still sending after that gets a reset that can take the answer with it.
  { printf '{"request":"getSelf","arguments":{"x":"'; head -c 100000000 /dev/zero | tr '\0' 'a'; } >"$T/big"
  answer <"$T/big" 2>/dev/null | jq -e '.error == "Failed to find request"' >/dev/null || fail "100 MB value"
  rm -f "$T/big"
  burst() {  # 1000 connections at once, each asking for getSelf with keep-alive off
  local fds=()
  for i in $(seq 1000); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$ap" || { fail "connection $i refused"; break; }
    fds+=("$fd")
  done
  for fd in "${fds[@]}"; do printf '{"request":"getSelf"}' >&"$fd"; done
  local answered=0
  # Read with the shell's own read (no process per connection, so the burst stays short on a
  # loaded machine); the node ends each answer by shutting its writing side.
  local text line
  for fd in "${fds[@]}"; do
    text=""
    while IFS= read -r -t 20 line <&"$fd"; do text+="$line"$'\n'; done
    if [[ "$text" == *'"status": "success"'* ]]; then answered=$((answered + 1)); fi
    exec {fd}>&-
  done
  [ "$answered" = 1000 ] || fail "only $answered of 1000 connections answered"
  }
  # Memory comes back to about where it was before the clients came (the bad clients above
  # included), while the idle client stays connected: what the connections used is freed and
  # the allocator gives it back once the burst is over. (Sanitizer builds hold freed memory in
  # quarantine on purpose; their figures say nothing.)
  local sanitized=0
  # grep reads all of ldd's list: with -q it could stop early and, under pipefail, ldd's broken pipe
  # would fail the test of a sanitizer build.
  ldd "$W" | grep -e libasan -e libtsan >/dev/null && sanitized=1
  local slack=3072 peak1 first peak2 after
  rss_back() { [ "$sanitized" = 1 ] || [ "$(rss_kb "$pid")" -le $(( before + slack )) ]; }
  burst
  peak1="$(rss_kb "$pid")"
  wait_for "RSS back within ${slack} kB of ${before} kB after a burst (now $(rss_kb "$pid") kB)" 10 rss_back
  first="$(rss_kb "$pid")"
  burst
  peak2="$(rss_kb "$pid")"
  ctl_ok a getSelf || fail "node stopped answering"
  peers_up a 1 || fail "link dropped during the admin load"
  wait_for "RSS back within ${slack} kB of ${before} kB after two bursts (now $(rss_kb "$pid") kB)" 10 rss_back
  after="$(rss_kb "$pid")"
  exec {idle}>&-
  kill "$trunc" 2>/dev/null; wait "$trunc" 2>/dev/null
  echo "admin load: RSS before ${before} kB; one burst: ${peak1} kB at its end, ${first} kB settled; two bursts: ${peak2} kB at the end, ${after} kB settled"
  stop b; stop a
}

case "$CASE" in
  line-tcp) case_line tcp ;;
  line-tls) case_line tls ;;
  line-quic) case_line quic ;;
  peer-ops) case_peer_ops ;;
  kill) case_kill ;;
  startup) case_startup ;;
  admin-input) case_admin_input ;;
  *) echo "unknown case $CASE" >&2; exit 2 ;;
esac

# Sanitizer builds report into the node logs.
if grep -l -e "WARNING: ThreadSanitizer" -e "ERROR: AddressSanitizer" -e "ERROR: LeakSanitizer" \
  -e "runtime error:" "$T"/*.log 2>/dev/null; then
  fail "sanitizer report in a node log"
fi
if [ "$failures" -ne 0 ] && [ "$ATTEMPT" -lt 3 ] && grep -qs "address already in use" "$T"/*.log; then
  echo "a port of range $BASE was taken; running $CASE again on another range" >&2
  cleanup
  trap - EXIT
  WAYFOLD_NODE_TEST_ATTEMPT=$((ATTEMPT + 1)) exec bash "$0" "$W" "$CTL" "$CASE"
fi
if [ "$failures" -ne 0 ]; then
  echo "ports from $BASE; keys: $(for f in "$T"/*.json; do echo -n "$(basename "$f" .json)=$(jq -r .PrivateKey "$f" | cut -c65-76) "; done)" >&2
  for f in "$T"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; } >&2; done
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "node test $CASE passed"
