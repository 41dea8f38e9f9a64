#!/usr/bin/env python3
# CTI applications of a SIPp call load: one CSTA connection per extension
# (first .. first+count-1), each with its own application session (user
# name = extension, web password "w" + extension) and a monitor of its
# extension. Prints READY once all are monitoring, then records every event
# frame as it arrives (wall-clock time, connection, event, callID) until
# SIGTERM, and writes them to the file given, one line each.
#
#   csta_monitors.py http_port first count events_file
import selectors
import signal
import socket
import struct
import sys
import time

port, first, count, out_path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ED4 = b'http://www.ecma-international.org/standards/ecma-323/csta/ed4'


def frame(invoke, xml):
    return struct.pack('>HH', 0, 8 + len(xml)) + invoke + xml


def whole_frames(buf):
    frames = []
    while len(buf) >= 4:
        n = struct.unpack('>H', buf[2:4])[0]
        if n < 8 or len(buf) < n:
            break
        frames.append(buf[:n])
        buf = buf[n:]
    return frames, buf


def ask(sock, invoke, xml):
    sock.sendall(frame(invoke, xml))
    buf = b''
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        data = sock.recv(65536)
        if not data:
            sys.exit('connection closed while waiting for %r' % invoke)
        buf += data
        frames, buf = whole_frames(buf)
        for f in frames:
            if f[4:8] == invoke:
                return f[8:]
    sys.exit('no answer to %r' % invoke)


conns = []
for i in range(count):
    ext = str(first + i).encode()
    # Ten applications a host: one host may hold only its share of the
    # web server's connections.
    s = socket.create_connection(('127.0.0.1', port), timeout=30, source_address=('127.0.0.%d' % (2 + i // 10), 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = ask(s, b'0001', b'<StartApplicationSession><applicationInfo><applicationID>bench</applicationID>'
                b'<applicationSpecificInfo><SessionLoginInfo><userName>' + ext + b'</userName><password>w' + ext +
                b'</password><domain>localhost</domain></SessionLoginInfo></applicationSpecificInfo>'
                b'</applicationInfo><requestedSessionDuration>3600</requestedSessionDuration>'
                b'</StartApplicationSession>')
    if b'<sessionID>' not in start:
        sys.exit('no session for %s: %r' % (ext, start))
    monitor = ask(s, b'0002', b'<MonitorStart xmlns="' + ED4 + b'"><monitorObject><deviceObject>' + ext +
                  b'@localhost</deviceObject></monitorObject></MonitorStart>')
    if b'MonitorStartResponse' not in monitor:
        sys.exit('no monitor for %s: %r' % (ext, monitor))
    s.setblocking(False)
    conns.append(s)

stop = False


def on_term(signum, frame_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
print('READY', flush=True)

sel = selectors.DefaultSelector()
bufs = {}
for i, s in enumerate(conns):
    sel.register(s, selectors.EVENT_READ, i)
    bufs[i] = b''
records = []
while not stop:
    for key, _ in sel.select(timeout=0.2):
        now = time.time()
        i = key.data
        try:
            data = key.fileobj.recv(262144)
        except BlockingIOError:
            continue
        if not data:
            sel.unregister(key.fileobj)
            continue
        frames, bufs[i] = whole_frames(bufs[i] + data)
        for f in frames:
            doc = f[8:]
            lt = doc.find(b'?><')
            name = doc[lt + 3:doc.find(b' ', lt)].decode() if lt >= 0 else '?'
            a = doc.find(b'<callID>')
            call = doc[a + 8:doc.find(b'</callID>', a)].decode(errors='replace') if a >= 0 else '-'
            records.append('%.6f %d %s %s' % (now, i, name, call))
with open(out_path, 'w') as out:
    out.write('\n'.join(records) + ('\n' if records else ''))
