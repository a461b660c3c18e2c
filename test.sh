#!/usr/bin/env bash
# Installs what is missing, builds the project three times and runs every test:
# all tests on the optimised build, all tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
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

run_flavour release
run_flavour asan
run_flavour tsan -L concurrency
