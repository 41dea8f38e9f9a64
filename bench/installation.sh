# Sourced by the SIPp bench scripts: a free port, and an installation of
# extensions seeded as table rows with the exchange's ports in pbx.xml.

# Ends the run with the reason, the files that tell more, and the work
# folder (WORK) kept for a look: fail "what failed" file...
fail() {
  local why=$1 f
  shift
  echo "FAILED: $why" >&2
  for f in "$@"; do
    [ -s "$f" ] || continue
    echo "--- $f (last lines)" >&2
    tail -n 25 "$f" >&2
  done
  KEEP=1
  echo "The work folder is kept: $WORK" >&2
  exit 1
}

free_port() { # a UDP and TCP port nobody holds on loopback
  # Any socket on it counts, not only listeners: after a load run the
  # ephemeral ports of its connections linger (TIME_WAIT) and refuse a bind.
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Hanu "sport = :$p" | grep -q . || ss -Hant "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# dir, accounts, password prefix ("" for empty passwords), extra settings.
# Extension i (from 1) is number 999+i with password prefix+number; sets
# SIP_PORT, HTTP_PORT and HTTPS_PORT.
seed_installation() {
  local dir=$1 accounts=$2 prefix=$3 extra=$4
  mkdir -p "$dir"/{domains,domain_alias,users,user_alias,extensions}
  chmod 0700 "$dir"
  awk -v dir="$dir" -v n="$accounts" -v prefix="$prefix" 'BEGIN {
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
      # that lacks one at start, while the runs are measured.
      pw = prefix == "" ? "" : prefix user
      printf "%s<password>%s</password>%s</row>", h, pw, (pw == "" ? "" : "<web_pass>" pw "</web_pass>") > f; close(f)
    }
  }'
  for t in users user_alias extensions; do echo $((accounts + 1)) > "$dir/$t/index.txt"; done
  for t in domains domain_alias; do echo 2 > "$dir/$t/index.txt"; done
  SIP_PORT=$(free_port)
  HTTP_PORT=$(free_port)
  HTTPS_PORT=$(free_port)
  echo "<pbx-config><ip_sip_udp_port>$SIP_PORT</ip_sip_udp_port><ip_sip_tcp_port>$SIP_PORT</ip_sip_tcp_port>\
<ip_sip_tls_port></ip_sip_tls_port><ip_http_port>$HTTP_PORT</ip_http_port><ip_https_port>$HTTPS_PORT</ip_https_port>\
<ip_ldap_port></ip_ldap_port><ip_snmp_port></ip_snmp_port><ip_tftp_port></ip_tftp_port><ip_ntp_port></ip_ntp_port>\
$extra</pbx-config>" > "$dir/pbx.xml"
}

# cores, command...: runs the command in place of the caller (started with
# & it keeps the pid $! names), on those cores (taskset) unless they are "".
# The comparisons pin the servers to two cores and the load generators to
# two others, so that each side gets the same share of the machine.
pinned() {
  local cores=$1
  shift
  if [ -n "$cores" ]; then exec taskset -c "$cores" "$@"; else exec "$@"; fi
}

# cores, command...: the command on those cores, in the foreground.
on_cores() {
  local cores=$1
  shift
  if [ -n "$cores" ]; then taskset -c "$cores" "$@"; else "$@"; fi
}

# dir, what to name in a failure: starts the daemon on the installation in
# the background (DAEMON, its output in the folder), waits until it serves,
# and then until it has written nothing for half a second (at most two
# minutes): whatever it still writes after start-up is not measured.
start_daemon() {
  local dir=$1 name=$2 last=-1 now
  pinned "${DAEMON_CPUS:-}" "$BIN" --no-daemon --dir "$dir" --no-check-ports >"$dir/out.log" 2>"$dir/err.log" &
  DAEMON=$!
  for _ in $(seq 1 300); do grep -q Serving "$dir/err.log" 2>/dev/null && break; sleep 0.1; done
  grep -q Serving "$dir/err.log" || fail "$name: the daemon did not start within 30 s" "$dir/err.log" "$dir/out.log"
  for _ in $(seq 1 240); do
    now=$(awk '/^wchar:/ { print $2 }' "/proc/$DAEMON/io")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.5
  done
}

# accounts, password prefix: SIPp's injection file of the seeded accounts
# with their Digest credentials, on standard output.
users_csv() {
  awk -v n="$1" -v prefix="$2" 'BEGIN { print "SEQUENTIAL"; for (i = 1; i <= n; i++) printf "%d;[authentication username=%d password=%s%d]\n", 999 + i, 999 + i, prefix, 999 + i }'
}

# nginx as an ordinary server of the files below dir/root: its own workers
# (NGINX_WORKERS of them, on the cores NGINX_CPUS when set), keep-alive,
# started in the background (its pid in NGINX_PID); sets NGINX_PORT. The
# folder must be reachable for nginx's unprivileged workers.
start_nginx() {
  local dir=$1
  mkdir -p "$dir/root" "$dir/tmp"
  NGINX_PORT=$(free_port)
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS:-auto};
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_rlimit_nofile ${NGINX_CONNECTIONS:-1024};
events { worker_connections ${NGINX_CONNECTIONS:-1024}; }
http {
  access_log off;
  keepalive_timeout ${NGINX_KEEPALIVE:-75s};
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp; uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NGINX_PORT; root $dir/root; }
}
CONF
  chmod -R a+rX "$dir"
  pinned "${NGINX_CPUS:-}" nginx -c "$dir/nginx.conf" -p "$dir" &
  NGINX_PID=$!
}
