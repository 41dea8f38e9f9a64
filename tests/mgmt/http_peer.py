#!/usr/bin/env python3
"""An application server for the outbound HTTP client's tests and benchmark.

Usage: http_peer.py LOG [CERT KEY]. Listens on a free loopback port (over
TLS with the certificate and key given) and prints the port on one line.
Each request whose head arrived is logged to LOG as one line with its path;
the answer depends on the path:
  /echo...     200 with the whole request as the body, by Content-Length
  /split       a body of 5 bytes by Content-Length, in two writes
  /chunked     two chunks (4 and 5 bytes, the second with an extension)
  /close       no length: the body ends with the connection
  /continue    an interim 100 answer, then the final one
  /compact     the compact header names c and l
  /status/N    status N, empty body
  /silent      a header block and then nothing
  /endless     a chunked body that never ends
  /ivr         a SOAP answer with prefixed, mixed-case element names
It stops when its standard input closes."""
import socket
import ssl
import sys
import threading
import time

log_lock = threading.Lock()


def log(path, line):
    with log_lock:
        with open(path, 'a') as f:
            f.write(line + '\n')


def read_request(conn):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b'\r\n\r\n' + body


def answer(conn, request):
    path = request.split(b' ')[1].decode('latin-1')
    send = conn.sendall
    if path.startswith('/echo'):
        send(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n'
             % len(request) + request)
    elif path == '/split':
        send(b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab')
        time.sleep(0.05)
        send(b'cde')
    elif path == '/chunked':
        send(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n4\r\nWi')
        time.sleep(0.05)
        send(b'ki\r\n5;name=value\r\npedia\r\n')
        time.sleep(0.05)
        send(b'0\r\n\r\n')
    elif path == '/close':
        send(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil ')
        time.sleep(0.05)
        send(b'the close')
        return False
    elif path == '/continue':
        send(b'HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n')
        time.sleep(0.05)
        send(b'HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nfinal')
    elif path == '/compact':
        send(b'HTTP/1.1 200 OK\r\nc: text/x-compact\r\nl: 2\r\n\r\nok')
    elif path.startswith('/status/'):
        send(b'HTTP/1.1 %s Whatever\r\nContent-Length: 0\r\n\r\n' % path[8:].encode())
    elif path == '/silent':
        send(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome')
        time.sleep(30)
    elif path == '/endless':
        send(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
        block = b'4000\r\n' + b'x' * 0x4000 + b'\r\n'
        deadline = time.time() + 30
        while time.time() < deadline:
            send(block)
    elif path == '/ivr':
        body = (b'<?xml version="1.0"?><SOAP-ENV:envelope xmlns:SOAP-ENV="x"><soap-env:BODY>'
                b'<ns1:ivroutput xmlns:ns1="y"><ns1:Other>1</ns1:Other><ns1:DESTINATION>first</ns1:DESTINATION>'
                b'<ns1:destination>40&amp;1</ns1:destination></ns1:ivroutput></soap-env:BODY>'
                b'</SOAP-ENV:envelope>')
        send(b'HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
    else:
        send(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')
    return True


def serve(conn, context, log_path):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        request = read_request(conn)
        if request is None:
            return
        log(log_path, request.split(b' ')[1].decode('latin-1'))
        answer(conn, request)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    log_path = sys.argv[1]
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(128)
    print(listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, context, log_path), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == '__main__':
    main()
