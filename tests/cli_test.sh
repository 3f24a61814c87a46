#!/usr/bin/env bash
# Drives the wayfold program as a user would: configuration-only modes, their exact output, and
# bad input. Usage: cli_test.sh path/to/wayfold. EXPECT_BUILD_NAME and EXPECT_BUILD_VERSION in the
# environment name the build information the program was built with (unset or empty: the default
# build, which prints "unknown").
set -uo pipefail
W="${1:?usage: cli_test.sh path/to/wayfold}"
BUILD_NAME="${EXPECT_BUILD_NAME:-unknown}"
BUILD_VERSION="${EXPECT_BUILD_VERSION:-unknown}"
T="$(mktemp -d /tmp/wayfold-cli-XXXXXX)"
trap 'rm -rf "$T"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect_status WANT CMD...: runs CMD, keeps stdout/stderr in $T/out, $T/err.
run() { "$@" >"$T/out" 2>"$T/err"; echo $?; }
expect_status() {
  local want="$1"; shift
  local got; got="$(run "$@")"
  [ "$got" = "$want" ] || fail "'$*' exited $got, want $want; stderr: $(head -c 300 "$T/err")"
}
expect_file() {  # expect_file FILE EXPECTED-TEXT-FILE LABEL
  cmp -s "$1" "$2" || { fail "$3 differs:"; diff "$2" "$1" | head -20 >&2; }
}
# Bad input must give a clear error, a non-zero status and no crash (no signal exit).
expect_error() {  # expect_error "TEXT ON STDERR" CMD...
  local want="$1"; shift
  local got; got="$(run "$@")"
  if [ "$got" = 0 ] || [ "$got" -ge 128 ]; then fail "'$*' exited $got"; fi
  grep -qF -- "$want" "$T/err" || fail "'$*': stderr lacks '$want': $(head -c 300 "$T/err")"
}

cat >"$T/flags" <<'USAGE'
  -address
    	use in combination with either -useconf or -useconffile, outputs your IPv6 address
  -autoconf
    	automatic mode (dynamic IP, peer with IPv6 neighbors)
  -exportkey
    	use in combination with either -useconf or -useconffile, outputs your private key in PEM format
  -exposetcp value
    	TCP ports to expose to the network, e.g. 22, 2022:22, 22:192.168.1.1:2022
  -genconf
    	print a new config to stdout
  -json
    	print configuration from -genconf or -normaliseconf as JSON instead of HJSON
  -loglevel string
    	loglevel to enable (default "info")
  -logto string
    	file path to log to, "syslog" or "stdout" (default "stdout")
  -nameserver string
    	the Velmora IPv6 address to use as a DNS server for SOCKS
  -normaliseconf
    	use in combination with either -useconf or -useconffile, outputs your configuration normalised
  -publickey
    	use in combination with either -useconf or -useconffile, outputs your public key
  -socks string
    	address to listen on for SOCKS, i.e. :1080
  -subnet
    	use in combination with either -useconf or -useconffile, outputs your IPv6 subnet
  -useconf
    	read HJSON/JSON config from stdin
  -useconffile string
    	read HJSON/JSON config from specified file path
  -version
    	prints the version of this build
USAGE

# No flags: "Usage:" on stdout, the flag list on stderr, status 0.
expect_status 0 "$W"
printf 'Usage:\n' >"$T/want"; expect_file "$T/out" "$T/want" "usage stdout"
expect_file "$T/err" "$T/flags" "usage flag list"
# Only -address: the usage, an empty line and the error sentence.
expect_status 0 "$W" -address
printf 'Usage:\n\nError: You need to specify some config data using -useconf or -useconffile.\n' >"$T/want"
expect_file "$T/out" "$T/want" "-address without config"

# Help and bad flags.
{ echo "Usage of $W:"; cat "$T/flags"; } >"$T/help"
expect_status 0 "$W" -h;    expect_file "$T/err" "$T/help" "-h"
expect_status 0 "$W" -help; expect_file "$T/err" "$T/help" "-help"
expect_status 2 "$W" -nosuchflag
{ echo "flag provided but not defined: -nosuchflag"; cat "$T/help"; } >"$T/want"
expect_file "$T/err" "$T/want" "unknown flag"
expect_status 2 "$W" -exposetcp 22:localhost:2022
grep -qxF 'invalid value "22:localhost:2022" for flag -exposetcp: invalid mapped address "localhost"' "$T/err" \
  || fail "bad exposetcp message: $(head -1 "$T/err")"
expect_status 2 "$W" -exposetcp 22:::1
grep -qxF 'invalid value "22:::1" for flag -exposetcp: failed to split host and port: address ::1: too many colons in address' "$T/err" \
  || fail "bad exposetcp split message: $(head -1 "$T/err")"

# Version.
expect_status 0 "$W" -version
printf 'Build name: %s\nBuild version: %s\n' "$BUILD_NAME" "$BUILD_VERSION" >"$T/want"
expect_file "$T/out" "$T/want" "-version"

