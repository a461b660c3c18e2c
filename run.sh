#!/usr/bin/env bash
# Installs what is missing, builds the relay and starts it on 127.0.0.1:7777.
# Arguments are passed to the relay, for example: ./run.sh -log-level debug
# Progress and errors go to standard error, one line per step plus the build's
# own progress lines; standard output carries only the relay's log.
set -euo pipefail
cd "$(dirname "$0")"
say() { echo "run: $*" >&2; }
step=""
trap 'say "$step failed (status $?)"' ERR

step="set-up"
say "checking the Debian packages that building and running the relay need"
scripts/setup.sh run >&2
step="build"
say "building the relay in build/release"
scripts/build.sh release metricfeed >&2
say "starting build/release/main/metricfeed $*"
exec build/release/main/metricfeed "$@"
