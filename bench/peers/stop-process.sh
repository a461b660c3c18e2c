#!/usr/bin/env bash
# The stop step that every peer's stop.sh shares:
#   stop-process.sh PID PATTERN WHAT
# Signals PID only when its command line holds PATTERN (so a reused PID is left
# alone): TERM, then KILL after 10 s. WHAT names the process in the messages.
set -euo pipefail
pid=$1 pattern=$2 what=$3
if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$pattern"; then
  echo "process $pid is not $what (already stopped?)" >&2
  exit 0
fi
kill -TERM "$pid"
for _ in $(seq 1 100); do
  if ! kill -0 "$pid" 2>/dev/null; then echo "stopped $pid"; exit 0; fi
  sleep 0.1
done
kill -KILL "$pid"
echo "killed $pid"
