#!/bin/bash
# Static GETs with keep-alive on 50 connections (wrk), against the daemon
# and against nginx serving the same bytes on loopback, in one run: requests
# per second, p99 latency, CPU per request and the ratios; then the
# logged-in status page of the daemon beside nginx serving a saved copy of
# it (CPU per page). Both servers run on the same two cores and wrk on two
# others (taskset); the two take turns, ROUNDS rounds, medians reported.
# The 50 connections come from one address: the daemon's limit of
# connections per source (web_source_connections, 16 by default) is raised
# to 64 for the run, or 34 of them would be closed at once and reconnect
# in a loop, and the run would measure that churn.
# Each round also runs the static GETs with IDLE (2,000) idle keep-alive
# connections open beside the load, 16 from each of 127.0.0.2 and up (one
# request each, then silence), against both servers: the daemon's figure
# beside its own without them, its CPU per request beside nginx's with them.
# Usage: bench/web_static.sh <build dir> [seconds]
#   CORES_SERVER=4,5 CORES_LOAD=6,7 ROUNDS=3 to choose
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
rounds=${ROUNDS:-3}
cores_server=${CORES_SERVER:-4,5}
cores_load=${CORES_LOAD:-6,7}
idle=${IDLE:-2000}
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

# The daemon: one thread per connection, no pacing of new connections, and
# room for the 50 connections of one source.
# The idle connections stay open as long as nginx keeps them.
seed_installation "$work/pbx" 1 "" "<http_rate>0</http_rate><http_threads>200</http_threads><log_level>1</log_level>\
<web_source_connections>64</web_source_connections><web_idle_timeout>600000</web_idle_timeout>"
pinned "$cores_server" "$build/tolmund" --no-daemon --dir "$work/pbx" >"$work/pbx.out" 2>&1 &
daemon=$!
pids+=($daemon)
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

# nginx as an ordinary server of the same file: two workers on the daemon's
# cores, keep-alive.
NGINX_WORKERS=2 NGINX_CPUS=$cores_server NGINX_CONNECTIONS=$((idle + 1024)) NGINX_KEEPALIVE=600s \
  start_nginx "$work/nginx"
pids+=("$NGINX_PID")
for _ in $(seq 1 40); do curl -sf -o "$work/fetched" "http://127.0.0.1:$NGINX_PORT/$path" && break; sleep 0.25; done
cmp -s "$work/fetched" "$work/nginx/root/$path" || { echo "nginx does not serve /$path" >&2; exit 1; }

# The administrator logged in; the status page of the registrations as that
# session sees it, saved for nginx.
cookie=$(python3 - "$HTTP_PORT" "$work/pbx" <<'PY'
import http.client, re, sys, urllib.parse
port, pbx = int(sys.argv[1]), sys.argv[2]
password = open(pbx + "/initial_admin_password.txt").read().split("\n")[0]
web = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
def ask(method, path, cookie, body=None):
    head = {"Cookie": "session=" + cookie, "Origin": "http://127.0.0.1:%d" % port, "Host": "127.0.0.1:%d" % port}
    if body is not None:
        head["Content-Type"] = "application/x-www-form-urlencoded"
    web.request(method, path, body, head)
    r = web.getresponse()
    r.read()
    return r
anon = re.search(r'session="?([^";]+)', ask("GET", "/", "").getheader("Set-Cookie")).group(1)
r = ask("POST", "/login.htm", anon, urllib.parse.urlencode(
    {"login_account": "admin", "login_password": password, "login_type": "system", "login": "Login"}))
print(re.search(r'session="?([^";]+)', r.getheader("Set-Cookie")).group(1))
PY
)
status=reg_status.htm
curl -sf -H "Cookie: session=$cookie" "http://127.0.0.1:$HTTP_PORT/$status" -o "$work/nginx/root/status.htm"
grep -qi "logout\|log out" "$work/nginx/root/status.htm" || { echo "the status page was not served to the session" >&2; exit 1; }
chmod a+r "$work/nginx/root/status.htm"
page_size=$(stat -c %s "$work/nginx/root/status.htm")

