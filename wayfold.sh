#!/usr/bin/env bash
# Wayfold set-up, build, test and run, starting from a bare Debian 12 with bash and apt.
#
#   ./wayfold.sh run [flags...]   install, build, run a node (default: -autoconf)
#   ./wayfold.sh test             install, build, run the whole test suite
#   ./wayfold.sh deps | build     the single steps
#
# Environment: WAYFOLD_BUILD (build folder, default build), WAYFOLD_SANITIZE ("address;undefined" or
# "thread"), WAYFOLD_JOBS (parallel jobs, default all cores), WAYFOLD_BENCH (OFF: no benchmarks).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libsodium-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libc-ares-dev
  nlohmann-json3-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2
  curl
  openssh-server
  openssh-client
  dpkg-dev
  microsocks
  jq
  libcpp-httplib-dev
  libgoogle-perftools-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "wayfold.sh: installing ${missing[*]}"
    as_root apt-get -o DPkg::Lock::Timeout=600 update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
  fi
  lwip_source
}

# lwIP is built from Debian's source package with our own options (its binary package fixes a
# 64 KB window). The unpacked source is kept in third_party/lwip-src (ignored by git), so later
# builds work offline. `apt-get source` needs a deb-src entry: one for bookworm is added when the
# machine has none.
LWIP_SRC=third_party/lwip-src
lwip_source() {
  [ -f "$LWIP_SRC/src/core/tcp.c" ] && return 0
  if ! grep -rqsE "^(deb-src|Types:.*deb-src)" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "wayfold.sh: adding a deb-src entry for bookworm (needed by apt-get source lwip)"
    as_root tee /etc/apt/sources.list.d/wayfold-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    as_root apt-get -o DPkg::Lock::Timeout=600 update
  fi
  local tmp
  tmp="$(mktemp -d)"
  if ! (cd "$tmp" && apt-get source lwip); then
    as_root apt-get -o DPkg::Lock::Timeout=600 update
    (cd "$tmp" && apt-get source lwip)
  fi
  local dir
  dir="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name "lwip-*" | head -n 1)"
  [ -n "$dir" ] && [ -f "$dir/src/core/tcp.c" ] || { echo "wayfold.sh: apt-get source lwip gave no source tree" >&2; exit 1; }
  mkdir -p "$(dirname "$LWIP_SRC")"
  rm -rf "$LWIP_SRC"
  mv "$dir" "$LWIP_SRC"
  rm -rf "$tmp"
}

build() {
  local dir="${WAYFOLD_BUILD:-build}"
  local jobs="${WAYFOLD_JOBS:-$(nproc)}"
  local args=(-G Ninja -DCMAKE_BUILD_TYPE="${WAYFOLD_BUILD_TYPE:-RelWithDebInfo}")
  [ -n "${WAYFOLD_SANITIZE:-}" ] && args+=("-DWAYFOLD_SANITIZE=${WAYFOLD_SANITIZE}")
  [ -n "${WAYFOLD_BENCH:-}" ] && args+=("-DWAYFOLD_BENCH=${WAYFOLD_BENCH}")
  [ -n "${CI:-}" ] && args+=(-DWAYFOLD_WERROR=ON)
  cmake -S . -B "$dir" "${args[@]}"
  cmake --build "$dir" -j "$jobs"
}

cmd="${1:-help}"
shift || true
case "$cmd" in
  deps) deps ;;
  build) deps; build ;;
  test)
    deps; build
    ctest --test-dir "${WAYFOLD_BUILD:-build}" --output-on-failure -j "${WAYFOLD_JOBS:-$(nproc)}" \
      --timeout 600 "$@"
    ;;
  run)
    deps; build
    [ "$#" -eq 0 ] && set -- -autoconf
    exec "${WAYFOLD_BUILD:-build}/cmd/wayfold/wayfold" "$@"
    ;;
  *)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    [ "$cmd" = help ] || exit 2
    ;;
esac
