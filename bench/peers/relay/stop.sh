#!/usr/bin/env bash
# Stops the relay started by start.sh: stop.sh PID. Only a metricfeed process is signalled.
set -euo pipefail
pid="${1:?usage: stop.sh PID}"
if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q metricfeed; then
  echo "process $pid is not a relay (already stopped?)" >&2
  exit 0
fi
kill -TERM "$pid"
for _ in $(seq 1 50); do
  if ! kill -0 "$pid" 2>/dev/null; then echo "stopped $pid"; exit 0; fi
  sleep 0.1
done
kill -KILL "$pid"
echo "killed $pid"
