#!/usr/bin/env bash
# Installs the Debian packages a purpose needs:
#   scripts/setup.sh run    building and running the relay (what ./run.sh calls)
#   scripts/setup.sh test   the run set and everything the tests, the format and
#                           static-analysis checks and the package test need
#                           (what ./test.sh calls)
# Idempotent and quiet when everything is present already. Each step it takes
# prints one line; a step that fails says which one it was, shows what the
# tool printed and ends the script with a non-zero status.
set -euo pipefail

# What the metricfeed target and the configure step need (CMakeLists.txt:
# Threads, ZLIB, OpenSSL's Crypto, pkg-config's libutf8proc, asio.hpp).
# Every build goes through ccache (scripts/build.sh).
run_packages=(
  g++ cmake ninja-build pkg-config ccache
  libasio-dev zlib1g-dev libssl-dev libutf8proc-dev
)

# Everything else, for ./test.sh.
test_packages=(
  # unit tests and micro-benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing (libFuzzer ships with clang's runtime)
  clang libclang-rt-14-dev
  # the format and static-analysis checks
  clang-format clang-tidy
  # whole-process tests: real clients and the real producer
  curl python3 python3-websockets nodejs npm collectd-core libyajl2 procps iproute2 tzdata util-linux
  # the reverse-proxy recipe's test: nginx and a certificate made on the spot
  nginx openssl
  # the Debian package: dpkg-shlibdeps works out its dependencies, systemd-analyze
  # checks its unit, deb-systemd-helper enables the unit on install
  dpkg-dev systemd init-system-helpers
  chromium  # the live view's browser test
)

case ${1:-} in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

say() { echo "setup: $*"; }
fail() { echo "setup: error: $*" >&2; exit 1; }

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on some images; either is fine.
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || kept+=("$p")
  done
  missing=("${kept[@]}")
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

((EUID == 0)) || fail "missing packages ${missing[*]}; run as root (or install them with apt-get) and try again"

export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)

# Keep package scripts from starting services (collectd-core and nginx ship
# one) while they are installed. A policy the machine has already is left as
# it is; one made here is removed again however this script ends.
policy=/usr/sbin/policy-rc.d
created_policy=0
cleanup() {
  rm -f "$log"
  if ((created_policy)); then
    rm -f "$policy"
  fi
}
trap cleanup EXIT

# Runs one step; on failure shows what the command printed and stops.
step() {
  local what=$1; shift
  say "$what"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "$what failed: $*"
  fi
}

if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" || fail "cannot write $policy"
  created_policy=1
fi
step "updating the package lists" apt-get update -q
step "installing ${missing[*]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
say "installed ${#missing[@]} package(s)"
