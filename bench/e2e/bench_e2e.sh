#!/usr/bin/env bash
# Proxy benchmark, run by hand (not in CI): two real nodes on loopback, a service exposed on node
# B, reached through node A's SOCKS5 port; the same three figures through `ssh -D` to a local sshd
# (started here on a high port with a throw-away key), once per cipher. Prints each of our figures
# with its ratio to ssh's, and CPU seconds per GiB for both sides.
#
#   bench/e2e/bench_e2e.sh [build folder]        (default: build; needs wayfold and
#                                                 tests/proxy_e2e_helper built, openssh installed)
# Environment: BULK_BYTES (default 1 GiB), RR_COUNT (default 2000), CRR_COUNT (default 300).
#
# Goals: bulk >= 0.5x ssh -D with chacha20-poly1305; round trip <= 1.5x ssh's; connect + request +
# response + close <= 2x ssh's.
set -euo pipefail
cd "$(dirname "$0")/../.."
B="${1:-build}"
W="$B/cmd/wayfold/wayfold"
H="$B/tests/proxy_e2e_helper"
BULK="${BULK_BYTES:-1073741824}"
RR="${RR_COUNT:-2000}"
CRR="${CRR_COUNT:-300}"
for f in "$W" "$H" /usr/sbin/sshd /usr/bin/ssh; do
  [ -x "$f" ] || { echo "bench_e2e: $f is missing (build, or ./wayfold.sh deps)" >&2; exit 2; }
