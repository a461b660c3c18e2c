#!/usr/bin/env bash
# Intake: real collectd batches over 4 keep-alive connections, no subscribers,
# as fast as the server answers. Each server runs in turn, REPEAT times,
# interleaved, in one sitting.
#   bench/run-intake.sh            (SERVERS, REPEAT, POSTS: see run-common.sh)
# Writes bench/results/intake-<date>.{jsonl,log} and prints the median table.
source "$(dirname "$0")/run-common.sh"
POSTS="${POSTS:-50000}"
open_results intake
start_servers
for r in $(seq 1 "$REPEAT"); do
  for s in $SERVERS; do
    lg "$s" "$s/intake" --pub-conns 4 --posts "$POSTS" --rate 0 --duration 30 --idle-wait 20
  done
done
machine_note
stop_all
/usr/bin/python3 bench/loadgen/summarize.py "$out" | tee -a "$log"
