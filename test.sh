#!/usr/bin/env bash
# Installs what is missing, builds the project three times and runs every test.
# Fast checks come first, so a broken build fails in minutes:
#   1. the sources' format;
#   2. the optimised build and the tests that need no running relay (unit,
#      concurrency, fuzz seeds);
#   3. clang-tidy on that build's compile database;
#   4. the whole-process tests on the optimised build;
#   5. every test again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   6. the concurrency tests under ThreadSanitizer.
# With METRICFEED_SETUP_ONLY=1 it stops after installing what is missing (the
# first-run test uses that to check that a set-up which installed something
# goes on).
set -Eeuo pipefail
cd "$(dirname "$0")"
step=""
trap 'echo "test: $step failed (status $?)" >&2' ERR

step="set-up"
echo "== set-up"
scripts/setup.sh
if [[ ${METRICFEED_SETUP_ONLY:-} == 1 ]]; then
  echo "== set-up done; METRICFEED_SETUP_ONLY=1, so no build and no tests"
  exit 0
fi
step="node set-up"
tests/e2e/setup-node.sh

run_flavour() {
  local flavour=$1; shift
  step="$flavour build"
  echo "== $flavour: build"
  scripts/build.sh "$flavour"
  step="$flavour tests"
  echo "== $flavour: test"
  ctest --test-dir "build/$flavour" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step="format check"
echo "== format"
scripts/format.sh

run_flavour release -LE e2e

step="clang-tidy"
echo "== clang-tidy"
scripts/tidy.sh build/release

step="release whole-process tests"
echo "== release: whole-process tests"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$(nproc)" -L e2e

run_flavour asan
run_flavour tsan -L concurrency
