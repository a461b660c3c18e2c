#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) on the production sources of a
# build's compile database; exits non-zero when it reports anything.
#   scripts/tidy.sh [build-dir]    default build/release (scripts/build.sh release first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: run scripts/build.sh release first" >&2
  exit 2
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Production code only: the libraries under pkg/ and the entry point. Asio
# turns on its coroutine support for GCC by itself, for clang it is asked.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" -extra-arg=-DASIO_HAS_CO_AWAIT=1 "$PWD/(pkg|main)/.*\.cpp$" >"$out" 2>&1 || true
if grep -E '(warning|error):' "$out" | grep -v 'warnings generated' >/dev/null; then
  grep -E -A3 '(warning|error):' "$out" | grep -v 'warnings generated'
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: clean"
