#!/usr/bin/env bash
# Small-request throughput of the HTTP layer: wrk over keep-alive connections
# against the relay (a 404 path, answered by the layer alone) and against
# nginx answering a fixed 404, both with two threads/workers, in one run.
# Runs inside its own network namespace, so port 7777 is private.
#   bench/http_wrk.sh [relay-binary] [seconds] [rounds]
# Prints requests/s and p99 latency per round, then medians and the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${HTTP_WRK_ISOLATED:-}" ]]; then
  export HTTP_WRK_ISOLATED=1
  exec scripts/isolated.sh "$0" "$@"
fi
relay_bin=${1:-build/release/main/metricfeed}
seconds=${2:-10}
rounds=${3:-3}
connections=50
[[ -x $relay_bin ]] || { echo "no relay binary at $relay_bin" >&2; exit 2; }

tmp=$(mktemp -d)
relay_pid=
nginx_pid=
cleanup() {
  set +e
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill -QUIT "$nginx_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$tmp/logs"
cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:8090;
    location / { default_type text/plain; return 404 "404 page not found\n"; }
  }
}
EOF

"$relay_bin" -log-level error </dev/null >"$tmp/relay.log" 2>&1 &
relay_pid=$!
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" </dev/null >/dev/null 2>&1 &
nginx_pid=$!
for port in 7777 8090; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
  done
done

# Prints "requests/s p99-in-ms" for one wrk run.
measure() {
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "$1" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
               ms = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v }
    END { printf "%.0f %.3f\n", rps, ms }'
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

: >"$tmp/relay.txt"
: >"$tmp/nginx.txt"
for round in $(seq "$rounds"); do
  r=$(measure http://127.0.0.1:7777/bench/404)
  n=$(measure http://127.0.0.1:8090/bench/404)
  echo "$r" >>"$tmp/relay.txt"
  echo "$n" >>"$tmp/nginx.txt"
  printf 'round %d  relay %8s req/s p99 %s ms   nginx %8s req/s p99 %s ms\n' "$round" $r $n
done
relay_rps=$(cut -d' ' -f1 "$tmp/relay.txt" | median)
nginx_rps=$(cut -d' ' -f1 "$tmp/nginx.txt" | median)
relay_p99=$(cut -d' ' -f2 "$tmp/relay.txt" | median)
nginx_p99=$(cut -d' ' -f2 "$tmp/nginx.txt" | median)
echo "median  relay $relay_rps req/s p99 $relay_p99 ms   nginx $nginx_rps req/s p99 $nginx_p99 ms"
awk -v r="$relay_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio relay/nginx requests/s: %.2f\n", r / n }'