# -genconf: Hjson that reads back to the same configuration (normalising it is byte-identical).
expect_status 0 "$W" -genconf; cp "$T/out" "$T/gen.hjson"
grep -qx '  AdminListen: none' "$T/gen.hjson" || fail "genconf AdminListen"
grep -qE '^  PrivateKey: [0-9a-f]{128}$' "$T/gen.hjson" || fail "genconf PrivateKey"
expect_status 0 "$W" -useconffile "$T/gen.hjson" -normaliseconf
expect_file "$T/out" "$T/gen.hjson" "generated Hjson read back"
expect_status 0 "$W" -useconf -normaliseconf < "$T/gen.hjson"
expect_file "$T/out" "$T/gen.hjson" "generated Hjson read back from stdin"

# -genconf -json: no PrivateKeyPath, Certificate or LogLookups; JSON -> Hjson -> JSON unchanged.
expect_status 0 "$W" -genconf -json; cp "$T/out" "$T/gen.json"
grep -qx '  "AdminListen": "none",' "$T/gen.json" || fail "genconf json AdminListen"
grep -qE '^  "PrivateKey": "[0-9a-f]{128}",$' "$T/gen.json" || fail "genconf json PrivateKey"
grep -qE 'PrivateKeyPath|Certificate|LogLookups' "$T/gen.json" && fail "genconf json has omitted keys"
expect_status 0 "$W" -useconffile "$T/gen.json" -normaliseconf; cp "$T/out" "$T/norm.hjson"
expect_status 0 "$W" -useconffile "$T/norm.hjson" -normaliseconf -json
expect_file "$T/out" "$T/gen.json" "JSON normalised to Hjson and back"

# Identity modes on a known public key (0123456789abcdef four times in bytes 32-63).
key="$(printf '00%.0s' $(seq 32))$(printf '0123456789abcdef%.0s' 1 2 3 4)"
printf '{\n  PrivateKey: %s\n}\n' "$key" >"$T/pattern.hjson"
expect_status 0 "$W" -useconffile "$T/pattern.hjson" -address
printf '207:dcba:9876:5432:10fe:dcba:9876:5432\n' >"$T/want"; expect_file "$T/out" "$T/want" "-address"
expect_status 0 "$W" -useconf -subnet < "$T/pattern.hjson"
printf '307:dcba:9876:5432::/64\n' >"$T/want"; expect_file "$T/out" "$T/want" "-subnet"
expect_status 0 "$W" -useconffile "$T/pattern.hjson" -publickey
printf '0123456789abcdef%.0s' 1 2 3 4 >"$T/want"; echo >>"$T/want"; expect_file "$T/out" "$T/want" "-publickey"

# UTF-16 documents (either byte order) read like their UTF-8 form.
if command -v iconv >/dev/null; then
  for enc in UTF-16LE UTF-16BE; do
    if [ "$enc" = UTF-16LE ]; then printf '\xff\xfe'; else printf '\xfe\xff'; fi >"$T/u16"
    iconv -f UTF-8 -t "$enc" "$T/pattern.hjson" >>"$T/u16"
    expect_status 0 "$W" -useconffile "$T/u16" -address
    printf '207:dcba:9876:5432:10fe:dcba:9876:5432\n' >"$T/want"; expect_file "$T/out" "$T/want" "$enc"
  done
fi

# -exportkey: PEM followed by an empty line; the key file then names the same identity.
expect_status 0 "$W" -useconffile "$T/gen.hjson" -exportkey; cp "$T/out" "$T/key.pem"
head -1 "$T/key.pem" | grep -qx -- '-----BEGIN PRIVATE KEY-----' || fail "exportkey header"
tail -n 2 "$T/key.pem" | head -1 | grep -qx -- '-----END PRIVATE KEY-----' || fail "exportkey end line"
[ -z "$(tail -n 1 "$T/key.pem")" ] || fail "exportkey lacks the empty last line"
"$W" -useconffile "$T/gen.hjson" -publickey >"$T/pk1"
printf '{"PrivateKeyPath": "%s", "AdminListen": "tcp://[::1]:1234"}' "$T/key.pem" >"$T/withpath.json"
"$W" -useconffile "$T/withpath.json" -publickey >"$T/pk2"
expect_file "$T/pk2" "$T/pk1" "key from PEM file"
expect_status 0 "$W" -useconffile "$T/withpath.json" -normaliseconf
grep -q 'PrivateKey:' "$T/out" && fail "normaliseconf with a key file kept PrivateKey"
grep -qx '  AdminListen: none' "$T/out" || fail "normaliseconf AdminListen"
grep -qx "  PrivateKeyPath: $T/key.pem" "$T/out" || fail "normaliseconf PrivateKeyPath"

# -autoconf -publickey differs between runs.
a="$("$W" -autoconf -publickey)"; b="$("$W" -autoconf -publickey)"
[ "$a" != "$b" ] && [ "${#a}" = 64 ] || fail "autoconf keys: '$a' '$b'"

