#!/usr/bin/env bash
# Memory: a freshly started server, then 10,000 (SUBS) idle subscribers, with
# and without permessage-deflate; RSS (and PSS) per subscriber from the
# server's process tree before and after they connected (3 s hold).
#   bench/run-memory.sh
# Writes bench/results/memory-<date>.{jsonl,log} and prints the median table.
source "$(dirname "$0")/run-common.sh"
SUBS="${SUBS:-10000}"
open_results memory
for r in $(seq 1 "$REPEAT"); do
  for mode in plain deflate; do
    flag=--no-deflate
    [ "$mode" = deflate ] && flag=--deflate
    for s in $SERVERS; do
      start_server "$s" || exit 1
      lg "$s" "$s/memory/$SUBS/$mode" --subs "$SUBS" $flag --posts 0 --hold 3 --initial-wait 20
      stop_server "$s"
      sleep 1
    done
  done
done
machine_note
/usr/bin/python3 bench/loadgen/summarize.py "$out" | tee -a "$log"
