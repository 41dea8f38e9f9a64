#!/bin/bash
# The registrar and call set-up beside a reference: Kamailio from Debian in
# its lean configuration (TLSF shared memory, `-x tlsf`; Digest passwords in
# htable, usrloc in memory, 8 workers) under the same SIPp scenarios in the
# same run. Both servers run pinned to the same two cores and SIPp to two
# others (taskset), so that neither side gets more of the machine; the two
# take turns, the one that starts changing every round (ROUNDS rounds), and
# the medians of the rounds are reported. Each round measures, on each side:
# the time from the server's start to its first SIP answer with ACCOUNTS
# accounts; a Digest REGISTER of every account (first bindings: rate, CPU
# and PSS per binding); the same again under new Call-IDs (a phone that
# restarts: rate and CPU); call set-ups. Prints every figure beside its peer
# with the ratio and the goal.
#
#   bench/sip_compare.sh [build dir]   (part of make bench-sip)
#   CORES_SERVER=4,5 CORES_LOAD=6,7 ROUNDS=3 to choose
set -euo pipefail

BUILD=${1:-build}
ACCOUNTS=${ACCOUNTS:-10000}
ROUNDS=${ROUNDS:-3}
CORES_SERVER=${CORES_SERVER:-4,5}  # both servers (and their helpers)
CORES_LOAD=${CORES_LOAD:-6,7}      # SIPp and the probes
RATE=${RATE:-40000}
LIMIT=${LIMIT:-200}
CALLS=${CALLS:-3000}
CALL_RATE=${CALL_RATE:-100}
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "$BUILD" && pwd)
BIN=$BUILD_DIR/tolmund
KAMAILIO=/usr/sbin/kamailio
command -v sipp >/dev/null || { echo "sipp is missing (Debian sip-tester; make deps installs it)"; exit 1; }
[ -x "$KAMAILIO" ] || { echo "kamailio is missing (Debian kamailio; make deps installs it)"; exit 1; }