# Running a node: the identity lines, then one interrupt stops it with status 0.
"$W" -genconf -json >"$T/run.json"
"$W" -useconffile "$T/run.json" >"$T/run.out" 2>&1 &
run_pid=$!
for _ in $(seq 100); do grep -q "Your Wayfold resolver name is" "$T/run.out" && break; sleep 0.1; done
kill -INT "$run_pid"; wait "$run_pid"; run_rc=$?
[ "$run_rc" = 0 ] || fail "node run exited $run_rc"
grep -q "Your public key is " "$T/run.out" && grep -q " Stopped$" "$T/run.out" || fail "node run output: $(cat "$T/run.out")"

# Logger set-up: verbose is unknown, a log file in a missing directory falls back to stdout.
expect_status 0 "$W" -loglevel verbose -version
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Loglevel parse failed. Set default level\(info\)$' "$T/out" \
  || fail "loglevel parse message: $(cat "$T/out")"
expect_status 0 "$W" -logto "$T/missing/dir.log" -version
grep -qE '^[0-9/]{10} [0-9:]{8} Logging defaulting to stdout$' "$T/out" || fail "logto fallback: $(cat "$T/out")"
expect_status 0 "$W" -logto "$T/node.log" -loglevel verbose -version
grep -q 'Loglevel parse failed' "$T/node.log" || fail "log file not written"
[ "$(stat -c %a "$T/node.log")" = 644 ] || fail "log file mode $(stat -c %a "$T/node.log")"

# Bad input: each a clear error on stderr, non-zero status, no crash.
printf '{\n  PrivateKey: abc\n' >"$T/bad1"
expect_error "hjson: line 1, column 1: '{' is never closed" "$W" -useconffile "$T/bad1" -address
printf '{"PrivateKey": "abc",}}' >"$T/bad2"
expect_error "hjson: line 1, column 23" "$W" -useconffile "$T/bad2" -address
printf 'PrivateKey: %s\n' "$(printf 'zz%.0s' $(seq 64))" >"$T/badhex"
expect_error "config: PrivateKey: invalid byte: U+007A 'z'" "$W" -useconffile "$T/badhex" -publickey
printf 'PrivateKey: %s\n' "$(printf 'ab%.0s' $(seq 32))" >"$T/shortkey"
expect_error "PrivateKey must be 64 bytes" "$W" -useconffile "$T/shortkey" -address
printf 'PrivateKeyPath: %s\n' "$T/nonexistent.pem" >"$T/nokey"
expect_error "open $T/nonexistent.pem: No such file or directory" "$W" -useconffile "$T/nokey" -address
printf 'PrivateKeyPath: %s\n' "$T" >"$T/dirkey"
expect_error "read $T: Is a directory" "$W" -useconffile "$T/dirkey" -address
printf -- '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n' >"$T/cert.pem"
printf 'PrivateKeyPath: %s\n' "$T/cert.pem" >"$T/certkey"
expect_error 'unexpected PEM type "CERTIFICATE"' "$W" -useconffile "$T/certkey" -address
printf 'not pem\n' >"$T/junk.pem"
printf 'PrivateKeyPath: %s\n' "$T/junk.pem" >"$T/junkkey"
expect_error "failed to parse PEM file" "$W" -useconffile "$T/junkkey" -address
printf -- '-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n' >"$T/badder.pem"
printf 'PrivateKeyPath: %s\n' "$T/badder.pem" >"$T/badderkey"
expect_error "failed to unmarshal PKCS8 key: " "$W" -useconffile "$T/badderkey" -address
expect_error "open $T/none.conf: No such file or directory" "$W" -useconffile "$T/none.conf"
head -c 5000 /dev/urandom >"$T/random"
got="$(run "$W" -useconffile "$T/random" -address)"
[ "$got" -lt 128 ] || fail "random document crashed ($got)"

# Ctrl-C and termination end a configuration-only mode that waits on standard input. The signal is
# sent once the program has logged the level message, which it writes after arming its signal
# handling and before reading the configuration. Job control keeps SIGINT of the background job at
# its usual disposition.
set -m
for sig in INT TERM; do
  signo="$(kill -l "$sig")"
  rm -f "$T/fifo"; mkfifo "$T/fifo"
  "$W" -loglevel verbose -useconf <"$T/fifo" >"$T/out" 2>"$T/err" &
  pid=$!
  exec 3>"$T/fifo"
  for _ in $(seq 300); do grep -q 'Loglevel parse failed' "$T/out" && break; sleep 0.1; done
  grep -q 'Loglevel parse failed' "$T/out" || fail "-useconf did not start within 30 s"
  kill -s "$sig" "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "-useconf still running 30 s after SIG$sig"; kill -KILL "$pid"
  fi
  wait "$pid"; got=$?
  exec 3>&-
  [ "$got" = $((128 + signo)) ] || fail "-useconf after SIG$sig exited $got, want $((128 + signo))"
done
set +m

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "cli_test.sh: all checks passed"
