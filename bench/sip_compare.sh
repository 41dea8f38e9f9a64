#!/bin/bash
# The registrar and call set-up beside a reference: Kamailio from Debian
# (Digest passwords in htable, usrloc in memory, 8 workers) under the same
# SIPp scenarios in the same run, the two taking turns (ROUNDS times each,
# the best figure of each kept). Prints the exchange's registrations per
# second, CPU per registration, memory per binding and call set-ups per
# second, Kamailio's, and the exchange's as ratios to Kamailio's.
#
#   bench/sip_compare.sh [build dir]   (part of make bench-sip)
set -euo pipefail

BUILD=${1:-build}
ACCOUNTS=${ACCOUNTS:-10000}
ROUNDS=${ROUNDS:-2}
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
cleanup() {
  [ -n "$UAS" ] && kill "$UAS" 2>/dev/null && wait "$UAS" 2>/dev/null || true
  [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null || true
  [ -n "$KAM" ] && kill -- -"$KAM" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

. "$HERE/installation.sh"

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

start_kamailio() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  cat > "$dir/kamailio.cfg" <<EOF
#!KAMAILIO
debug=0
log_stderror=yes
children=8
max_while_loops=1000000
disable_tcp=yes
auto_aliases=no
listen=udp:127.0.0.1:$port
alias=localhost
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
loadmodule "htable.so"
modparam("usrloc", "db_mode", 0)
modparam("htable", "htable", "pw=>size=14;")
event_route[htable:mod-init] {
  \$var(i) = 1000;
  while (\$var(i) < $((1000 + ACCOUNTS))) {
    \$sht(pw=>\$var(i)) = "pw" + \$var(i);
    \$var(i) = \$var(i) + 1;
  }
}
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (is_method("REGISTER")) {
    if (\$sht(pw=>\$tU) != \$null) {
      if (!pv_www_authenticate("\$td", "\$sht(pw=>\$tU)", "0")) {
        www_challenge("\$td", "0");
        exit;
      }
      consume_credentials();
    }
    if (!save("location")) sl_reply_error();
    exit;
  }
  if (has_totag()) {
    if (loose_route()) { t_relay(); exit; }
    if (is_method("ACK")) { if (t_check_trans()) t_relay(); exit; }
    sl_send_reply("404", "Not here");
    exit;
  }
  if (is_method("CANCEL")) { if (t_check_trans()) t_relay(); exit; }
  if (is_method("INVITE")) record_route();
  if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
  t_relay();
}
EOF
  setsid "$KAMAILIO" -f "$dir/kamailio.cfg" -DD -E -m 512 -M 8 -Y "$dir" >"$dir/out.log" 2>"$dir/err.log" &
  KAM=$!
  for _ in $(seq 1 100); do
    [ "$(pgrep -P "$KAM" | wc -l)" -ge 8 ] && break
    sleep 0.1
  done
  [ "$(pgrep -P "$KAM" | wc -l)" -ge 8 ] || fail "Kamailio did not start" "$dir/err.log"
  sleep 1
}

stop_kamailio() { kill -- -"$KAM" 2>/dev/null || true; wait "$KAM" 2>/dev/null || true; KAM=""; }

# server pid, port, dir, label: one Digest REGISTER run of every account;
# prints "registrations/s cpu-us/registration bytes/binding failed"
register_run() {
  local pid=$1 port=$2 dir=$3 label=$4 start end c0 c1 m0 m1 ok failed
  users_csv "$ACCOUNTS" pw > "$dir/users.csv"
  m0=$(pss_kb "$pid"); c0=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  sipp -sf "$HERE/sipp/register_digest.xml" -inf "$dir/users.csv" -i 127.0.0.1 -p "$(free_port)" -m "$ACCOUNTS" \
    -auth_uri localhost -r "$RATE" -l "$LIMIT" -timeout 120s -timeout_error -nostdin -trace_screen \
    -screen_file "$dir/screen-$label.txt" 127.0.0.1:"$port" >/dev/null 2>"$dir/sipp-$label.err" || true
  end=$(date +%s.%N)
  c1=$(cpu_ticks "$pid"); m1=$(pss_kb "$pid")
  ok=$(awk '/Successful call/ { print $(NF) }' "$dir/screen-$label.txt" | tail -1)
  failed=$(awk '/Failed call/ { print $(NF) }' "$dir/screen-$label.txt" | tail -1)
  awk -v n="${ok:-0}" -v f="${failed:-0}" -v s="$start" -v e="$end" -v c0="$c0" -v c1="$c1" -v m0="$m0" -v m1="$m1" \
    -v hz="$(getconf CLK_TCK)" -v a="$ACCOUNTS" 'BEGIN {
      printf "%.0f %.0f %.0f %d\n", n / (e - s), n ? (c1 - c0) * 1e6 / hz / n : 0, (m1 - m0) * 1024 / a, f }'
}

