# An SSL 3.0 client of its own (RFC 6101), for the one protocol no tool
# here still speaks: RSA key exchange with the server's known key, RC4 with
# an MD5 or SHA-1 MAC. Sends one HTTP request and prints the answer.
# Arguments: port, modulus (hex), public exponent, suite (hex: 4 or 5).
import hashlib
import os
import socket
import struct
import sys

port, n, e, suite = int(sys.argv[1]), int(sys.argv[2], 16), int(sys.argv[3]), int(sys.argv[4], 16)
md5 = lambda b: hashlib.md5(b).digest()
sha = lambda b: hashlib.sha1(b).digest()


def rc4_init(key):
    s, j = list(range(256)), 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    return [s, 0, 0]


def rc4(st, data):
    s, i, j = st
    out = bytearray()
    for c in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) % 256])
    st[1], st[2] = i, j
    return bytes(out)


def hs(t, b):
    return bytes([t]) + len(b).to_bytes(3, 'big') + b


def rec(t, b):
    return bytes([t, 3, 0]) + struct.pack('>H', len(b)) + b


sock = socket.create_connection(('127.0.0.1', port))
sock.settimeout(15)
buf = b''


def read_record():
    global buf
    while len(buf) < 5 or len(buf) < 5 + int.from_bytes(buf[3:5], 'big'):
        d = sock.recv(65536)
        if not d:
            sys.exit('closed by the server: ' + buf.hex())
        buf += d
    length = int.from_bytes(buf[3:5], 'big')
    r = (buf[0], buf[5:5 + length])
    buf = buf[5 + length:]
    return r


client_random = os.urandom(32)
hello = hs(1, b'\x03\x00' + client_random + b'\x00' + struct.pack('>HH', 2, suite) + b'\x01\x00')
transcript = hello
sock.sendall(rec(22, hello))
pending, messages = b'', []
while not any(t == 14 for t, _ in messages):
    t, f = read_record()
    assert t == 22, (t, f.hex())
    pending += f
    while len(pending) >= 4 and len(pending) >= 4 + int.from_bytes(pending[1:4], 'big'):
        length = int.from_bytes(pending[1:4], 'big')
        messages.append((pending[0], pending[:4 + length]))
        pending = pending[4 + length:]
assert [t for t, _ in messages] == [2, 11, 14], [t for t, _ in messages]
for _, m in messages:
    transcript += m
server_hello = messages[0][1][4:]
assert server_hello[:2] == b'\x03\x00', server_hello[:2].hex()
server_random = server_hello[2:34]
id_length = server_hello[34]
assert int.from_bytes(server_hello[35 + id_length:37 + id_length], 'big') == suite

pre_master = b'\x03\x00' + os.urandom(46)
k = (n.bit_length() + 7) // 8
padding = bytes(x % 255 + 1 for x in os.urandom(k - 51))
block = b'\x00\x02' + padding + b'\x00' + pre_master
key_exchange = hs(16, pow(int.from_bytes(block, 'big'), e, n).to_bytes(k, 'big'))
transcript += key_exchange


def expand(secret, seed, count):
    out, i = b'', 0
    while len(out) < count:
        salt = bytes([65 + i]) * (i + 1)
        i += 1
        out += md5(secret + sha(salt + secret + seed))
    return out[:count]


master = expand(pre_master, client_random + server_random, 48)
m = 16 if suite == 4 else 20
block = expand(master, server_random + client_random, 2 * m + 32)
client_mac, server_mac = block[:m], block[m:2 * m]
client_key, server_key = block[2 * m:2 * m + 16], block[2 * m + 16:2 * m + 32]
digest = md5 if suite == 4 else sha
pad1, pad2 = b'\x36' * (48 if suite == 4 else 40), b'\x5c' * (48 if suite == 4 else 40)


def mac(secret, seq, t, data):
    inner = digest(secret + pad1 + seq.to_bytes(8, 'big') + bytes([t]) + len(data).to_bytes(2, 'big') + data)
    return digest(secret + pad2 + inner)


def finished(messages_so_far, sender):
    return (md5(master + b'\x5c' * 48 + md5(messages_so_far + sender + master + b'\x36' * 48)) +
            sha(master + b'\x5c' * 40 + sha(messages_so_far + sender + master + b'\x36' * 40)))


write_state, read_state = rc4_init(client_key), rc4_init(server_key)
sequence = {'write': 0, 'read': 0}


def protect(t, data):
    sealed = rc4(write_state, data + mac(client_mac, sequence['write'], t, data))
    sequence['write'] += 1
    return rec(t, sealed)


def unprotect(t, fragment):
    plain = rc4(read_state, fragment)
    data, tag = plain[:-m], plain[-m:]
    assert tag == mac(server_mac, sequence['read'], t, data), 'the server record MAC does not verify'
    sequence['read'] += 1
    return data


client_finished = hs(20, finished(transcript, b'CLNT'))
sock.sendall(rec(22, key_exchange) + rec(20, b'\x01') + protect(22, client_finished))
transcript += client_finished
t, f = read_record()
assert (t, f) == (20, b'\x01'), (t, f.hex())
t, f = read_record()
assert t == 22 and unprotect(t, f) == hs(20, finished(transcript, b'SRVR')), 'the server Finished does not verify'
sock.sendall(protect(23, b'GET / HTTP/1.0\r\n\r\n'))
answer = b''
while b'\r\n\r\n' not in answer:
    t, f = read_record()
    data = unprotect(t, f)
    if t == 21:
        break
    answer += data
print(answer.decode('latin1'))
