#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<flavour>.
#   scripts/build.sh release   optimised, warnings as errors
#   scripts/build.sh asan      AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/build.sh tsan      ThreadSanitizer
# Further arguments name the targets to build (all of them by default), for
# example: scripts/build.sh release metricfeed
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case $flavour in
  release) san="" ;;
  asan) san="address,undefined" ;;
  tsan) san="thread" ;;
  *) echo "usage: $0 release|asan|tsan" >&2; exit 2 ;;
esac
# Every build goes through ccache when it is there. Paths under the tree are
# hashed relative to it and the working directory is left out of the hash, so
# a second clone on the same machine (CI's fresh clone, the first-run test's
# scratch copy) reuses what the first compiled.
launcher=()
if command -v ccache >/dev/null; then
  via="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=true;ccache"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$via" -DCMAKE_C_COMPILER_LAUNCHER="$via")
fi
cmake -S . -B "build/$flavour" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMETRICFEED_WERROR=ON -DMETRICFEED_SANITIZE="$san" "${launcher[@]}" >/dev/null
targets=()
if (($#)); then
  targets=(--target "$@")
fi
cmake --build "build/$flavour" -j"$(nproc)" "${targets[@]}"
