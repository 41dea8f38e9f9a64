#!/bin/bash
# REGISTER throughput and memory per binding of the registrar, measured with
# SIPp on loopback against the real daemon: 10,000 distinct accounts, once
# without authentication (empty passwords allowed) and once with Digest
# (401, then 200). Prints registrations per second (with the failed count,
# which must be 0) and the daemon's resident memory per binding, right after
# and again once the transaction records of the run have expired.
#
#   bench/sip_register.sh [build dir]   (make bench-sip)
set -euo pipefail

BUILD=${1:-build}
ACCOUNTS=${ACCOUNTS:-10000}
# The rate is no bound: the calls open at once are. More of them than the
# daemon answers within SIPp's first retransmission (500 ms) measure
# retransmissions rather than registrations.
RATE=${RATE:-40000}      # calls started per second at most
LIMIT=${LIMIT:-200}      # calls open at once
EXPIRY_WAIT=${EXPIRY_WAIT:-35}  # seconds until RSS is read again; 0: not at all
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$BUILD" && pwd)/tolmund
command -v sipp >/dev/null || { echo "sipp is missing (Debian sip-tester; make deps installs it)"; exit 1; }

WORK=$(mktemp -d /tmp/tolmund-bench-sip.XXXXXX)
DAEMON=""
cleanup() {
  [ -n "$DAEMON" ] && kill "$DAEMON" 2>/dev/null && wait "$DAEMON" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

. "$HERE/installation.sh"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# name, scenario, password prefix, extra settings
run() {
  local name=$1 scenario=$2 prefix=$3 extra=$4 dir="$WORK/$1"
  seed_installation "$dir" "$ACCOUNTS" "$prefix" "<max_regs>5</max_regs>$extra"
  start_daemon "$dir" "$name"
  local before after
  before=$(rss_kb "$DAEMON")
  users_csv "$ACCOUNTS" "$prefix" > "$dir/users.csv"
  local start end
  start=$(date +%s.%N)
  sipp -sf "$HERE/sipp/$scenario" -inf "$dir/users.csv" -i 127.0.0.1 -p "$(free_port)" -m "$ACCOUNTS" \
    -auth_uri localhost -r "$RATE" -l "$LIMIT" -timeout 120s -timeout_error -nostdin -trace_screen -screen_file "$dir/screen.txt" \
    127.0.0.1:"$SIP_PORT" >/dev/null 2>"$dir/sipp.err" || true
  end=$(date +%s.%N)
  after=$(rss_kb "$DAEMON")
  # The transaction layer keeps each response it sent for 32 s, to answer
  # repetitions: memory once those records have expired, as a second figure.
  local expired=$after
  if [ "$EXPIRY_WAIT" -gt 0 ]; then
    sleep "$EXPIRY_WAIT"
    expired=$(rss_kb "$DAEMON")
  fi
  local ok failed retrans
  ok=$(awk '/Successful call/ { print $(NF) }' "$dir/screen.txt" | tail -1)
  failed=$(awk '/Failed call/ { print $(NF) }' "$dir/screen.txt" | tail -1)
  # Requests SIPp had to send again: each is a datagram lost or answered
  # late, and costs its registration 500 ms.
  retrans=$(awk '/Messages  Retrans/ { table = 1; sum = 0; next }
    table && /---------->/ { sum += $4 } table && !/<----------|---------->/ { table = 0 }
    END { print sum + 0 }' "$dir/screen.txt")
  awk -v name="$name" -v n="$ok" -v failed="$failed" -v s="$start" -v e="$end" -v b="$before" -v a="$after" \
    -v x="$expired" -v wait="$EXPIRY_WAIT" -v accounts="$ACCOUNTS" -v retrans="$retrans" 'BEGIN {
      printf "%-12s %6d registrations, %d failed, %d repeated, %.0f registrations/s, %.0f bytes RSS per binding",
        name, n, failed, retrans, n / (e - s), (a - b) * 1024 / accounts
      if (wait > 0)
        printf ", %.0f bytes %d s later", (x - b) * 1024 / accounts, wait
      printf "\n" }'
  kill "$DAEMON"; wait "$DAEMON" 2>/dev/null || true; DAEMON=""
  if [ "${failed:-0}" != 0 ] || [ "${ok:-0}" = 0 ]; then
    fail "$name: ${failed:-0} of $ACCOUNTS registrations failed, ${ok:-0} succeeded" \
      "$dir/sipp.err" "$dir/screen.txt" "$dir/err.log"
  fi
}

run noauth register_noauth.xml "" "<allow_empty_passwords>true</allow_empty_passwords>"
run digest register_digest.xml "pw" ""
