#!/usr/bin/env bash
# Stops the relay started by start.sh: stop.sh PID. Only a metricfeed process is signalled.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
pid="${1:?usage: stop.sh PID}"
exec "$here/../stop-process.sh" "$pid" metricfeed "a relay"
