#!/bin/bash
# A queue under SIPp on loopback against the real daemon: 200 extensions
# call the queue at once and keep calling as each call ends (200 callers
# waiting), 50 agents, all registered from one SIPp server that rings,
# answers, talks 100 ms and hangs up. Prints the calls answered per second
# over the run (each agent rests the queue's shortest recovery time, one
# second, between calls: 50 agents answer at most 50 a second less their
# talk and ring times), the longest wait, and the daemon's CPU time per
# answered call by thread. The failed count must be 0.
#
#   bench/acd_sipp.sh [build dir]   (make bench-acd)
set -euo pipefail

BUILD=${1:-build}
CALLERS=${CALLERS:-200}  # waiting at once
AGENTS=${AGENTS:-50}
CALLS=${CALLS:-1000}     # calls in all
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$BUILD" && pwd)/tolmund
command -v sipp >/dev/null || { echo "sipp is missing (Debian sip-tester; make deps installs it)"; exit 1; }

WORK=$(mktemp -d /tmp/tolmund-bench-acd.XXXXXX)
DAEMON=""
UAS=""
cleanup() {
  [ -n "$UAS" ] && kill "$UAS" 2>/dev/null && wait "$UAS" 2>/dev/null || true
  [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

. "$HERE/installation.sh"

DIR=$WORK/pbx
# Extensions 1000 .. 1000+CALLERS-1 call, the AGENTS after them answer; the
# queue 500 has them all logged in, one rung at a time, the idle one first.
seed_installation "$DIR" "$((CALLERS + AGENTS))" "" \
  "<allow_empty_passwords>true</allow_empty_passwords><max_udp_invite>0</max_udp_invite>${EXTRA:-}"
FIRST_AGENT=$((1000 + CALLERS))
agents=$(seq -s ' ' "$FIRST_AGENT" $((FIRST_AGENT + AGENTS - 1)))
queue=$((CALLERS + AGENTS + 1))
mkdir -p "$DIR/acds"
h='<?xml version="1.0" encoding="utf-8"?>'
printf '%s\r\n<row><alias>%d</alias><domain>1</domain><type>acds</type><id>1</id></row>' "$h" "$queue" > "$DIR/users/$queue.xml"
printf '%s\r\n<row><user>%d</user><domain>1</domain><name>500</name><display>500</display></row>' "$h" "$queue" \
  > "$DIR/user_alias/$queue.xml"
printf '%s\r\n<row><agents>%s</agents><all_agents>%s</all_agents><algorithm>idle</algorithm><speed_limit>1</speed_limit><delay>1</delay><timeout>30</timeout><recover_time>1</recover_time></row>' \
  "$h" "$agents" "$agents" > "$DIR/acds/1.xml"
for t in users user_alias; do echo $((queue + 1)) > "$DIR/$t/index.txt"; done
echo 2 > "$DIR/acds/index.txt"
# The music the callers wait with.
[ -d "$BUILD/prompts" ] && cp -r "$BUILD/prompts/." "$DIR/" 2>/dev/null || true

start_daemon "$DIR" "the queue"

# The agents register from the port their SIPp server then holds.
UAS_PORT=$(free_port)
seq "$FIRST_AGENT" $((FIRST_AGENT + AGENTS - 1)) | awk 'BEGIN { print "SEQUENTIAL" } { print $1 ";" }' > "$WORK/agents.csv"
sipp -sf "$HERE/sipp/register_noauth.xml" -inf "$WORK/agents.csv" -i 127.0.0.1 -p "$UAS_PORT" -m "$AGENTS" \
  -timeout 20s -timeout_error -nostdin -trace_screen -screen_file "$WORK/register.txt" \
  127.0.0.1:"$SIP_PORT" >/dev/null 2>"$WORK/register.err" ||
  fail "the agents did not register (SIPp exit $?)" "$WORK/register.err" "$WORK/register.txt" "$DIR/err.log"
sipp -sf "$HERE/sipp/agent_uas.xml" -i 127.0.0.1 -p "$UAS_PORT" -mi 127.0.0.1 -mp "$(free_port)" \
  -nostdin -trace_err -error_file "$WORK/uas.err" -trace_screen -screen_file "$WORK/uas.txt" >/dev/null 2>&1 &
UAS=$!

awk -v n="$CALLERS" 'BEGIN { print "SEQUENTIAL"; for (i = 0; i < n; i++) printf "%d;500\n", 1000 + i }' > "$WORK/callers.csv"
thread_cpu() {
  for t in /proc/"$DAEMON"/task/*; do
    read -r line < "$t/stat" || continue
    name=${line#*(}; name=${name%%)*}; rest=${line##*) }
    set -- $rest
    echo "$name ${12} ${13}"
  done | awk '{ cpu[$1] += $2 + $3 } END { for (n in cpu) print n, cpu[n] }' | sort
}
thread_cpu > "$WORK/cpu.before"
start=$(date +%s.%N)
# (From the work folder: SIPp writes its times there.)
(cd "$WORK" && sipp -sf "$HERE/sipp/queue_caller_uac.xml" -inf "$WORK/callers.csv" -i 127.0.0.1 -p "$(free_port)" -mi 127.0.0.1 \
  -mp "$(free_port)" -m "$CALLS" -r 1000 -l "$CALLERS" -timeout 300s -timeout_error -recv_timeout 120000 -nostdin \
  -trace_screen -screen_file "$WORK/screen.txt" -trace_err -error_file "$WORK/uac.err" \
  -trace_rtt -rtt_freq 1 -trace_stat -stf "$WORK/stat.csv" \
  127.0.0.1:"$SIP_PORT" >/dev/null 2>"$WORK/sipp.err") || true
end=$(date +%s.%N)
thread_cpu > "$WORK/cpu.after"
ok=$(awk '/Successful call/ { print $(NF) }' "$WORK/screen.txt" | tail -1)
failed=$(awk '/Failed call/ { print $(NF) }' "$WORK/screen.txt" | tail -1)
awk -v n="${ok:-0}" -v failed="${failed:-0}" -v s="$start" -v e="$end" -v c="$CALLERS" -v a="$AGENTS" 'BEGIN {
  printf "queue        %d callers waiting, %d agents: %d answered, %d failed, %.1f calls answered/s\n", c, a, n, failed, n / (e - s) }'
# How long a caller waited, from its INVITE to the agent's BYE.
awk -F';' 'FNR > 1 && $2 != "" { n++; t += $2; if ($2 + 0 > m) m = $2 + 0 }
  END { if (n) printf "wait         %.1f s on average, %.1f s at most\n", t / n / 1000, m / 1000 }' \
  "$WORK"/*_rtt.csv 2>/dev/null || true
join "$WORK/cpu.before" "$WORK/cpu.after" | awk -v n="${ok:-0}" -v hz="$(getconf CLK_TCK)" '
  n > 0 && $3 - $2 > 0 { printf "cpu/answered %-14s %6.0f us\n", $1, ($3 - $2) * 1e6 / hz / n }'
if [ "${failed:-0}" != 0 ] || [ "${ok:-0}" = 0 ]; then
  echo "the first errors of the callers:"; head -40 "$WORK/uac.err" 2>/dev/null || true
  echo "the first errors of the agents:"; head -40 "$WORK/uas.err" 2>/dev/null || true
  fail "${failed:-0} of $CALLS calls failed, ${ok:-0} answered" "$WORK/sipp.err" "$DIR/err.log"
fi
