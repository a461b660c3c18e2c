# Shared by bench/run-*.sh (sourced, not run): servers, the loadgen call, results.
#
# Servers, each started and stopped by PID:
#   relay  the project's relay, 127.0.0.1:7777 (bench/peers/relay)
#   nchan  nginx + nchan, 127.0.0.1:8081 (bench/peers/nchan)
#   node   Node.js + ws relay, 127.0.0.1:8082 (bench/peers/node-ws)
# Environment:
#   SERVERS      which servers to measure (default "relay nchan node")
#   REPEAT       repetitions of each measurement (default 3)
#   LOADGEN      loadgen binary (default build/bench/bench/loadgen)
#   METRICFEED_BIN  relay binary (default build/bench/main/metricfeed)
#   LG_ARGS      more loadgen arguments for every run, after the script's own
#                (e.g. "--body /tmp/retimed --bodies 0 --mark meta")

set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

# Port 7777 belongs to everyone's tests: measure in a private network namespace.
if [ -z "${METRICFEED_BENCH_NS:-}" ]; then
  exec env METRICFEED_BENCH_NS=1 scripts/isolated.sh "$0" "$@"
fi

SERVERS="${SERVERS:-relay nchan node}"
REPEAT="${REPEAT:-3}"
LOADGEN="${LOADGEN:-$repo/build/bench/bench/loadgen}"
export METRICFEED_BIN="${METRICFEED_BIN:-$repo/build/bench/main/metricfeed}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if [ ! -x "$LOADGEN" ]; then
  echo "no loadgen at $LOADGEN: cmake --build build/bench --target loadgen metricfeed" >&2
  exit 1
fi

mkdir -p bench/results
stamp="${STAMP:-$(date +%Y-%m-%d-%H%M)}"  # STAMP names a sitting's files, e.g. base-1

server_port() { case $1 in relay) echo 7777 ;; nchan) echo 8081 ;; node) echo 8082 ;; esac; }
server_expect() { case $1 in nchan) echo 201,202 ;; *) echo 200 ;; esac; }
server_dir() {
  case $1 in
    relay) echo "$repo/bench/peers/relay" ;;
    nchan) echo "$repo/bench/peers/nchan" ;;
    node) echo "$repo/bench/peers/node-ws" ;;
  esac
}

declare -A server_pid=()
start_server() {  # start_server NAME: starts it, sets server_pid[NAME]
  local pid
  pid="$(PORT="$(server_port "$1")" "$(server_dir "$1")/start.sh" 2>>"$log")" || {
    echo "could not start $1 (see $log)" | tee -a "$log"
    return 1
  }
  server_pid[$1]="$pid"
  echo "started $1: PID $pid" >>"$log"
}
stop_server() {  # stop_server NAME
  if [ -n "${server_pid[$1]:-}" ]; then
    "$(server_dir "$1")/stop.sh" "${server_pid[$1]}" >>"$log" 2>&1
    unset "server_pid[$1]"
  fi
}
stop_all() { for s in "${!server_pid[@]}"; do stop_server "$s"; done; }
trap 'stop_all; exit 130' INT TERM
trap 'stop_all' EXIT

lg() {  # lg SERVER LABEL LOADGEN-ARGS...: one bounded run, appended to $out
  local server=$1 label=$2 port
  shift 2
  port="$(server_port "$server")"
  echo "== $label" >>"$log"
  "$LOADGEN" --pub "http://127.0.0.1:$port/api/metrics" --sub "ws://127.0.0.1:$port/api/metrics/live" \
    --body "$repo/tests/fixtures/collectd" --bodies 8 --expect-status "$(server_expect "$server")" \
    --server-pid "${server_pid[$server]}" --label "$label" --json-out "$out" --max-time 180 \
    "$@" ${LG_ARGS:-} >>"$log" 2>&1
  echo "   $label: exit $?" | tee -a "$log"
}

open_results() {  # open_results KIND: sets $out and $log for this sitting, notes the machine
  out="bench/results/$1-$stamp.jsonl"
  log="bench/results/$1-$stamp.log"
  : >"$out"
  machine_note
}
start_servers() {  # every server of $SERVERS, one process each for the sitting
  local s
  for s in $SERVERS; do start_server "$s" || exit 1; done
}

machine_note() {  # load and what else runs, for the record
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -Is)" | tee -a "$log"
}
