#!/bin/bash
# Call set-up throughput of the exchange, measured with SIPp on loopback
# against the real daemon: a SIPp server registers as one extension, a SIPp
# client calls it from other extensions through the daemon (INVITE, 180,
# 200, ACK, a short pause, BYE). Prints call set-ups per second with the
# failed count, which must be 0. The default rate is one the exchange keeps
# up with: the bus holds back the message after each StartDialog for 5 ms
# (at most 200 new legs a second), the SIP-server half does its work under
# one lock, and past about 110 calls a second its bus queue grows, the
# callee sees INVITEs repeated before the exchange has taken its answers,
# and the 512 legs run out. It also prints the CPU time per call of each
# named thread: sip-sockets, sip-timer and rtp all work under srv_run_mutex,
# so their sum per call bounds the rate the SIP-server half can reach.
#
# CSTA_MONITORS=n (make bench-csta): the first n calling extensions get a
# web password and a CTI application each (bench/csta_monitors.py) that
# monitors it over CSTA during the calls; the events they receive are
# counted, and each ConnectionClearedEvent is timed from the BYE that ended
# its call (SIPp's message trace, which the run then keeps, with n = 0 too).
#
#   bench/sip_call.sh [build dir]   (make bench-sip)
set -euo pipefail

BUILD=${1:-build}
CALLERS=${CALLERS:-100}  # calling extensions, used in turn
CALLS=${CALLS:-3000}     # calls in all
RATE=${RATE:-100}        # calls started per second at most
LIMIT=${LIMIT:-1000}     # calls open at once
HOLD_MS=${HOLD_MS:-200}  # from the ACK to the BYE (call_uac_refusable.xml)
# The caller's scenario: call_uac_refusable.xml takes a 503 before ringing
# as a refusal (bench/sip_overload.sh).
SCENARIO=${SCENARIO:-call_uac.xml}
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$BUILD" && pwd)/tolmund
command -v sipp >/dev/null || { echo "sipp is missing (Debian sip-tester; make deps installs it)"; exit 1; }

