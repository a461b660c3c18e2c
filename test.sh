#!/usr/bin/env bash
# Installs what is missing, builds the project three times and runs every test.
# Fast checks come first, so a broken build fails in minutes:
#   1. the sources' format;
#   2. the optimised build and the tests that need no running relay (unit,
#      concurrency, fuzz seeds);
#   3. clang-tidy on that build's compile database;
#   4. the whole-process tests on the optimised build;
#   5. every test again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   6. the concurrency tests and the soak under ThreadSanitizer.
# It ends with how long each stage took, also when a stage fails (the stages
# done so far and the one that failed).
# With METRICFEED_SETUP_ONLY=1 it stops after installing what is missing (the
# first-run test uses that to check that a set-up which installed something
# goes on).
set -Eeuo pipefail
cd "$(dirname "$0")"
step=""
trap 'echo "test: $step failed (status $?)" >&2' ERR

# Stage timing: begin_stage NAME starts one (ending the one before), and the
# table is printed however the script ends.
stage_names=()
stage_seconds=()
stage=""
stage_began=0
end_stage() {
  if [[ -n $stage ]]; then
    stage_names+=("$stage")
    stage_seconds+=($((SECONDS - stage_began)))
    stage=""
  fi
}
begin_stage() {
  end_stage
  stage=$1
  stage_began=$SECONDS
}
duration() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
print_times() {
  local status=$? failed="" i
  if [[ -n $stage && $status != 0 ]]; then
    failed=$stage
  fi
  end_stage
  echo "== time per stage"
  for i in "${!stage_names[@]}"; do
    printf '  %-22s %7s%s\n' "${stage_names[$i]}" "$(duration "${stage_seconds[$i]}")" \
      "$([[ ${stage_names[$i]} == "$failed" ]] && echo '  (failed)')"
  done
  printf '  %-22s %7s\n' total "$(duration "$SECONDS")"
}
trap print_times EXIT
SECONDS=0

step="set-up"
begin_stage set-up
echo "== set-up"
scripts/setup.sh test
if [[ ${METRICFEED_SETUP_ONLY:-} == 1 ]]; then
  echo "== set-up done; METRICFEED_SETUP_ONLY=1, so no build and no tests"
  exit 0
fi
step="node set-up"
tests/e2e/setup-node.sh

# Configure fails rather than leave out a test folder whose packages are missing.
export METRICFEED_TESTS=ON

run_flavour() {
  local flavour=$1; shift
  step="$flavour build"
  begin_stage "$flavour build"
  echo "== $flavour: build"
  scripts/build.sh "$flavour"
  step="$flavour tests"
  begin_stage "$flavour tests"
  echo "== $flavour: test"
  ctest --test-dir "build/$flavour" --output-on-failure --no-tests=error -j"$(nproc)" "$@"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step="format check"
begin_stage format
echo "== format"
scripts/format.sh

run_flavour release -LE e2e

step="clang-tidy"
begin_stage clang-tidy
echo "== clang-tidy"
scripts/tidy.sh build/release

step="release whole-process tests"
begin_stage "whole-process tests"
echo "== release: whole-process tests"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$(nproc)" -L e2e

run_flavour asan
run_flavour tsan -L concurrency
# The soak after the concurrency tests, alone: its own clients would share the
# two cores with them, and under ThreadSanitizer it needs them.
echo "== tsan: soak"
ctest --test-dir build/tsan --output-on-failure --no-tests=error -L soak
