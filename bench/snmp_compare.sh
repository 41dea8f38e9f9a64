#!/bin/bash
# SNMPv1 GetRequests per second for the same five objects, answered by the
# daemon's agent and by net-snmp's snmpd (the objects set with "override"),
# one after the other on loopback; prints both and their ratio.
# Usage: bench/snmp_compare.sh <build dir> [seconds]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installation.sh"

WORK=$(mktemp -d)
KEEP=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$KEEP" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT

community=bench-community
arc=.1.3.6.1.4.1.61847.1
objects="$arc.1.0 $arc.2.0 $arc.10.0 $arc.13.0 $arc.16.0"

SNMP_PORT=$(free_port)
seed_installation "$WORK/pbx" 1 "" "<log_level>1</log_level>"
sed -i "s|<ip_snmp_port></ip_snmp_port>|<ip_snmp_port>$SNMP_PORT</ip_snmp_port><ip_snmp_community>$community</ip_snmp_community><snmp_trusted_ip>localhost</snmp_trusted_ip>|" "$WORK/pbx/pbx.xml"
"$build/tolmund" --no-daemon --dir "$WORK/pbx" >"$WORK/pbx.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 120); do grep -q Serving "$WORK/pbx.out" && break; sleep 0.5; done
grep -q Serving "$WORK/pbx.out" || fail "the daemon did not start" "$WORK/pbx.out"
snmpget -v1 -c "$community" -t 2 -r 2 -On -Oq "127.0.0.1:$SNMP_PORT" $objects >"$WORK/tolmund.get" ||
  fail "the daemon's agent does not answer" "$WORK/tolmund.get" "$WORK/pbx.out"

# snmpd as an ordinary agent of the same objects, fixed values, in the
# foreground; no MIB files read.
SNMPD_PORT=$(free_port)
{
  echo "agentAddress udp:127.0.0.1:$SNMPD_PORT"
  echo "rocommunity $community 127.0.0.1"
  for o in $objects; do echo "override $o integer 1"; done
} >"$WORK/snmpd.conf"
snmpd -f -Lf "$WORK/snmpd.log" -C -c "$WORK/snmpd.conf" -p "$WORK/snmpd.pid" -M /dev/null -m "" &
pids+=($!)
for _ in $(seq 1 40); do
  snmpget -v1 -c "$community" -t 0.5 -r 0 -On -Oq "127.0.0.1:$SNMPD_PORT" $objects >"$WORK/snmpd.get" 2>&1 && break
  sleep 0.25
done
[ "$(grep -c "^$arc" "$WORK/snmpd.get")" = 5 ] || fail "snmpd does not answer the objects" "$WORK/snmpd.get" "$WORK/snmpd.log"

echo "GetRequest for 5 objects, 8 in flight, ${seconds} s each, $(nproc) cores" >&2
read -r t_rps t_bytes < <("$build/bench/snmp_load" 127.0.0.1 "$SNMP_PORT" "$community" "$seconds" $objects)
read -r s_rps s_bytes < <("$build/bench/snmp_load" 127.0.0.1 "$SNMPD_PORT" "$community" "$seconds" $objects)
printf '%-8s %10.0f requests/s (%d-byte answers)\n' tolmund "$t_rps" "$t_bytes" snmpd "$s_rps" "$s_bytes" >&2
awk -v a="$t_rps" -v b="$s_rps" 'BEGIN { printf "ratio tolmund/snmpd: %.2f\n", a / b }'
