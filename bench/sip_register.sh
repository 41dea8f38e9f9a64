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

free_port() { # a UDP and TCP port nobody holds on loopback
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Hlnu "sport = :$p" | grep -q . || ss -Hlnt "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# dir, password prefix ("" for empty passwords), extra settings
seed() {
  local dir=$1 prefix=$2 extra=$3
  mkdir -p "$dir"
  chmod 0700 "$dir"
  awk -v dir="$dir" -v n="$ACCOUNTS" -v prefix="$prefix" 'BEGIN {
    h = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row>"
    f = dir "/domains/1.xml"; print h "<name>localhost</name></row>" > f; close(f)
    f = dir "/domain_alias/1.xml"; print h "<domain>1</domain><name>localhost</name></row>" > f; close(f)
    for (i = 1; i <= n; i++) {
      user = 999 + i
      f = dir "/users/" i ".xml"
      printf "%s<alias>%d</alias><domain>1</domain><type>extensions</type><id>%d</id></row>", h, i, i > f; close(f)
      f = dir "/user_alias/" i ".xml"
      printf "%s<user>%d</user><domain>1</domain><name>%d</name><display>%d</display></row>", h, i, user, user > f; close(f)
      f = dir "/extensions/" i ".xml"
      # With the web password the daemon would add: it rewrites every row
      # that lacks one at start, while the registrations are measured.
      pw = prefix == "" ? "" : prefix user
      printf "%s<password>%s</password>%s</row>", h, pw, (pw == "" ? "" : "<web_pass>" pw "</web_pass>") > f; close(f)
    }
  }' 2>/dev/null || true
  for t in users user_alias extensions; do echo $((ACCOUNTS + 1)) > "$dir/$t/index.txt"; done
  for t in domains domain_alias; do echo 2 > "$dir/$t/index.txt"; done
  SIP_PORT=$(free_port)
  HTTP_PORT=$(free_port)
  HTTPS_PORT=$(free_port)
  echo "<pbx-config><ip_sip_udp_port>$SIP_PORT</ip_sip_udp_port><ip_sip_tcp_port>$SIP_PORT</ip_sip_tcp_port>\
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port>$HTTP_PORT</ip_http_port><ip_https_port>$HTTPS_PORT</ip_https_port>\
<ip_ldap_port></ip_ldap_port><ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port><ip_ntp_port></ip_ntp_port>\
<max_regs>5</max_regs>$extra</pbx-config>" > "$dir/pbx.xml"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# name, scenario, password prefix, extra settings
run() {
  local name=$1 scenario=$2 prefix=$3 extra=$4 dir="$WORK/$1"
  mkdir -p "$dir"/{domains,domain_alias,users,user_alias,extensions}
  seed "$dir" "$prefix" "$extra"
  "$BIN" --no-daemon --dir "$dir" --no-check-ports >"$dir/out.log" 2>"$dir/err.log" &
  DAEMON=$!
  for _ in $(seq 1 300); do grep -q Serving "$dir/err.log" 2>/dev/null && break; sleep 0.1; done
  grep -q Serving "$dir/err.log" || { echo "$name: the daemon did not start"; cat "$dir/err.log"; exit 1; }
  # Whatever the daemon still writes after start-up is not measured: wait
  # until it has written nothing for half a second (at most two minutes).
  local last=-1 now
  for _ in $(seq 1 240); do
    now=$(awk '/^wchar:/ { print $2 }' "/proc/$DAEMON/io")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.5
  done
  local before after
  before=$(rss_kb "$DAEMON")
  awk -v n="$ACCOUNTS" -v prefix="$prefix" 'BEGIN { print "SEQUENTIAL"; for (i = 1; i <= n; i++) printf "%d;[authentication username=%d password=%s%d]\n", 999 + i, 999 + i, prefix, 999 + i }' \
    > "$dir/users.csv"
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
}

run noauth register_noauth.xml "" "<allow_empty_passwords>true</allow_empty_passwords>"
run digest register_digest.xml "pw" ""
