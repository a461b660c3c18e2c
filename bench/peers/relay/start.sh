#!/usr/bin/env bash
# Starts the relay in the background on its fixed address 127.0.0.1:7777 and
# prints its PID. Same contract as the other peers in bench/peers/.
#   METRICFEED_BIN   relay binary (default: build/bench/main/metricfeed of this repo)
#   LOG_LEVEL        -log-level (default warn); the log goes to $RUN_DIR/relay.log
#   RUN_DIR          default /tmp/metricfeed-bench
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${METRICFEED_BIN:-$here/../../../build/bench/main/metricfeed}"
run="${RUN_DIR:-/tmp/metricfeed-bench}"
if [ "${PORT:-7777}" != 7777 ]; then echo "the relay listens on 7777 only" >&2; exit 1; fi
if [ ! -x "$bin" ]; then echo "no relay binary at $bin (build the metricfeed target)" >&2; exit 1; fi
if (exec 3<>/dev/tcp/127.0.0.1/7777) 2>/dev/null; then
  echo "port 7777 is taken here: run inside scripts/isolated.sh" >&2
  exit 1
fi
mkdir -p "$run"
# 10,000 subscribers need more than 10,000 descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
nohup "$bin" -log-level "${LOG_LEVEL:-warn}" >"$run/relay.log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 1 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/7777) 2>/dev/null; then echo "$pid"; exit 0; fi
  if ! kill -0 "$pid" 2>/dev/null; then echo "relay exited: $(tail -3 "$run/relay.log")" >&2; exit 1; fi
  sleep 0.1
done
echo "relay did not start listening on 7777" >&2
kill "$pid"
exit 1