done
T="$(mktemp -d /tmp/wayfold-bench-e2e-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
waitfor() {
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.2
  done
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# CPU seconds (user + system) used so far by the given processes and all their descendants.
cpu_of() {
  local total=0 p kids
  local tck; tck="$(getconf CLK_TCK)"
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    # Fields 14-17: utime stime cutime cstime (the children that ended are counted in c*).
    total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat")))
    kids="$(cat /proc/"$p"/task/*/children 2>/dev/null || true)"
    if [ -n "$kids" ]; then
      total=$((total + $(cpu_ticks $kids)))
    fi
  done
  echo "$total $tck" | awk '{printf "%.3f", $1 / $2}'
}
cpu_ticks() {
  local total=0 p kids
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat")))
    kids="$(cat /proc/"$p"/task/*/children 2>/dev/null || true)"
    [ -n "$kids" ] && total=$((total + $(cpu_ticks $kids)))
  done
  echo "$total"
}

"$H" serve "$T/ports" "$T/body" 1048576 &
PIDS+=($!)
waitfor 30 test -f "$T/ports"
. "$T/ports"

# --- our side: two nodes ---
node_conf() {
  local key
  key="$("$W" -genconf -json | sed -n 's/.*"PrivateKey": "\([0-9a-f]*\)".*/\1/p')"
  cat >"$T/$1.json" <<CONF
{"PrivateKey": "$key", "Listen": [$2], "Peers": [$3], "AdminListen": "none",
 "MulticastInterfaces": []}
CONF
}
LINK_PORT="$("$H" freeport)"
SOCKS_PORT="$("$H" freeport)"
node_conf a "\"tcp://127.0.0.1:$LINK_PORT\"" ""
node_conf b "" "\"tcp://127.0.0.1:$LINK_PORT\""
KEY_B="$("$W" -useconffile "$T/b.json" -publickey)"
"$W" -useconffile "$T/a.json" -socks "127.0.0.1:$SOCKS_PORT" >"$T/a.log" 2>&1 &
NODE_A=$!
PIDS+=($NODE_A)
"$W" -useconffile "$T/b.json" -exposetcp "5000:127.0.0.1:$SOURCE" -exposetcp "7:127.0.0.1:$ECHO" \
  >"$T/b.log" 2>&1 &
NODE_B=$!
PIDS+=($NODE_B)
waitfor 30 port_open "$SOCKS_PORT" || { echo "node A's SOCKS port never opened" >&2; exit 1; }
waitfor 60 "$H" rr "127.0.0.1:$SOCKS_PORT" "$KEY_B.pk.vel" 7 1 ||
  { echo "node B is not reachable through node A" >&2; tail "$T/a.log" "$T/b.log" >&2; exit 1; }

# measure NAME SOCKS HOST BULKPORT ECHOPORT PIDS...: prints "bulk_MiBs rr_us crr_us cpu_s_per_GiB"
measure() {
  local socks="$2" host="$3" bulkp="$4" echop="$5"; shift 5
  local c0 c1 bulk rr crr
  c0="$(cpu_of "$@")"
  bulk="$("$H" bulk "$socks" "$host" "$bulkp" "$BULK")"
  c1="$(cpu_of "$@")"
  rr="$("$H" rr "$socks" "$host" "$echop" "$RR")"
  crr="$("$H" crr "$socks" "$host" "$echop" "$CRR")"
  echo "$bulk $rr $crr $(echo "$c0 $c1 $BULK" | awk '{printf "%.2f", ($2 - $1) / ($3 / 1073741824)}')"
}

read -r our_bulk our_rr our_crr our_cpu < <(measure ours "127.0.0.1:$SOCKS_PORT" "$KEY_B.pk.vel" 5000 7 $NODE_A $NODE_B)

# --- ssh -D ---
SSH_PORT="$("$H" freeport)"
ssh-keygen -q -t ed25519 -N "" -f "$T/hostkey"
ssh-keygen -q -t ed25519 -N "" -f "$T/userkey"
cp "$T/userkey.pub" "$T/authorized_keys"
chmod 600 "$T/authorized_keys"
mkdir -p /run/sshd
cat >"$T/sshd_config" <<CONF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $T/hostkey
AuthorizedKeysFile $T/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowTcpForwarding yes
PidFile $T/sshd.pid
Ciphers chacha20-poly1305@openssh.com,aes128-gcm@openssh.com
CONF
/usr/sbin/sshd -D -e -f "$T/sshd_config" 2>"$T/sshd.log" &
SSHD=$!
PIDS+=($SSHD)
waitfor 10 port_open "$SSH_PORT" || { echo "sshd did not start" >&2; cat "$T/sshd.log" >&2; exit 1; }

declare -A ssh_bulk ssh_rr ssh_crr ssh_cpu
for cipher in chacha20-poly1305@openssh.com aes128-gcm@openssh.com; do
  D_PORT="$("$H" freeport)"
  ssh -N -D "127.0.0.1:$D_PORT" -p "$SSH_PORT" -i "$T/userkey" -c "$cipher" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o BatchMode=yes "$(id -un)@127.0.0.1" &
  SSH=$!
  PIDS+=($SSH)
  waitfor 20 "$H" rr "127.0.0.1:$D_PORT" 127.0.0.1 "$ECHO" 1 || { echo "ssh -D did not come up" >&2; exit 1; }
  read -r b r c u < <(measure ssh "127.0.0.1:$D_PORT" 127.0.0.1 "$SOURCE" "$ECHO" $SSH $SSHD)
  ssh_bulk[$cipher]=$b; ssh_rr[$cipher]=$r; ssh_crr[$cipher]=$c; ssh_cpu[$cipher]=$u
  kill "$SSH"
done

ratio() { echo "$1 $2" | awk '{ if ($2 > 0) printf "%.2f", $1 / $2; else print "n/a" }'; }
echo "proxy benchmark: bulk $BULK bytes, $RR round trips, $CRR connect+request+response+close"
printf '%-34s %12s %12s %12s %14s\n' "" "bulk MiB/s" "rr us" "crr us" "CPU s/GiB"
printf '%-34s %12s %12s %12s %14s\n' "wayfold (SOCKS A -> exposed B)" "$our_bulk" "$our_rr" "$our_crr" "$our_cpu"
for cipher in chacha20-poly1305@openssh.com aes128-gcm@openssh.com; do
  printf '%-34s %12s %12s %12s %14s\n' "ssh -D $cipher" "${ssh_bulk[$cipher]}" \
    "${ssh_rr[$cipher]}" "${ssh_crr[$cipher]}" "${ssh_cpu[$cipher]}"
done
for cipher in chacha20-poly1305@openssh.com aes128-gcm@openssh.com; do
  echo "ratios to ssh -D $cipher: bulk $(ratio "$our_bulk" "${ssh_bulk[$cipher]}")x" \
    "(goal >= 0.5 for chacha20), rr $(ratio "$our_rr" "${ssh_rr[$cipher]}")x (goal <= 1.5)," \
    "crr $(ratio "$our_crr" "${ssh_crr[$cipher]}")x (goal <= 2)"
done
