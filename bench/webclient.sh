#!/bin/bash
# The outbound HTTP client beside curl against the same local application
# server, over HTTP and HTTPS (a test authority made here by openssl), one
# connection per request: requests per second and CPU time per request.
# Usage: bench/webclient.sh <build dir> [requests]
set -euo pipefail
build=$(cd "$1" && pwd)
requests=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -sha256 \
  -subj "/CN=Bench Authority" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
q openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -sha256 \
  -extfile server.ext
"$build/bench/webclient_bench" "$here/../tests/mgmt/http_peer.py" "$requests" server.pem server.key ca.pem
