#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<flavour>.
#   scripts/build.sh release   optimised, warnings as errors
#   scripts/build.sh asan      AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/build.sh tsan      ThreadSanitizer
# Further arguments name the targets to build (all of them by default), for
# example: scripts/build.sh release metricfeed
# METRICFEED_TESTS=ON in the environment makes configure fail when a package of
# the tests or benchmarks is missing (./test.sh sets it); by default (AUTO) the
# folders whose packages are missing are left out (see CMakeLists.txt).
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
  -DMETRICFEED_WERROR=ON -DMETRICFEED_SANITIZE="$san" -DMETRICFEED_TESTS="${METRICFEED_TESTS:-AUTO}" \
  "${launcher[@]}" >/dev/null
targets=()
if (($#)); then
  targets=(--target "$@")
fi
cmake --build "build/$flavour" -j"$(nproc)" "${targets[@]}"
