#!/usr/bin/env bash
# Every measurement of bench/README.md in one sitting (about 70 minutes):
# intake, fan-out at 1/100/1,000 subscribers (relay, nchan, node), fan-out at
# 10,000 (relay, nchan: the Node relay cannot keep up with compression there),
# sustained fan-out at 1,000 and 10,000 with 1 and 4 publishers (relay,
# nchan), memory at 10,000 idle subscribers on fresh server processes.
# Then one summary of all the runs: bench/results/all-<date>.md
set -uo pipefail
cd "$(dirname "$0")/.."
stamp="$(date +%Y-%m-%d-%H%M)"
before="$(ls bench/results/*.jsonl 2>/dev/null)"
REPEAT="${REPEAT:-3}" bench/run-intake.sh
SUBS="1 100 1000" REPEAT="${REPEAT:-3}" bench/run-fanout.sh
SERVERS="relay nchan" SUBS=10000 REPEAT="${REPEAT:-3}" bench/run-fanout.sh
SERVERS="relay nchan" REPEAT="${REPEAT:-3}" bench/run-sustained.sh
SERVERS="relay nchan" REPEAT="${REPEAT:-3}" bench/run-memory.sh
new="$(ls bench/results/*.jsonl | grep -vxF "$before")"
# shellcheck disable=SC2086
/usr/bin/python3 bench/loadgen/summarize.py $new >"bench/results/all-$stamp.md"
echo "summary: bench/results/all-$stamp.md"
