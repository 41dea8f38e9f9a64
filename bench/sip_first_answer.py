#!/usr/bin/env python3
# Sends an OPTIONS to a SIP UDP port every 2 ms until anything answers, for
# at most the given seconds; prints the wall-clock time (seconds since the
# epoch) the first answer arrived, or nothing. Started before the server, it
# times the server's start to its first SIP answer.
#
#   bench/sip_first_answer.py PORT [SECONDS]
import socket
import sys
import time

port = int(sys.argv[1])
limit = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(0.002)
local = s.getsockname()[1]
end = time.time() + limit
n = 0
while time.time() < end:
    n += 1
    msg = (f"OPTIONS sip:probe@localhost SIP/2.0\r\n"
           f"Via: SIP/2.0/UDP 127.0.0.1:{local};branch=z9hG4bKprobe{n}\r\n"
           f"Max-Forwards: 70\r\nFrom: <sip:probe@localhost>;tag=p{n}\r\nTo: <sip:probe@localhost>\r\n"
           f"Call-ID: probe-{n}@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n")
    try:
        s.sendto(msg.encode(), ("127.0.0.1", port))
    except OSError:
        time.sleep(0.002)
        continue
    try:
        data = s.recv(65535)
    except (socket.timeout, ConnectionRefusedError, OSError):
        continue
    if data.startswith(b"SIP/2.0"):
        print(f"{time.time():.6f}")
        sys.exit(0)
sys.exit(1)
