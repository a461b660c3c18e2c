#!/usr/bin/env bash
# Installs what is missing, builds the project three times and runs every test:
# all tests on the optimised build, all tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
tests/e2e/setup-node.sh

run_flavour() {
  local flavour=$1; shift
  echo "== $flavour: build"
  scripts/build.sh "$flavour"
  echo "== $flavour: test"
  ctest --test-dir "build/$flavour" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_flavour release
run_flavour asan
run_flavour tsan -L concurrency
