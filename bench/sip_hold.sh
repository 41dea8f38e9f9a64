#!/bin/bash
# Calls that last: SIPp calls an extension (a SIPp server registered at the
# server) at RATES calls a second for SECONDS each, every call held HOLD_MS
# after its ACK (3 s), through the exchange and through Kamailio as a
# stateful proxy, both pinned to CORES_SERVER and SIPp to CORES_LOAD; the
# two take turns, the one that starts changing every round (ROUNDS rounds).
# Per rate and server, the medians of the rounds: calls answered, refused
# 503 with Retry-After before ringing, other failures, answered calls cut by
# a BYE the caller did not send, and callers without any final answer. The
# run fails when the exchange cut an answered call or left a caller without
# an answer.
#
#   bench/sip_hold.sh [build dir]   (make bench-sip-hold)
#   RATES="50 100" SECONDS_PER_RATE=10 ROUNDS=3 HOLD_MS=3000 to choose
set -euo pipefail

BUILD=${1:-build}
RATES=${RATES:-50 100 200 400}
SECONDS_PER_RATE=${SECONDS_PER_RATE:-10}
ROUNDS=${ROUNDS:-3}
HOLD_MS=${HOLD_MS:-3000}
CORES_SERVER=${CORES_SERVER:-4,5}
CORES_LOAD=${CORES_LOAD:-6,7}
ACCOUNTS=${ACCOUNTS:-10}
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$BUILD" && pwd)/tolmund

. "$HERE/installation.sh"
. "$HERE/kamailio.sh"
kamailio_and_sipp_present

WORK=$(mktemp -d /tmp/tolmund-bench-hold.XXXXXX)
DAEMON="" KAM="" UAS=""
# What the run started, ended; the work folder removed unless kept.
cleanup() {
  local p
  for p in "$UAS" "$DAEMON"; do [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [ -z "$KAM" ] || kill -- -"$KAM" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# port, dir, callee, first caller, rate: the callee's SIPp server registers
# at the server on the port and answers; the caller calls it rate x SECONDS
# times; prints the outcomes (bench/sip_call_outcomes.py).
calls() {
  local port=$1 dir=$2 callee=$3 first=$4 rate=$5 uas_port
  uas_port=$(free_port)
  printf 'SEQUENTIAL\n%d;\n' "$callee" > "$dir/callee.csv"
  on_cores "$CORES_LOAD" sipp -sf "$HERE/sipp/register_noauth.xml" -inf "$dir/callee.csv" -i 127.0.0.1 -p "$uas_port" \
    -m 1 -timeout 10s -timeout_error -nostdin 127.0.0.1:"$port" >/dev/null 2>"$dir/register.err" ||
    fail "the callee did not register at 127.0.0.1:$port" "$dir/register.err"
  pinned "$CORES_LOAD" sipp -sf "$HERE/sipp/call_uas.xml" -i 127.0.0.1 -p "$uas_port" -mi 127.0.0.1 -mp "$(free_port)" \
    -nostdin >/dev/null 2>&1 &
  UAS=$!
  awk -v first="$first" -v callee="$callee" 'BEGIN { print "SEQUENTIAL"; for (i = 0; i < 9; i++) printf "%d;%d\n", first + i, callee }' \
    > "$dir/callers.csv"
  on_cores "$CORES_LOAD" sipp -sf "$HERE/sipp/call_uac_refusable.xml" -inf "$dir/callers.csv" -i 127.0.0.1 \
    -p "$(free_port)" -mi 127.0.0.1 -mp "$(free_port)" -m "$((rate * SECONDS_PER_RATE))" -r "$rate" -l 100000 \
    -d "$HOLD_MS" -recv_timeout 10000 -timeout "$((SECONDS_PER_RATE + HOLD_MS / 1000 + 40))s" -nostdin \
    -trace_msg -message_file "$dir/messages.txt" 127.0.0.1:"$port" >/dev/null 2>"$dir/caller.err" || true
  kill "$UAS" 2>/dev/null; wait "$UAS" 2>/dev/null || true; UAS=""
  python3 "$HERE/sip_call_outcomes.py" "$dir/messages.txt"
}

run_tolmund() {
  local rate=$1 round=$2 dir="$WORK/tolmund-$rate-$round"
  # Ten extensions, 1000 .. 1008 call 1009; no authentication, and no
  # limit of new INVITEs per second from the one SIPp address.
  seed_installation "$dir" 10 "" "<allow_empty_passwords>true</allow_empty_passwords><max_udp_invite>0</max_udp_invite>"
  DAEMON_CPUS=$CORES_SERVER start_daemon "$dir" "tolmund at $rate/s"
  calls "$SIP_PORT" "$dir" 1009 1000 "$rate" >> "$WORK/tolmund-$rate.txt"
  kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true; DAEMON=""
  rm -f "$dir/messages.txt"
}

run_kamailio() {
  local rate=$1 round=$2 dir="$WORK/kamailio-$rate-$round" port
  port=$(free_port)
  start_kamailio "$dir" "$port"
  calls "$port" "$dir" 20000 20100 "$rate" >> "$WORK/kamailio-$rate.txt"
  stop_kamailio
  rm -f "$dir/messages.txt"
}

echo "calls held ${HOLD_MS} ms, ${SECONDS_PER_RATE} s at each rate; servers on cores $CORES_SERVER, SIPp on" \
  "$CORES_LOAD; $ROUNDS rounds, turns alternated; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for rate in $RATES; do
  : > "$WORK/tolmund-$rate.txt"
  : > "$WORK/kamailio-$rate.txt"
  for round in $(seq 1 "$ROUNDS"); do
    if [ $((round % 2)) = 1 ]; then
      run_tolmund "$rate" "$round"; run_kamailio "$rate" "$round"
    else
      run_kamailio "$rate" "$round"; run_tolmund "$rate" "$round"
    fi
  done
done
echo "load average after the runs $(cut -d' ' -f1-3 /proc/loadavg)"

# The median of column c of a file of rounds.
median() { awk -v c="$2" '{ print $c }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "%-9s %5s %-9s %9s %9s %9s %9s %11s\n" "median" rate server answered "503 early" other cut unanswered
bad=0
for rate in $RATES; do
  for server in tolmund kamailio; do
    f="$WORK/$server-$rate.txt"
    printf "%-9s %5d %-9s %9s %9s %9s %9s %11s\n" "" "$rate" "$server" "$(median "$f" 1)" "$(median "$f" 2)" \
      "$(median "$f" 3)" "$(median "$f" 4)" "$(median "$f" 5)"
  done
  # Every round counts here, not only the median.
  bad=$((bad + $(awk '{ s += $3 + $4 + $5 } END { print s + 0 }' "$WORK/tolmund-$rate.txt")))
done
[ "$bad" = 0 ] || fail "the exchange failed, cut or left unanswered $bad calls in all rounds"
