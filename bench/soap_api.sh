#!/bin/bash
# The management API against the web forms, in one run over keep-alive
# connections from the trusted address: reading an account's row (DBGet
# against the account page) and creating an extension (CreateExtension
# against the account form's post). Requests per second and their ratio.
# Usage: bench/soap_api.sh <build dir> [requests per kind]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installation.sh"

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

seed_installation "$work/pbx" 1 "pw" "<http_rate>0</http_rate><log_level>1</log_level><blacklist_attempts>100000</blacklist_attempts>"
"$build/tolmund" --no-daemon --dir "$work/pbx" >"$work/pbx.out" 2>&1 &
pid=$!
for _ in $(seq 1 120); do grep -q Serving "$work/pbx.out" && break; sleep 0.5; done
grep -q Serving "$work/pbx.out" || { cat "$work/pbx.out"; exit 1; }

python3 - "$HTTP_PORT" "$count" "$work/pbx" <<'PY'
import http.client, re, sys, time, urllib.parse
port, count, pbx = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
password = open(pbx + "/initial_admin_password.txt").read().split("\n")[0]

def envelope(body):
    return ('<env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/"><env:Body>%s</env:Body></env:Envelope>' % body).encode()

def timed(name, n, one):
    start = time.monotonic()
    for i in range(n):
        one(i)
    rate = n / (time.monotonic() - start)
    print("%-34s %8.0f req/s" % (name, rate), file=sys.stderr)
    return rate

soap = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
def soap_call(body):
    soap.request("POST", "/", envelope(body), {"Content-Type": "text/xml"})
    answer = soap.getresponse().read().decode()
    assert "<env:Envelope" in answer, answer
    return answer

web = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
origin = "http://127.0.0.1:%d" % port
def web_ask(method, path, cookie, body=None):
    head = {"Cookie": "session=" + cookie, "Origin": origin, "Host": "127.0.0.1:%d" % port}
    if body is not None:
        head["Content-Type"] = "application/x-www-form-urlencoded"
    web.request(method, path, body, head)
    r = web.getresponse()
    return r, r.read().decode(errors="replace")
r, _ = web_ask("GET", "/", "")
anon = re.search(r'session="?([^";]+)', r.getheader("Set-Cookie")).group(1)
r, _ = web_ask("POST", "/login.htm", anon,
               urllib.parse.urlencode({"login_account": "admin", "login_password": password, "login_type": "system", "login": "Login"}))
cookie = re.search(r'session="?([^";]+)', r.getheader("Set-Cookie")).group(1)
web_ask("GET", "/reg_index.htm?gotodomain=1", cookie)
_, page = web_ask("GET", "/dom_index.htm", cookie)
token = re.search(r'name="form_token" value="([^"]+)"', page).group(1)

read_soap = timed("DBGet (SOAP)", count, lambda i: soap_call(
    "<DBGet><Table>users</Table><Index>1</Index><Column><Name>type</Name><Name>domain</Name></Column></DBGet>"))
read_web = timed("account page (web)", count, lambda i: web_ask("GET", "/dom_ext.htm?id=1", cookie))
create_soap = timed("CreateExtension (SOAP)", count, lambda i: soap_call(
    "<CreateExtension><Extension>%d</Extension><Domain>localhost</Domain></CreateExtension>" % (20000 + i)))
create_web = timed("account form post (web)", count, lambda i: web_ask("POST", "/dom_accounts.htm", cookie,
    urllib.parse.urlencode({"addacc": "Add", "type": "extensions", "account1": str(60000 + i), "form_token": token})))
answer = soap_call("<DBSearch><Table>users</Table><Column><Name>type</Name><Value>extensions</Value></Column></DBSearch>")
made = answer.count("<Index>")
print("accounts on record: %d (expected %d)" % (made, 1 + 2 * count), file=sys.stderr)
print("ratio SOAP/web: read %.2f, create %.2f" % (read_soap / read_web, create_soap / create_web))
PY
