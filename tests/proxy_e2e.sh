#!/usr/bin/env bash
# Two real nodes on loopback: node B exposes an HTTP, an echo, an answer-after-end and a refused
# service; through node A's SOCKS5 port, curl and the helper's clients reach them by key name,
# label.key name and overlay IPv6 literal, and by a name the host's resolver answers (node A has
# no name server set). Then DNS over the overlay between programs: node P (dns_overlay_peer, the
# real core with a stack) answers DNS on its overlay address, and node C, a wayfold with
# -nameserver set to that address, resolves names through it (UDP, and TCP after a truncated
# answer) for curl.
# Usage: proxy_e2e.sh path/to/wayfold path/to/proxy_e2e_helper path/to/dns_overlay_peer
set -uo pipefail
USAGE="usage: proxy_e2e.sh wayfold proxy_e2e_helper dns_overlay_peer"
W="${1:?$USAGE}"
H="${2:?$USAGE}"
P="${3:?$USAGE}"
BODY_BYTES="${E2E_BODY_BYTES:-52428800}"  # 50 MiB
T="$(mktemp -d /tmp/wayfold-proxy-e2e-XXXXXX)"
[ -n "${E2E_KEEP:-}" ] && echo "work dir $T" >&2
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$T"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# waitfor SECONDS CMD...: runs CMD until it succeeds or the time is up.
waitfor() {
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.2
  done
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# --- services ---
"$H" serve "$T/ports" "$T/body" "$BODY_BYTES" &
PIDS+=($!)
waitfor 30 test -f "$T/ports" || { echo "services did not start" >&2; exit 1; }
. "$T/ports"
SUM="$(sha256sum <"$T/body" | cut -d' ' -f1)"

# --- nodes ---
node_conf() {  # node_conf NAME LISTEN PEERS
  local key
  key="$("$W" -genconf -json | sed -n 's/.*"PrivateKey": "\([0-9a-f]*\)".*/\1/p')"
  cat >"$T/$1.json" <<CONF
{"PrivateKey": "$key", "Listen": [$2], "Peers": [$3], "AdminListen": "none",
 "MulticastInterfaces": []}
CONF
}
LINK_PORT="$("$H" freeport)"
SOCKS_PORT="$("$H" freeport)"
SOCKS="127.0.0.1:$SOCKS_PORT"
node_conf a "\"tcp://127.0.0.1:$LINK_PORT\"" ""
node_conf b "" "\"tcp://127.0.0.1:$LINK_PORT\""
KEY_B="$("$W" -useconffile "$T/b.json" -publickey)"
ADDR_B="$("$W" -useconffile "$T/b.json" -address)"
"$W" -useconffile "$T/a.json" -loglevel debug -socks "$SOCKS" >"$T/a.log" 2>&1 &
PIDS+=($!)
"$W" -useconffile "$T/b.json" -loglevel debug \
  -exposetcp "8080:127.0.0.1:$HTTP" -exposetcp "7:127.0.0.1:$ECHO" \
  -exposetcp "9:127.0.0.1:$AFTER" -exposetcp "10:127.0.0.1:$REFUSED" >"$T/b.log" 2>&1 &
PIDS+=($!)
waitfor 30 port_open "$SOCKS_PORT" || { fail "node A's SOCKS port never opened"; cat "$T/a.log" >&2; exit 1; }
waitfor 30 grep -q "Mapping Velmora port 10 to 127.0.0.1:$REFUSED" "$T/b.log" ||
  { fail "node B did not map its ports"; cat "$T/b.log" >&2; exit 1; }
grep -q "Mapping Velmora port 8080 to 127.0.0.1:$HTTP" "$T/b.log" || fail "no mapping line for 8080"

fetch() {  # fetch URL OUT [MAX-SECONDS]
  curl -sS --fail --max-time "${3:-120}" --socks5-hostname "$SOCKS" -o "$2" "$1"
}
# The first fetch waits for the link, the lookup and the session; each attempt is short, so a
# stalled one is followed by a fresh one.
if ! waitfor 60 fetch "http://$KEY_B.pk.vel:8080/small" "$T/first" 8; then
  fail "node B never answered through node A"
  curl -v --max-time 20 --socks5-hostname "$SOCKS" -o /dev/null "http://$KEY_B.pk.vel:8080/small" 2>&1 | tail -5 >&2
  echo "--- node A" >&2; tail -30 "$T/a.log" >&2
  echo "--- node B" >&2; tail -30 "$T/b.log" >&2
  exit 1
fi

for url in "http://$KEY_B.pk.vel:8080/file" "http://www.$KEY_B.pk.vel:8080/file" \
           "http://[$ADDR_B]:8080/file"; do
  rm -f "$T/got"
  fetch "$url" "$T/got" || fail "fetch $url"
  got="$(sha256sum <"$T/got" | cut -d' ' -f1)"
  [ "$got" = "$SUM" ] || fail "$url: checksum $got, want $SUM"
done

# An idle client through the proxy, and one that sends nothing to the proxy at all.
"$H" hold "$SOCKS" "$KEY_B.pk.vel" 7 >"$T/hold.out" &
PIDS+=($!)
(exec 3<>"/dev/tcp/127.0.0.1/$SOCKS_PORT"; sleep 60) &
PIDS+=($!)
waitfor 30 grep -q holding "$T/hold.out" || fail "idle client never connected"

# 20 clients at once.
head -c 1048576 "$T/body" | sha256sum | cut -d' ' -f1 >"$T/smallsum"
CLIENTS=()
for i in $(seq 1 20); do
  fetch "http://$KEY_B.pk.vel:8080/small" "$T/c$i" &
  CLIENTS+=($!)
done
for p in "${CLIENTS[@]}"; do wait "$p" || fail "a concurrent client failed"; done
for i in $(seq 1 20); do
  [ "$(sha256sum <"$T/c$i" 2>/dev/null | cut -d' ' -f1)" = "$(cat "$T/smallsum")" ] ||
    fail "concurrent client $i did not get the whole answer"
done

# A client that half-closes after its request still gets the whole answer.
out="$("$H" halfclose "$SOCKS" "$KEY_B.pk.vel" 9 200000)"
[ "$out" = "$(printf 'got 200000 bytes\nthe whole answer')" ] || fail "half-close answer: '$out'"

# A mapped service that refuses: logged on B, the client's connection ends, the mapping goes on.
curl -sS --max-time 30 --socks5-hostname "$SOCKS" "http://$KEY_B.pk.vel:10/" >/dev/null 2>&1 &&
  fail "a refused service answered"
waitfor 10 grep -q "Failed to connect to 127.0.0.1:$REFUSED: " "$T/b.log" || fail "refusal not logged"
fetch "http://$KEY_B.pk.vel:8080/small" "$T/after" || fail "mapping stopped after a refusal"

# Bad input on the SOCKS port does not disturb others.
printf '\x04\x01\x00' | timeout 10 bash -c "cat >/dev/tcp/127.0.0.1/$SOCKS_PORT" || true
fetch "http://$KEY_B.pk.vel:8080/small" "$T/after2" || fail "SOCKS stopped after bad input"

# Without a name server (node A has none), the host's resolver answers: "localhost" is ::1 there,
# which the overlay cannot reach, so the dial fails after the lookup has succeeded.
curl -sS --max-time 30 --socks5-hostname "$SOCKS" "http://localhost:8080/" >/dev/null 2>&1 &&
  fail "localhost answered through the overlay"
waitfor 10 grep -q "SOCKS5: failed to connect to \[::1\]:8080: no route to host" "$T/a.log" ||
  fail "the host's resolver did not answer localhost with ::1"

# --- DNS over the overlay, program to program ---
# Node P answers web.test with node B's address in a short answer (UDP), big.test in one longer
# than 512 bytes (truncated over UDP, so the asker comes again over TCP).
node_conf p "" "\"tcp://127.0.0.1:$LINK_PORT\""
big="$ADDR_B"
for i in $(seq 2 40); do big="$big,$ADDR_B"; done
"$P" "$T/p.json" "web.test=$ADDR_B" "big.test=$big" >"$T/p.out" 2>"$T/p.err" &
PIDS+=($!)
waitfor 30 grep -q "^address " "$T/p.out" || { fail "node P did not start"; cat "$T/p.err" >&2; }
ADDR_P="$(sed -n 's/^address //p' "$T/p.out")"
[ "$ADDR_P" = "$("$W" -useconffile "$T/p.json" -address)" ] || fail "node P's address is $ADDR_P"
SOCKS_C_PORT="$("$H" freeport)"
SOCKS_C="127.0.0.1:$SOCKS_C_PORT"
node_conf c "" "\"tcp://127.0.0.1:$LINK_PORT\""
# The name server without a port: asked on port 53.
"$W" -useconffile "$T/c.json" -loglevel debug -socks "$SOCKS_C" -nameserver "$ADDR_P" \
  >"$T/c.log" 2>&1 &
PIDS+=($!)
waitfor 30 port_open "$SOCKS_C_PORT" || fail "node C's SOCKS port never opened"
fetch_c() {  # fetch_c URL OUT [MAX-SECONDS]
  curl -sS --fail --max-time "${3:-120}" --socks5-hostname "$SOCKS_C" -o "$2" "$1"
}
# The first lookup waits for the paths and sessions to P and B; short attempts, as above.
rm -f "$T/got"
if waitfor 60 fetch_c "http://web.test:8080/small" "$T/got" 8; then
  [ "$(sha256sum <"$T/got" | cut -d' ' -f1)" = "$(cat "$T/smallsum")" ] ||
    fail "web.test did not fetch the whole answer"
  grep -q "^query udp" "$T/p.out" || fail "node P saw no UDP query"
else
  fail "web.test did not resolve over the overlay"
fi
grep -q "^query tcp" "$T/p.out" && fail "node P saw a TCP query before any truncated answer"
rm -f "$T/got"
fetch_c "http://big.test:8080/small" "$T/got" 60 || fail "fetch big.test"
[ "$(sha256sum <"$T/got" 2>/dev/null | cut -d' ' -f1)" = "$(cat "$T/smallsum")" ] ||
  fail "big.test did not fetch the whole answer"
grep -q "^query tcp" "$T/p.out" || fail "big.test was not asked again over TCP"
# A name node P does not know: the lookup fails, C prints the failure, the client gets no answer.
curl -sS --max-time 30 --socks5-hostname "$SOCKS_C" "http://nx.test:8080/" >/dev/null 2>&1 &&
  fail "an unknown name answered"
waitfor 10 grep -q "failed to lookup nx.test due to error: Domain name not found" "$T/c.log" ||
  fail "the failed lookup was not printed"

if [ "$failures" -ne 0 ]; then
  echo "--- node A" >&2; tail -30 "$T/a.log" >&2
  echo "--- node B" >&2; tail -30 "$T/b.log" >&2
  [ -f "$T/c.log" ] && { echo "--- node C" >&2; tail -30 "$T/c.log" >&2; }
  [ -f "$T/p.out" ] && { echo "--- node P" >&2; tail -n 5 "$T/p.out" "$T/p.err" >&2; }
  exit 1
fi
echo "proxy end-to-end: all passed"