# port, dir, label: SIPp's answering extension 20000 registers (no password)
# and the caller calls it CALLS times; prints "call set-ups/s failed"
call_run() {
  local port=$1 dir=$2 label=$3 uas_port start end ok failed
  uas_port=$(free_port)
  printf 'SEQUENTIAL\n20000;\n' > "$dir/callee.csv"
  sipp -sf "$HERE/sipp/register_noauth.xml" -inf "$dir/callee.csv" -i 127.0.0.1 -p "$uas_port" -m 1 \
    -timeout 10s -timeout_error -nostdin 127.0.0.1:"$port" >/dev/null 2>"$dir/register-$label.err" ||
    fail "$label: the callee did not register" "$dir/register-$label.err"
  sipp -sf "$HERE/sipp/call_uas.xml" -i 127.0.0.1 -p "$uas_port" -mi 127.0.0.1 -mp "$(free_port)" \
    -nostdin >/dev/null 2>&1 &
  UAS=$!
  awk 'BEGIN { print "SEQUENTIAL"; for (i = 0; i < 100; i++) printf "%d;20000\n", 20100 + i }' > "$dir/callers.csv"
  start=$(date +%s.%N)
  sipp -sf "$HERE/sipp/call_uac.xml" -inf "$dir/callers.csv" -i 127.0.0.1 -p "$(free_port)" -mi 127.0.0.1 \
    -mp "$(free_port)" -m "$CALLS" -r "$CALL_RATE" -l 1000 -timeout 60s -timeout_error -recv_timeout 5000 -nostdin \
    -trace_screen -screen_file "$dir/calls-$label.txt" 127.0.0.1:"$port" >/dev/null 2>"$dir/calls-$label.err" || true
  end=$(date +%s.%N)
  kill "$UAS" 2>/dev/null; wait "$UAS" 2>/dev/null || true; UAS=""
  ok=$(awk '/Successful call/ { print $(NF) }' "$dir/calls-$label.txt" | tail -1)
  failed=$(awk '/Failed call/ { print $(NF) }' "$dir/calls-$label.txt" | tail -1)
  awk -v n="${ok:-0}" -v f="${failed:-0}" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f %d\n", n / (e - s), f }'
}

bench_calls() { "$HERE/sip_call.sh" "$BUILD_DIR"; }

best_t=(0 0 0 0 0); best_k=(0 0 0 0 0)
keep_best() { # array name, rate, cpu, memory, calls, failed
  local -n b=$1
  [ "$2" -gt "${b[0]}" ] && b[0]=$2
  { [ "${b[1]}" = 0 ] || [ "$3" -lt "${b[1]}" ]; } && b[1]=$3
  { [ "${b[2]}" = 0 ] || [ "$4" -lt "${b[2]}" ]; } && b[2]=$4
  [ "$5" -gt "${b[3]}" ] && b[3]=$5
  b[4]=$((b[4] + $6))
}

for round in $(seq 1 "$ROUNDS"); do
  # The exchange: accounts 1000 .. 999+ACCOUNTS with Digest.
  dir="$WORK/tolmund-$round"
  seed_installation "$dir" "$ACCOUNTS" "pw" "<max_regs>5</max_regs>"
  start_daemon "$dir" "tolmund round $round"
  read -r rate cpu mem failed < <(register_run "$DAEMON" "$SIP_PORT" "$dir" reg)
  kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true; DAEMON=""
  # Calls through the exchange as bench/sip_call.sh makes them, on an
  # installation of its own.
  CALLS=$CALLS RATE=$CALL_RATE bench_calls > "$WORK/calls-$round.txt" 2>&1 || true
  read -r cps cfailed < <(awk '/call set-ups\/s/ { print $(NF - 2), $4 }' "$WORK/calls-$round.txt")
  echo "round $round tolmund:  $rate registrations/s, $cpu us CPU each, $mem bytes per binding, $failed failed; $cps calls/s, $cfailed failed"
  keep_best best_t "$rate" "$cpu" "$mem" "${cps:-0}" $((failed + ${cfailed:-1}))

  dir="$WORK/kamailio-$round"
  port=$(free_port)
  start_kamailio "$dir" "$port"
  read -r rate cpu mem failed < <(register_run "$KAM" "$port" "$dir" reg)
  read -r cps cfailed < <(call_run "$port" "$dir" calls)
  echo "round $round kamailio: $rate registrations/s, $cpu us CPU each, $mem bytes per binding, $failed failed; $cps calls/s, $cfailed failed"
  keep_best best_k "$rate" "$cpu" "$mem" "$cps" $((failed + cfailed))
  stop_kamailio
done

awk -v t="${best_t[*]}" -v k="${best_k[*]}" 'BEGIN {
  split(t, a, " "); split(k, b, " ")
  printf "%-22s %12s %12s %8s\n", "best of the rounds", "tolmund", "kamailio", "ratio"
  printf "%-22s %12d %12d %7.2fx\n", "registrations/s", a[1], b[1], b[1] ? a[1] / b[1] : 0
  printf "%-22s %12d %12d %7.2fx\n", "CPU us/registration", a[2], b[2], b[2] ? a[2] / b[2] : 0
  printf "%-22s %12d %12d %7.2fx\n", "bytes/binding", a[3], b[3], b[3] ? a[3] / b[3] : 0
  printf "%-22s %12d %12d %7.2fx\n", "call set-ups/s", a[4], b[4], b[4] ? a[4] / b[4] : 0
  printf "%-22s %12d %12d\n", "failed", a[5], b[5] }'
if [ "${best_t[4]}" != 0 ]; then fail "the exchange failed ${best_t[4]} registrations or calls"; fi
