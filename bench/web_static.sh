#!/bin/bash
# Static GETs with keep-alive on 50 connections (wrk), against the daemon
# and against nginx serving the same bytes on loopback, in one run: requests
# per second, p99 latency and the ratio of the two.
# Usage: bench/web_static.sh <build dir> [seconds]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installation.sh"

work=$(mktemp -d)
# nginx workers run as an unprivileged user: they must reach their root.
chmod 0711 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon: one thread per connection, no pacing of new connections.
seed_installation "$work/pbx" 1 "" "<http_rate>0</http_rate><http_threads>200</http_threads><log_level>1</log_level>"
"$build/tolmund" --no-daemon --dir "$work/pbx" >"$work/pbx.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 120); do grep -q Serving "$work/pbx.out" && break; sleep 0.5; done
grep -q Serving "$work/pbx.out" || { cat "$work/pbx.out"; exit 1; }

# An image of the web root (a disk file, as an installation adds its own):
# the daemon's answer with its time stamp, served whole from memory.
path=img/bench.gif
mkdir -p "$work/pbx/html/img" "$work/nginx/root/img" "$work/nginx/tmp"
head -c ${BENCH_WEB_BYTES:-2048} /dev/urandom >"$work/pbx/html/$path"
cp "$work/pbx/html/$path" "$work/nginx/root/$path"
curl -sf "http://127.0.0.1:$HTTP_PORT/$path" -o "$work/fetched"
cmp -s "$work/fetched" "$work/nginx/root/$path" || { echo "the daemon does not serve /$path" >&2; exit 1; }
size=$(stat -c %s "$work/nginx/root/$path")

# nginx as an ordinary server of the same file: its own workers, keep-alive.
start_nginx "$work/nginx"
pids+=("$NGINX_PID")
for _ in $(seq 1 40); do curl -sf -o "$work/fetched" "http://127.0.0.1:$NGINX_PORT/$path" && break; sleep 0.25; done
cmp -s "$work/fetched" "$work/nginx/root/$path" || { echo "nginx does not serve /$path" >&2; exit 1; }

run() { # name url -> "rps p99_ms"
  local out
  out=$(wrk -t4 -c50 -d"${seconds}s" --latency "$2")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) sub(/ms$/, "", v); else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  printf '%-8s %12.0f req/s   p99 %8.3f ms %s\n' "$1" "$rps" "$p99" "$errors" >&2
  echo "$rps $p99"
}

echo "GET /$path ($size bytes), keep-alive, 50 connections, ${seconds} s each, $(nproc) cores" >&2
read -r t_rps t_p99 < <(run tolmund "http://127.0.0.1:$HTTP_PORT/$path")
read -r n_rps n_p99 < <(run nginx "http://127.0.0.1:$NGINX_PORT/$path")
awk -v a="$t_rps" -v b="$n_rps" -v c="$t_p99" -v d="$n_p99" \
  'BEGIN { printf "ratio tolmund/nginx: throughput %.2f, p99 latency %.2f\n", a / b, c / d }'