WORK=$(mktemp -d /tmp/tolmund-bench-call.XXXXXX)
DAEMON=""
UAS=""
cleanup() {
  [ -n "${APPS:-}" ] && kill "$APPS" 2>/dev/null && wait "$APPS" 2>/dev/null || true
  [ -n "$UAS" ] && kill "$UAS" 2>/dev/null && wait "$UAS" 2>/dev/null || true
  [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

. "$HERE/installation.sh"

DIR=$WORK/pbx
# Extensions 1000 .. 1000+CALLERS-1 call; the last one, 1000+CALLERS, answers.
CALLEE=$((1000 + CALLERS))
# No authentication, and no limit of new INVITEs per second from one
# address (all calls come from the one SIPp client).
# Each CTI application holds a web server thread of its own.
MONITORS=${CSTA_MONITORS:-}
seed_installation "$DIR" "$((CALLERS + 1))" "" \
  "<allow_empty_passwords>true</allow_empty_passwords><max_udp_invite>0</max_udp_invite>${EXTRA:-}\
${MONITORS:+<http_threads>$((MONITORS + 50))</http_threads>}"
for i in $(seq 1 "${MONITORS:-0}"); do
  sed -i "s|</row>|<web_pass>w$((999 + i))</web_pass></row>|" "$DIR/extensions/$i.xml"
done

pinned "${DAEMON_CPUS:-}" "$BIN" --no-daemon --dir "$DIR" --no-check-ports >"$DIR/out.log" 2>"$DIR/err.log" &
DAEMON=$!
for _ in $(seq 1 300); do grep -q Serving "$DIR/err.log" 2>/dev/null && break; sleep 0.1; done
grep -q Serving "$DIR/err.log" || fail "the daemon did not start within 30 s" "$DIR/err.log" "$DIR/out.log"

# The answering extension registers from the port its SIPp server then holds.
UAS_PORT=$(free_port)
printf 'SEQUENTIAL\n%d;\n' "$CALLEE" > "$WORK/callee.csv"
sipp -sf "$HERE/sipp/register_noauth.xml" -inf "$WORK/callee.csv" -i 127.0.0.1 -p "$UAS_PORT" -m 1 \
  -timeout 10s -timeout_error -nostdin -trace_screen -screen_file "$WORK/register.txt" \
  127.0.0.1:"$SIP_PORT" >/dev/null 2>"$WORK/register.err" ||
  fail "the callee $CALLEE did not register with the daemon at 127.0.0.1:$SIP_PORT (SIPp exit $?): \
SIPp's errors, its last screen (which answer came, if any) and the daemon's log follow" \
    "$WORK/register.err" "$WORK/register.txt" "$DIR/err.log"
pinned "${LOAD_CPUS:-}" sipp -sf "$HERE/sipp/call_uas.xml" -i 127.0.0.1 -p "$UAS_PORT" -mi 127.0.0.1 -mp "$(free_port)" \
  -nostdin -trace_err -error_file "$WORK/uas.err" >/dev/null 2>&1 &
UAS=$!

awk -v n="$CALLERS" -v callee="$CALLEE" 'BEGIN { print "SEQUENTIAL"; for (i = 0; i < n; i++) printf "%d;%d\n", 1000 + i, callee }' \
  > "$WORK/callers.csv"
# CPU time of each named thread of the daemon, in clock ticks.
thread_cpu() {
  for t in /proc/"$DAEMON"/task/*; do
    read -r line < "$t/stat" || continue
    name=${line#*(}; name=${name%%)*}; rest=${line##*) }
    set -- $rest
    echo "$name ${12} ${13}"
  done | awk '{ cpu[$1] += $2 + $3 } END { for (n in cpu) print n, cpu[n] }' | sort
}
APPS=""
TRACE=()
if [ -n "$MONITORS" ]; then
  TRACE=(-trace_msg -message_file "$WORK/uac.msg")
  if [ "$MONITORS" -gt 0 ]; then
    python3 "$HERE/csta_monitors.py" "$HTTP_PORT" 1000 "$MONITORS" "$WORK/events.txt" >"$WORK/apps.out" 2>&1 &
    APPS=$!
    for _ in $(seq 1 600); do grep -q READY "$WORK/apps.out" && break; kill -0 "$APPS" 2>/dev/null || break; sleep 0.1; done
    grep -q READY "$WORK/apps.out" || fail "the $MONITORS CTI applications did not start monitoring" "$WORK/apps.out" "$DIR/err.log"
  fi
fi
thread_cpu > "$WORK/cpu.before"
start=$(date +%s.%N)
on_cores "${LOAD_CPUS:-}" sipp -sf "$HERE/sipp/$SCENARIO" "${TRACE[@]}" -inf "$WORK/callers.csv" -i 127.0.0.1 -p "$(free_port)" -mi 127.0.0.1 \
  -mp "$(free_port)" -m "$CALLS" -r "$RATE" -l "$LIMIT" -d "$HOLD_MS" -timeout 60s -timeout_error -recv_timeout 5000 -nostdin \
  -trace_screen -screen_file "$WORK/screen.txt" -trace_err -error_file "$WORK/uac.err" \
  127.0.0.1:"$SIP_PORT" >/dev/null 2>"$WORK/sipp.err" || true
end=$(date +%s.%N)
thread_cpu > "$WORK/cpu.after"
if [ -n "$APPS" ]; then
  # The last BYE's events are on their way: a moment for them.
  sleep 1
  kill -TERM "$APPS"
  wait "$APPS" || fail "the CTI applications failed" "$WORK/apps.out"
fi
if [ -n "$MONITORS" ]; then
  [ -n "$APPS" ] || : > "$WORK/events.txt"
  python3 "$HERE/csta_latency.py" "$WORK/events.txt" "$WORK/uac.msg" "$start" "$end"
fi
ok=$(awk '/Successful call/ { print $(NF) }' "$WORK/screen.txt" | tail -1)
failed=$(awk '/Failed call/ { print $(NF) }' "$WORK/screen.txt" | tail -1)
awk -v n="${ok:-0}" -v failed="${failed:-0}" -v s="$start" -v e="$end" 'BEGIN {
  printf "calls        %6d completed, %d failed, %.0f call set-ups/s\n", n, failed, n / (e - s) }'
# Of the completed calls, those refused for load (503 before ringing); the
# answered calls the exchange itself ended for want of an ACK.
refused=$(awk '$1 == "503" && $2 == "<----------" { print $3 }' "$WORK/screen.txt" | tail -1)
no_ack=$(grep -c "Did not receive ACK" "$DIR/err.log" || true)
echo "refused      ${refused:-0} with 503 before ringing; ${no_ack:-0} calls ended by the exchange for a missing ACK"
# Where the time of a call goes: CPU per completed call of the threads
# that hold srv_run_mutex (sip-sockets, sip-timer, rtp) and of call control.
join "$WORK/cpu.before" "$WORK/cpu.after" | awk -v n="${ok:-0}" -v hz="$(getconf CLK_TCK)" '
  n > 0 && $3 - $2 > 0 { printf "cpu/call     %-14s %6.0f us\n", $1, ($3 - $2) * 1e6 / hz / n }'
if [ "${failed:-0}" != 0 ] || [ "${ok:-0}" = 0 ] || [ "${no_ack:-0}" != 0 ]; then
  echo "the first errors of the caller:"; head -40 "$WORK/uac.err" 2>/dev/null || true
  fail "${failed:-0} of $CALLS calls failed, ${ok:-0} completed" "$WORK/sipp.err" "$WORK/uas.err" "$DIR/err.log"
fi
