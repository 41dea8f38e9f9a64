# Sourced by the bench scripts that set Kamailio beside the exchange:
# Kamailio from Debian as a stateful proxy and registrar in its lean
# configuration (TLSF shared memory, `-x tlsf`; Digest passwords of
# ACCOUNTS accounts 1000 .. in htable, usrloc in memory, 8 workers), pinned
# to CORES_SERVER. start_kamailio dir port sets KAM (its process group);
# stop_kamailio ends it. KAMAILIO names the binary.

KAMAILIO=${KAMAILIO:-/usr/sbin/kamailio}

# Ends the run when SIPp or Kamailio is not installed.
kamailio_and_sipp_present() {
  command -v sipp >/dev/null || { echo "sipp is missing (Debian sip-tester; make deps installs it)"; exit 1; }
  [ -x "$KAMAILIO" ] || { echo "kamailio is missing (Debian kamailio; make deps installs it)"; exit 1; }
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
  # TLSF for shared memory: Kamailio's lean allocator, as a lean
  # installation runs it (the default one takes twice the memory per
  # binding and half as much again CPU per registration).
  setsid taskset -c "$CORES_SERVER" "$KAMAILIO" -f "$dir/kamailio.cfg" -DD -E -x tlsf -m 512 -M 8 -Y "$dir" \
    >"$dir/out.log" 2>"$dir/err.log" &
  KAM=$!
  for _ in $(seq 1 100); do
    [ "$(pgrep -P "$KAM" | wc -l)" -ge 8 ] && break
    sleep 0.1
  done
  [ "$(pgrep -P "$KAM" | wc -l)" -ge 8 ] || fail "Kamailio did not start" "$dir/err.log"
  sleep 1
}

stop_kamailio() { kill -- -"$KAM" 2>/dev/null || true; wait "$KAM" 2>/dev/null || true; KAM=""; }