WORK=$(mktemp -d /tmp/tolmund-bench-compare.XXXXXX)
DAEMON=""
KAM=""
UAS=""
PROBE=""
cleanup() {
  [ -n "$PROBE" ] && kill "$PROBE" 2>/dev/null || true
  [ -n "$UAS" ] && kill "$UAS" 2>/dev/null && wait "$UAS" 2>/dev/null || true
  [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null || true
  [ -n "$KAM" ] && kill -- -"$KAM" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

. "$HERE/installation.sh"
. "$HERE/kamailio.sh"

# The processes of a server: the daemon alone, or Kamailio's main process
# and its children.
pids_of() { echo "$1"; pgrep -P "$1" || true; }
# Proportional set size of the processes in kB (shared memory counted once).
pss_kb() { for p in $(pids_of "$1"); do awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null; done | awk '{ s += $1 } END { print s + 0 }'; }
# CPU time of the processes in clock ticks.
cpu_ticks() {
  for p in $(pids_of "$1"); do
    read -r line < "/proc/$p/stat" 2>/dev/null || continue
    set -- ${line##*) }
    echo $(( ${12} + ${13} ))
  done | awk '{ s += $1 } END { print s + 0 }'
}


# server pid, port, dir, label: one Digest REGISTER run of every account,
# under new Call-IDs each time; prints "registrations/s cpu-us/registration
# PSS-bytes/binding failed" (the PSS growth over the run per account).
register_run() {
  local pid=$1 port=$2 dir=$3 label=$4 start end c0 c1 m0 m1 ok failed
  users_csv "$ACCOUNTS" pw > "$dir/users.csv"
  m0=$(pss_kb "$pid"); c0=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  on_cores "$CORES_LOAD" sipp -sf "$HERE/sipp/register_digest.xml" -inf "$dir/users.csv" -i 127.0.0.1 -p "$(free_port)" \
    -m "$ACCOUNTS" -auth_uri localhost -r "$RATE" -l "$LIMIT" -timeout 120s -timeout_error -nostdin -trace_screen \
    -screen_file "$dir/screen-$label.txt" -trace_err -error_file "$dir/errors-$label.txt" 127.0.0.1:"$port" \
    >/dev/null 2>"$dir/sipp-$label.err" || true
  end=$(date +%s.%N)
  c1=$(cpu_ticks "$pid"); m1=$(pss_kb "$pid")
  ok=$(awk '/Successful call/ { print $(NF) }' "$dir/screen-$label.txt" | tail -1)
  failed=$(awk '/Failed call/ { print $(NF) }' "$dir/screen-$label.txt" | tail -1)
  awk -v n="${ok:-0}" -v f="${failed:-0}" -v s="$start" -v e="$end" -v c0="$c0" -v c1="$c1" -v m0="$m0" -v m1="$m1" \
    -v hz="$(getconf CLK_TCK)" -v a="$ACCOUNTS" 'BEGIN {
      printf "%.0f %.0f %.0f %d\n", n / (e - s), n ? (c1 - c0) * 1e6 / hz / n : 0, (m1 - m0) * 1024 / a, f }'
}

# port, then the command that starts the server (in the background, setting
# the pid variable it names): milliseconds from the start to the first
# answer to an OPTIONS, which a probe sends every 2 ms from before the start.
probe_start() {
  local port=$1 out=$2
  on_cores "$CORES_LOAD" python3 "$HERE/sip_first_answer.py" "$port" 120 > "$out" &
  PROBE=$!
  # The probe sends before the clock starts.
  sleep 0.2
}
probe_ms() { # start time, probe output -> START_MS
  wait "$PROBE" 2>/dev/null || true
  PROBE=""
  START_MS=$(awk -v s="$1" '{ printf "%.0f\n", ($1 - s) * 1000 }' "$2")
}

# port, dir, label: SIPp's answering extension 20000 registers (no password)
# and the caller calls it CALLS times; prints "call set-ups/s failed"
call_run() {
  local port=$1 dir=$2 label=$3 uas_port start end ok failed
  uas_port=$(free_port)
  printf 'SEQUENTIAL\n20000;\n' > "$dir/callee.csv"
  on_cores "$CORES_LOAD" sipp -sf "$HERE/sipp/register_noauth.xml" -inf "$dir/callee.csv" -i 127.0.0.1 -p "$uas_port" -m 1 \
    -timeout 10s -timeout_error -nostdin 127.0.0.1:"$port" >/dev/null 2>"$dir/register-$label.err" ||
    fail "$label: the callee did not register" "$dir/register-$label.err"
  pinned "$CORES_LOAD" sipp -sf "$HERE/sipp/call_uas.xml" -i 127.0.0.1 -p "$uas_port" -mi 127.0.0.1 -mp "$(free_port)" \
    -nostdin >/dev/null 2>&1 &
  UAS=$!
  awk 'BEGIN { print "SEQUENTIAL"; for (i = 0; i < 100; i++) printf "%d;20000\n", 20100 + i }' > "$dir/callers.csv"
  start=$(date +%s.%N)
  on_cores "$CORES_LOAD" sipp -sf "$HERE/sipp/call_uac.xml" -inf "$dir/callers.csv" -i 127.0.0.1 -p "$(free_port)" \
    -mi 127.0.0.1 -mp "$(free_port)" -m "$CALLS" -r "$CALL_RATE" -l 1000 -timeout 60s -timeout_error -recv_timeout 5000 \
    -nostdin -trace_screen -screen_file "$dir/calls-$label.txt" 127.0.0.1:"$port" >/dev/null 2>"$dir/calls-$label.err" || true
  end=$(date +%s.%N)
  kill "$UAS" 2>/dev/null; wait "$UAS" 2>/dev/null || true; UAS=""
  ok=$(awk '/Successful call/ { print $(NF) }' "$dir/calls-$label.txt" | tail -1)
  failed=$(awk '/Failed call/ { print $(NF) }' "$dir/calls-$label.txt" | tail -1)
  awk -v n="${ok:-0}" -v f="${failed:-0}" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f %d\n", n / (e - s), f }'
}

bench_calls() { DAEMON_CPUS=$CORES_SERVER LOAD_CPUS=$CORES_LOAD "$HERE/sip_call.sh" "$BUILD_DIR"; }

# One line per round and side: start-ms rate cpu pss again-rate again-cpu
# calls/s failed.
: > "$WORK/tolmund.txt"
: > "$WORK/kamailio.txt"

round_tolmund() {
  local round=$1 dir="$WORK/tolmund-$round" t0 start_ms rate cpu mem failed rate2 cpu2 mem2 failed2 cps cfailed
  # The exchange: accounts 1000 .. 999+ACCOUNTS with Digest.
  seed_installation "$dir" "$ACCOUNTS" "pw" "<max_regs>5</max_regs>"
  # Its first start makes the installation's key and certificate, which an
  # installation does once: started and stopped once before it is timed.
  DAEMON_CPUS=$CORES_SERVER start_daemon "$dir" "tolmund round $round, first start"
  kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true; DAEMON=""
  probe_start "$SIP_PORT" "$dir/probe.txt"
  t0=$(date +%s.%N)
  DAEMON_CPUS=$CORES_SERVER start_daemon "$dir" "tolmund round $round"
  probe_ms "$t0" "$dir/probe.txt"
  start_ms=$START_MS
  read -r rate cpu mem failed < <(register_run "$DAEMON" "$SIP_PORT" "$dir" first)
  read -r rate2 cpu2 mem2 failed2 < <(register_run "$DAEMON" "$SIP_PORT" "$dir" again)
  kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true; DAEMON=""
  # Calls through the exchange as bench/sip_call.sh makes them, on an
  # installation of its own.
  CALLS=$CALLS RATE=$CALL_RATE bench_calls > "$WORK/calls-$round.txt" 2>&1 || true
  read -r cps cfailed < <(awk '/call set-ups\/s/ { print $(NF - 2), $4 }' "$WORK/calls-$round.txt")
  echo "round $round tolmund:  first answer after ${start_ms:-0} ms; $rate registrations/s, $cpu us CPU each," \
    "$mem bytes per binding, $failed failed; under new Call-IDs $rate2/s, $cpu2 us CPU each, $failed2 failed;" \
    "${cps:-0} calls/s, ${cfailed:-?} failed"
  echo "${start_ms:-0} $rate $cpu $mem $rate2 $cpu2 ${cps:-0} $((failed + failed2 + ${cfailed:-1}))" >> "$WORK/tolmund.txt"
}

round_kamailio() {
  local round=$1 dir="$WORK/kamailio-$round" port t0 start_ms rate cpu mem failed rate2 cpu2 mem2 failed2 cps cfailed
  port=$(free_port)
  mkdir -p "$dir"
  probe_start "$port" "$dir/probe.txt"
  t0=$(date +%s.%N)
  start_kamailio "$dir" "$port"
  probe_ms "$t0" "$dir/probe.txt"
  start_ms=$START_MS
  read -r rate cpu mem failed < <(register_run "$KAM" "$port" "$dir" first)
  read -r rate2 cpu2 mem2 failed2 < <(register_run "$KAM" "$port" "$dir" again)
  read -r cps cfailed < <(call_run "$port" "$dir" calls)
  echo "round $round kamailio: first answer after ${start_ms:-0} ms; $rate registrations/s, $cpu us CPU each," \
    "$mem bytes per binding, $failed failed; under new Call-IDs $rate2/s, $cpu2 us CPU each, $failed2 failed;" \
    "$cps calls/s, $cfailed failed"
  echo "${start_ms:-0} $rate $cpu $mem $rate2 $cpu2 $cps $((failed + failed2 + cfailed))" >> "$WORK/kamailio.txt"
  stop_kamailio
}

echo "servers on cores $CORES_SERVER, SIPp and probes on cores $CORES_LOAD; $ROUNDS rounds, turns alternated;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then
    round_tolmund "$round"; round_kamailio "$round"
  else
    round_kamailio "$round"; round_tolmund "$round"
  fi
done

# The median of column c of a file of rounds.
median() { awk -v c="$2" '{ print $c }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
failed_t=$(awk '{ s += $8 } END { print s + 0 }' "$WORK/tolmund.txt")
failed_k=$(awk '{ s += $8 } END { print s + 0 }' "$WORK/kamailio.txt")
{
  printf "%-44s %10s %10s %7s  %s\n" "median of $ROUNDS rounds" tolmund kamailio ratio goal
  line() { # label column goal
    awk -v l="$1" -v t="$(median "$WORK/tolmund.txt" "$2")" -v k="$(median "$WORK/kamailio.txt" "$2")" -v g="$3" \
      'BEGIN { printf "%-44s %10.0f %10.0f %6.2fx  %s\n", l, t, k, k ? t / k : 0, g }'
  }
  line "REGISTER/s, Digest, first bindings" 2 ">= 1.2"
  line "CPU us per registration, first bindings" 3 ""
  line "REGISTER/s under new Call-IDs (restarted phones)" 5 ">= 1.0"
  line "CPU us per registration under new Call-IDs" 6 "<= 1.3"
  line "PSS bytes per binding" 4 "<= 2"
  line "ms from start to first SIP answer, $ACCOUNTS accounts" 1 "<= 1.5"
  line "call set-ups/s" 7 ""
  printf "%-44s %10d %10d\n" "failed registrations and calls" "$failed_t" "$failed_k"
}
if [ "$failed_t" != 0 ]; then fail "the exchange failed $failed_t registrations or calls"; fi
