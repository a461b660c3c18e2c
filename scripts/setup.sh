#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the relay need.
# Idempotent and quiet when everything is present already.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config
  libasio-dev zlib1g-dev libssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing (libFuzzer ships with clang's runtime)
  clang libclang-rt-14-dev
  # whole-process tests: real clients and the real producer
  curl python3 python3-websockets nodejs npm collectd-core libyajl2 procps iproute2 tzdata util-linux
  chromium  # the live view's browser test
)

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

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Keep package scripts from starting services (collectd-core ships one).
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && created_policy=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  ((created_policy)) && rm -f "$policy"
fi
