#!/bin/bash
# The registrar under a long Digest REGISTER load, measured with SIPp on
# loopback against the real daemon: ACCOUNTS accounts registered again and
# again (a new Call-ID each time, as a phone does after a restart) until
# REGISTERS requests have been sent (two per registration: the challenged
# one and the one with credentials). Prints the rate of the first pass (the
# first binding of every account) and of the passes after it (the same
# contacts bound again), the requests SIPp had to repeat, and the daemon's
# resident memory: at the start, every 10 s during the load, at its end, and
# once idle. Memory must follow the bindings (ACCOUNTS of them), not the
# requests.
#
#   bench/sip_register_load.sh [build dir]   (make bench-sip-load)
set -euo pipefail

BUILD=${1:-build}
ACCOUNTS=${ACCOUNTS:-10000}
REGISTERS=${REGISTERS:-600000}
LIMIT=${LIMIT:-400}             # registrations open at once
RATE=${RATE:-40000}             # registrations started per second at most
IDLE_WAIT=${IDLE_WAIT:-30}      # seconds idle before the last figure
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$BUILD" && pwd)/tolmund
command -v sipp >/dev/null || { echo "sipp is missing (Debian sip-tester; make deps installs it)"; exit 1; }

WORK=$(mktemp -d /tmp/tolmund-bench-load.XXXXXX)
DAEMON=""
SAMPLER=""
cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null || true
  [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

. "$HERE/installation.sh"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# The daemon's CPU time so far (user and system), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))

dir="$WORK/load"
seed_installation "$dir" "$ACCOUNTS" "pw" "<max_regs>5</max_regs>"
start_daemon "$dir" load
users_csv "$ACCOUNTS" pw > "$dir/users.csv"

start_rss=$(rss_kb "$DAEMON")
( while kill -0 "$DAEMON" 2>/dev/null; do echo "$(date +%s) $(rss_kb "$DAEMON")"; sleep 10; done ) > "$dir/rss.txt" &
SAMPLER=$!

# calls, label: one SIPp run; prints "seconds succeeded failed repeated"
sipp_run() {
  local calls=$1 label=$2 start end ok failed retrans
  start=$(date +%s.%N)
  sipp -sf "$HERE/sipp/register_digest.xml" -inf "$dir/users.csv" -i 127.0.0.1 -p "$(free_port)" -m "$calls" \
    -auth_uri localhost -r "$RATE" -l "$LIMIT" -timeout 1200s -timeout_error -nostdin -trace_screen \
    -trace_err -error_file "$dir/errors-$label.txt" \
    -screen_file "$dir/screen-$label.txt" 127.0.0.1:"$SIP_PORT" >/dev/null 2>"$dir/sipp-$label.err" || true
  end=$(date +%s.%N)
  ok=$(awk '/Successful call/ { print $(NF) }' "$dir/screen-$label.txt" | tail -1)
  failed=$(awk '/Failed call/ { print $(NF) }' "$dir/screen-$label.txt" | tail -1)
  retrans=$(awk '/Messages  Retrans/ { table = 1; sum = 0; next }
    table && /---------->/ { sum += $4 } table && !/<----------|---------->/ { table = 0 }
    END { print sum + 0 }' "$dir/screen-$label.txt")
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }') ${ok:-0} ${failed:-0} $retrans"
}

calls=$((REGISTERS / 2))
# The first pass is short, so SIPp's own start weighs on its rate: the
# daemon's CPU per registration compares the passes, and a pass of the same
# length right after the first compares their rates on equal terms.
c0=$(cpu_ticks "$DAEMON")
read -r t1 ok1 failed1 re1 < <(sipp_run "$ACCOUNTS" first)
c1=$(cpu_ticks "$DAEMON")
first_rss=$(rss_kb "$DAEMON")
read -r t3 ok3 failed3 re3 < <(sipp_run "$ACCOUNTS" second)
c3=$(cpu_ticks "$DAEMON")
read -r t2 ok2 failed2 re2 < <(sipp_run $((calls - 2 * ACCOUNTS)) again)
c2=$(cpu_ticks "$DAEMON")
end_rss=$(rss_kb "$DAEMON")
sleep "$IDLE_WAIT"
idle_rss=$(rss_kb "$DAEMON")
kill "$SAMPLER" 2>/dev/null || true; SAMPLER=""

per_reg() { echo "$(( ($2 - $1) * TICK_US )) / ${3:-1}" | bc -l; }
printf "first bindings: %d registrations in %.1f s, %.0f/s, %d failed, %d repeated, %.1f us daemon CPU each\n" \
  "$ok1" "$t1" "$(echo "$ok1 / $t1" | bc -l)" "$failed1" "$re1" "$(per_reg "$c0" "$c1" "$ok1")"
printf "bound again:    %d registrations in %.1f s, %.0f/s, %d failed, %d repeated, %.1f us daemon CPU each (the same length as the first)\n" \
  "$ok3" "$t3" "$(echo "$ok3 / $t3" | bc -l)" "$failed3" "$re3" "$(per_reg "$c1" "$c3" "$ok3")"
printf "bound again:    %d registrations in %.1f s, %.0f/s, %d failed, %d repeated, %.1f us daemon CPU each\n" \
  "$ok2" "$t2" "$(echo "$ok2 / $t2" | bc -l)" "$failed2" "$re2" "$(per_reg "$c3" "$c2" "$ok2")"
printf "RSS: %d MB at the start, %d MB after the first bindings, %d MB after %d REGISTERs (%.2fx), %d MB %d s idle later\n" \
  $((start_rss / 1024)) $((first_rss / 1024)) $((end_rss / 1024)) "$REGISTERS" "$(echo "$end_rss / $first_rss" | bc -l)" \
  $((idle_rss / 1024)) "$IDLE_WAIT"
echo "RSS every 10 s (MB):" $(awk '{ printf "%d ", $2 / 1024 }' "$dir/rss.txt")
kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true; DAEMON=""
if [ "$failed1" != 0 ] || [ "$failed2" != 0 ] || [ "$failed3" != 0 ] || [ "$ok1" = 0 ]; then
  fail "registrations failed: $failed1 first, $failed3 + $failed2 again" "$dir/errors-first.txt" "$dir/errors-second.txt" \
    "$dir/errors-again.txt" "$dir/err.log"
fi
