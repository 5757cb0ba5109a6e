"""A MySQL server stand-in for the TLS upgrade: sends a greeting longer than
1024 bytes in two pieces, reads the SSL request, switches to TLS, checks the
login's scramble and answers every command with OK. Prints what it saw, one
line per packet, for the test to read.

Usage: mysql_tls_peer.py --cert CERT --key KEY --password PW [--port PORT]
"""

import argparse
import hashlib
import socket
import ssl
import struct
import sys
import time

CHALLENGE = b"abcdefgh" + b"ABCDEFGHIJKL"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def packet(payload, seq):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_packet(conn):
    head = read_exactly(conn, 4)
    length = head[0] | (head[1] << 8) | (head[2] << 16)
    return head[3], read_exactly(conn, length)


def greeting():
    version = b"5.5.5-kel-peer-" + b"v" * 1100
    caps = 0x81BFF7FE
    return (b"\x0a" + version + b"\x00" + struct.pack("<I", 9) + CHALLENGE[:8] + b"\x00"
            + struct.pack("<H", caps & 0xFFFF) + bytes([45]) + struct.pack("<H", 2)
            + struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + CHALLENGE[8:] + b"\x00"
            + b"mysql_native_password\x00")


def scramble(password):
    stage1 = hashlib.sha1(password).digest()
    stage2 = hashlib.sha1(stage1).digest()
    stage3 = hashlib.sha1(CHALLENGE + stage2).digest()
    return bytes(a ^ b for a, b in zip(stage1, stage3))


OK = b"\x00\x00\x00\x02\x00\x00\x00"


def serve(conn, context, password):
    data = packet(greeting(), 0)
    conn.sendall(data[:600])
    time.sleep(0.05)
    conn.sendall(data[600:])
    seq, body = read_packet(conn)
    caps, _, charset = struct.unpack("<IIB", body[:9])
    say("SSL_REQUEST seq=%d len=%d charset=%d caps=%#x" % (seq, len(body), charset, caps))
    tls = context.wrap_socket(conn, server_side=True)
    seq, body = read_packet(tls)
    charset = body[8]
    end = body.index(b"\x00", 32)
    user = body[32:end].decode()
    auth_len = body[end + 1]
    auth = body[end + 2:end + 2 + auth_len]
    rest = body[end + 2 + auth_len:]
    db = rest[:rest.index(b"\x00")].decode()
    ok = int(auth == scramble(password.encode()))
    say("LOGIN seq=%d user=%s charset=%d db=%s scramble_ok=%d" % (seq, user, charset, db, ok))
    tls.sendall(packet(OK, seq + 1))
    while True:
        try:
            seq, body = read_packet(tls)
        except (EOFError, OSError, ssl.SSLError):
            return
        say("QUERY seq=%d text=%s" % (seq, body[1:].decode(errors="replace")))
        tls.sendall(packet(OK, seq + 1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, context, args.password)
        except (EOFError, OSError, ssl.SSLError) as e:
            say("ERROR %s" % e)
        finally:
            conn.close()


if __name__ == "__main__":
    main()
