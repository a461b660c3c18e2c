#!/usr/bin/env bash
# The fleet: one keep-alive connection posts as an aggregating collectd's
# write_http does, bodies of BufferSize bytes filled with the value lists of
# FLEET (1000) hosts in turn (the captured collectd run's series, renamed
# host-0001 ...; loadgen --fleet), the next post as soon as the last one is
# answered, for DURATION (20) seconds. For each body size of SIZES
# ("4096 65536 1048576") two subscriber mixes run back to back:
#   WHOLE (10) subscribers of the whole feed;
#   the same plus WATCHERS (1000) that each watch one host (?host=host-NNNN).
# Every message is checked (lost, duplicated, reordered; for watchers whose
# feed is filtered: only their host's value lists, exactly those of each batch
# that held it). HOST_FILTER (auto) is passed to --host-filter: "yes" once the
# relay filters, to fail a run where a watcher gets the whole feed.
#   bench/run-fleet.sh                          (SERVERS, REPEAT: see run-common.sh)
#   SIZES=4096 REPEAT=3 HOST_FILTER=yes bench/run-fleet.sh
# Labels: SERVER/fleet/SUBSCRIBERS/BUFFERSIZE. Writes
# bench/results/fleet-<date>.{jsonl,log} and prints the median table.
SERVERS="${SERVERS:-relay}"
REPEAT="${REPEAT:-1}"
source "$(dirname "$0")/run-common.sh"
FLEET="${FLEET:-1000}"
SIZES="${SIZES:-4096 65536 1048576}"
DURATION="${DURATION:-20}"
WHOLE="${WHOLE:-10}"
WATCHERS="${WATCHERS:-1000}"
HOST_FILTER="${HOST_FILTER:-auto}"
POSTS="${POSTS:-1000000}"  # a bound only: the runs end after DURATION
open_results fleet
start_servers
for r in $(seq 1 "$REPEAT"); do
  for size in $SIZES; do
    for watchers in 0 "$WATCHERS"; do
      mix="$WHOLE"
      [ "$watchers" -gt 0 ] && mix="$WHOLE+$watchers"
      for s in $SERVERS; do
        lg "$s" "$s/fleet/$mix/$size" --fleet "$FLEET" --buffer-size "$size" \
          --subs "$WHOLE" --host-subs "$watchers" --host-filter "$HOST_FILTER" \
          --posts "$POSTS" --rate 0 --duration "$DURATION" --drain 30 --initial-wait 20 \
          --idle-wait 20
      done
    done
  done
done
machine_note
stop_all
/usr/bin/python3 bench/loadgen/summarize.py "$out" | tee -a "$log"
