#!/usr/bin/env bash
# Sustained fan-out: SUBS (default "1000 10000") subscribers, with and without
# permessage-deflate, publishers posting as fast as they are answered
# (closed loop, POSTS posts, default 1000) from PUBS (default "1 4") keep-alive
# connections, REPEAT times, servers interleaved, one server process each for
# the sitting. Before the servers' runs of each mode the floor runs back to back
# (bench/floor.cpp, FLOOR=path): the same number of 4,000-byte writes and
# nothing else; the summary sets each run against the floor run just before it.
#   bench/run-sustained.sh
# Labels: SERVER/sustained-Ppub/SUBS/MODE. Writes
# bench/results/sustained-<date>.{jsonl,log} and prints the median table.
source "$(dirname "$0")/run-common.sh"
SUBS="${SUBS:-1000 10000}"
PUBS="${PUBS:-1 4}"
POSTS="${POSTS:-1000}"
FLOOR="${FLOOR:-$(dirname "$LOADGEN")/floor}"
open_results sustained
start_servers
for n in $SUBS; do
  posts=$POSTS
  [ "$n" -ge 10000 ] && posts=$((POSTS / 5))  # the same order of deliveries
  for r in $(seq 1 "$REPEAT"); do
    for p in $PUBS; do
      for mode in plain deflate; do
        flag=--no-deflate
        [ "$mode" = deflate ] && flag=--deflate
        if [ -x "$FLOOR" ]; then  # the floor just before the servers: the machine moves
          "$FLOOR" --subs "$n" --size 4000 --rounds "$posts" --rate 0 --kind "sustained-${p}pub" \
            --mode "$mode" >>"$out" 2>>"$log"
          echo "   floor/sustained-${p}pub/$n/$mode: exit $?" | tee -a "$log"
        fi
        for s in $SERVERS; do
          lg "$s" "$s/sustained-${p}pub/$n/$mode" --subs "$n" $flag --pub-conns "$p" --posts "$posts" \
            --rate 0 --duration 120 --drain 30 --initial-wait 20 --idle-wait 20
        done
      done
    done
  done
done
machine_note
stop_all
/usr/bin/python3 bench/loadgen/summarize.py "$out" | tee -a "$log"
