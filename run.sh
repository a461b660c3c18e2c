#!/usr/bin/env bash
# Installs what is missing, builds the relay and starts it on 127.0.0.1:7777.
# Arguments are passed to the relay, for example: ./run.sh -log-level debug
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh release >/dev/null
exec build/release/main/metricfeed "$@"
