#!/usr/bin/env bash
# Fan-out: S subscribers (SUBS, default "1 100 1000 10000"), with and without
# permessage-deflate, 100 posts at 10 posts/s from one keep-alive connection,
# REPEAT times, servers interleaved, one server process each for the sitting.
# The runs at 1,000 subscribers also give the server CPU per publish,
# compressed against uncompressed. Each repetition also runs the floor
# program (bench/floor.cpp, FLOOR=path; skipped when it is not built): the
# same number of 4,000-byte writes and nothing else, so the servers' CPU per
# delivery is set against it in the same sitting.
#   bench/run-fanout.sh
# Writes bench/results/fanout-<date>.{jsonl,log} and prints the median table.
source "$(dirname "$0")/run-common.sh"
SUBS="${SUBS:-1 100 1000 10000}"
FLOOR="${FLOOR:-$(dirname "$LOADGEN")/floor}"
open_results fanout
start_servers
for n in $SUBS; do
  for r in $(seq 1 "$REPEAT"); do
    for mode in plain deflate; do
      flag=--no-deflate
      [ "$mode" = deflate ] && flag=--deflate
      for s in $SERVERS; do
        lg "$s" "$s/fanout/$n/$mode" --subs "$n" $flag --posts 100 --rate 10 --drain 20 \
          --initial-wait 20 --idle-wait 20
      done
    done
    if [ -x "$FLOOR" ]; then  # the floor: the same writes and nothing else
      "$FLOOR" --subs "$n" --size 4000 --rounds 100 --rate 10 >>"$out" 2>>"$log"
      echo "   floor/fanout/$n: exit $?" | tee -a "$log"
    fi
  done
done
machine_note
stop_all
/usr/bin/python3 bench/loadgen/summarize.py "$out" | tee -a "$log"
