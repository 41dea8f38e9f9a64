#!/bin/bash
# Phone provisioning beside the references, in one run: a 1 MB file over
# TFTP (tftp-hpa's client) from the daemon and from tftpd-hpa, and 1,000
# fetches of a generated configuration over HTTP with keep-alive (one curl,
# one connection) from the daemon and from nginx serving the same bytes.
# Prints the times and the ratios daemon/reference.
# Usage: bench/provisioning.sh <build dir> [tftp rounds]
set -euo pipefail
build=$(cd "$1" && pwd)
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installation.sh"

WORK=$(mktemp -d)
chmod 0711 "$WORK"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

seed_installation "$WORK/pbx" 1 "pw" "<http_rate>0</http_rate><log_level>1</log_level>"
TFTP_PORT=$(free_port)
sed -i "s|<ip_tftp_port></ip_tftp_port>|<ip_tftp_port>$TFTP_PORT</ip_tftp_port>|" "$WORK/pbx/pbx.xml"
mkdir -p "$WORK/pbx/html" "$WORK/pbx/tftp" "$WORK/ref/tftp" "$WORK/nginx/root/prov" "$WORK/nginx/tmp"
cat >"$WORK/pbx/html/pnp.xml" <<'XML'
<plug-and-play>
  <file name="bench.cfg"><pattern>bench.cfg</pattern><anonymous>true</anonymous></file>
</plug-and-play>
XML
# A configuration of about 2 KB with a few values of the exchange.
{
  echo "server.address={ip-adr}"
  echo "server.port={sip-udp-port}"
  for i in $(seq 1 60); do echo "setting.$i=value number $i of the bench configuration"; done
} >"$WORK/pbx/html/bench.cfg"
head -c 1048576 /dev/urandom >"$WORK/pbx/tftp/big.bin"
cp "$WORK/pbx/tftp/big.bin" "$WORK/ref/tftp/big.bin"
chmod -R a+rX "$WORK/ref"

"$build/tolmund" --no-daemon --dir "$WORK/pbx" >"$WORK/pbx.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 120); do grep -q Serving "$WORK/pbx.out" && break; sleep 0.5; done
grep -q Serving "$WORK/pbx.out" || fail "the daemon did not start" "$WORK/pbx.out"

REF_TFTP_PORT=$(free_port)
in.tftpd -L -s -a "127.0.0.1:$REF_TFTP_PORT" "$WORK/ref/tftp" &
pids+=($!)

curl -sf "http://127.0.0.1:$HTTP_PORT/prov/bench.cfg" -o "$WORK/nginx/root/prov/bench.cfg" || fail "no generated file" "$WORK/pbx.out"
size=$(stat -c %s "$WORK/nginx/root/prov/bench.cfg")
start_nginx "$WORK/nginx"
pids+=("$NGINX_PID")
for _ in $(seq 1 40); do curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/prov/bench.cfg" && break; sleep 0.25; done

seconds() { # command... -> elapsed seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || fail "$* failed" "$WORK/pbx.out"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }'
}

tftp_get() { # port
  local i
  for i in $(seq 1 "$rounds"); do
    rm -f "$WORK/got.bin"
    tftp -m binary 127.0.0.1 "$1" -c get big.bin "$WORK/got.bin"
    cmp -s "$WORK/got.bin" "$WORK/pbx/tftp/big.bin"
  done
}

urls="$WORK/urls"
http_get() { # port
  : >"$urls"
  for i in $(seq 1 1000); do echo "url = \"http://127.0.0.1:$1/prov/bench.cfg\"" >>"$urls"; echo "output = \"/dev/null\"" >>"$urls"; done
  curl -sf -K "$urls"
}

t_tftp=$(seconds tftp_get "$TFTP_PORT")
r_tftp=$(seconds tftp_get "$REF_TFTP_PORT")
t_http=$(seconds http_get "$HTTP_PORT")
n_http=$(seconds http_get "$NGINX_PORT")
echo "TFTP, 1 MB x $rounds: tolmund $t_tftp s, tftpd-hpa $r_tftp s"
echo "HTTP, 1,000 fetches of $size bytes: tolmund $t_http s, nginx $n_http s"
awk -v a="$t_tftp" -v b="$r_tftp" -v c="$t_http" -v d="$n_http" \
  'BEGIN { printf "ratio tolmund/reference: TFTP %.2f, HTTP %.2f\n", a / b, c / d }'