# CPU time of a process and its children, in clock ticks.
cpu_ticks() {
  for p in "$1" $(pgrep -P "$1"); do
    read -r line < "/proc/$p/stat" 2>/dev/null || continue
    set -- ${line##*) }
    echo $(( ${12} + ${13} ))
  done | awk '{ s += $1 } END { print s + 0 }'
}
hz=$(getconf CLK_TCK)

# The idle keep-alive connections: port, path -> the holder's pid, once all
# are open and answered; they stay until it is killed.
cat >"$work/idle.py" <<'PY'
import os, socket, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = []
for i in range(n):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i // 16), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    held.append(s)
for s in held:
    got = b""
    while b"\r\n\r\n" not in got:
        b = s.recv(65536)
        if not b:
            sys.exit("an idle connection was closed before its answer")
        got += b
    head, _, body = got.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += s.recv(65536)
print("ready", flush=True)
sys.stdin.read()
PY
ulimit -n "$(ulimit -Hn)"
idle_pid=
idle_open() { # port
  coproc IDLE { exec python3 "$work/idle.py" "$1" "$path" "$idle"; }
  idle_pid=$IDLE_PID
  pids+=("$idle_pid")
  local line
  read -r -t 120 line <&"${IDLE[0]}" && [ "$line" = ready ] || { echo "the idle connections did not open" >&2; exit 1; }
}
idle_close() {
  kill "$idle_pid" 2>/dev/null || true
  wait "$idle_pid" 2>/dev/null || true
}

run() { # server-pid url [header] -> "rps p99_ms cpu_us_per_request errors"
  local out c0 c1
  c0=$(cpu_ticks "$1")
  out=$(on_cores "$cores_load" wrk -t2 -c50 -d"${seconds}s" --latency ${3:+-H "$3"} "$2")
  c1=$(cpu_ticks "$1")
  local rps p99 total errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) sub(/ms$/, "", v); else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {n++} END {print n + 0}' <<<"$out")
  [ "$errors" = 0 ] || awk '/Non-2xx|Socket errors/' <<<"$out" >&2
  awk -v r="$rps" -v p="$p99" -v n="$total" -v c0="$c0" -v c1="$c1" -v hz="$hz" -v e="$errors" \
    'BEGIN { printf "%.0f %.3f %.1f %d\n", r, p, n ? (c1 - c0) * 1e6 / hz / n : 0, e }'
}

echo "GET /$path ($size bytes) and the logged-in /$status ($page_size bytes; nginx: a saved copy), keep-alive," \
  "50 connections from 127.0.0.1 (the daemon's web_source_connections set to 64 for the run), ${seconds} s each," \
  "$rounds rounds in alternated turns; servers on cores $cores_server (nginx: 2 workers), wrk -t2 on cores $cores_load;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
: >"$work/rounds.txt"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    read -r t_rps t_p99 t_cpu t_err < <(run "$daemon" "http://127.0.0.1:$HTTP_PORT/$path")
    read -r n_rps n_p99 n_cpu n_err < <(run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/$path")
  else
    read -r n_rps n_p99 n_cpu n_err < <(run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/$path")
    read -r t_rps t_p99 t_cpu t_err < <(run "$daemon" "http://127.0.0.1:$HTTP_PORT/$path")
  fi
  # With the idle connections, in the same alternated order.
  for server in $( [ $((round % 2)) = 1 ] && echo "tolmund nginx" || echo "nginx tolmund"); do
    if [ "$server" = tolmund ]; then
      idle_open "$HTTP_PORT"
      read -r i_rps i_p99 i_cpu i_err < <(run "$daemon" "http://127.0.0.1:$HTTP_PORT/$path")
    else
      idle_open "$NGINX_PORT"
      read -r j_rps j_p99 j_cpu j_err < <(run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/$path")
    fi
    idle_close
  done
  read -r s_rps s_p99 s_cpu s_err < <(run "$daemon" "http://127.0.0.1:$HTTP_PORT/$status" "Cookie: session=$cookie")
  read -r c_rps c_p99 c_cpu c_err < <(run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/status.htm")
  echo "round $round: static tolmund $t_rps/s p99 $t_p99 ms $t_cpu us CPU, nginx $n_rps/s p99 $n_p99 ms $n_cpu us CPU;" \
    "status page tolmund $s_rps/s $s_cpu us CPU, nginx's copy $c_rps/s $c_cpu us CPU;" \
    "with $idle idle: tolmund $i_rps/s p99 $i_p99 ms $i_cpu us CPU, nginx $j_rps/s p99 $j_p99 ms $j_cpu us CPU" >&2
  echo "$t_rps $n_rps $t_p99 $n_p99 $t_cpu $n_cpu $s_rps $c_rps $s_cpu $c_cpu" \
    "$((t_err + n_err + s_err + c_err + i_err + j_err)) $i_rps $j_rps $i_p99 $j_p99 $i_cpu $j_cpu" >>"$work/rounds.txt"
done
median() { awk -v c="$1" '{ print $c }' "$work/rounds.txt" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
line() { # label tolmund-column nginx-column goal
  awk -v l="$1" -v t="$(median "$2")" -v n="$(median "$3")" -v g="$4" \
    'BEGIN { printf "%-36s %10.1f %10.1f %6.2fx  %s\n", l, t, n, n ? t / n : 0, g }'
}
printf "%-36s %10s %10s %7s  %s\n" "median of $rounds rounds" tolmund nginx ratio goal
line "static GET req/s" 1 2 ">= 0.8"
line "static GET p99 ms" 3 4 ""
line "static GET CPU us/request" 5 6 ""
line "status page req/s (nginx: saved copy)" 7 8 ""
line "status page CPU us/page" 9 10 "<= 1/3 of 245 us (82 us)"
line "static GET req/s, $idle idle beside" 12 13 ""
line "static GET p99 ms, $idle idle beside" 14 15 ""
line "static GET CPU us/request, $idle idle" 16 17 "<= 1.5"
awk -v i="$(median 12)" -v t="$(median 1)" \
  'BEGIN { printf "%-36s %10.1f %10.1f %6.2fx  %s\n", "tolmund req/s: idle beside / none", i, t, t ? i / t : 0, ">= 0.9" }'
errors=$(awk '{ s += $11 } END { print s + 0 }' "$work/rounds.txt")
echo "runs with socket errors or non-2xx answers: $errors"
