#!/usr/bin/python3
"""Framed test peer for the network-layer tests.

Speaks the default length frame: a signed 32-bit little-endian total length
(its own 4 bytes included), then the payload. Serves on a loopback TCP port
(--tcp, port 0 = any) or on a Unix socket path (--unix), writes one line
"READY <port-or-path>" to stdout once it listens, and serves until killed or
until its --lifetime (seconds) runs out.

Modes (per accepted connection):
  echo      echo every frame back (the whole frame)
  sink      accept and never read
  drain     read and discard everything
  silent    read everything, never write
  split     send FRAMES (hex) one byte at a time, then echo
  merged    send FRAMES (hex) in one write, then echo
  invalid   send FRAMES (hex) (an invalid length among them), then read on
  eof       send FRAMES (hex), then shut the connection down
  flood     send --count frames of --size payload bytes as fast as possible,
            then read on (echo)
  trickle   send the head of a 1000-byte frame, then one payload byte every
            20 ms until the connection ends

Client mode (--connect-tcp HOST:PORT or --connect-unix PATH with --clients N):
opens N connections at once (after --delay seconds), sends one frame on each,
expects it echoed and prints "CLIENTS OK <n>" (or "CLIENTS FAILED <reason>"),
keeps the connections --hold seconds, then exits.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time


def frame(payload):
    return struct.pack("<i", len(payload) + 4) + payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def echo_frames(conn):
    while True:
        head = recv_exact(conn, 4)
        if head is None:
            return
        total = struct.unpack("<i", head)[0]
        if total < 4:
            return
        body = recv_exact(conn, total - 4) if total > 4 else b""
        if body is None:
            return
        conn.sendall(head + body)


def drain(conn):
    while conn.recv(65536):
        pass


def serve_conn(conn, args):
    try:
        mode = args.mode
        blob = bytes.fromhex(args.frames) if args.frames else b""
        if mode == "echo":
            echo_frames(conn)
        elif mode == "sink":
            while True:
                time.sleep(3600)
        elif mode in ("drain", "silent"):
            drain(conn)
        elif mode == "split":
            for b in blob:
                conn.sendall(bytes([b]))
                time.sleep(0.002)
            echo_frames(conn)
        elif mode == "merged":
            conn.sendall(blob)
            echo_frames(conn)
        elif mode == "invalid":
            conn.sendall(blob)
            drain(conn)
        elif mode == "eof":
            conn.sendall(blob)
            conn.shutdown(socket.SHUT_RDWR)
        elif mode == "trickle":
            conn.sendall(struct.pack("<i", 1000))
            while True:
                conn.sendall(b"t")
                time.sleep(0.02)
        elif mode == "flood":
            payload = b"x" * args.size
            data = frame(payload) * args.count
            threading.Thread(target=drain, args=(conn,), daemon=True).start()
            conn.sendall(data)
            while True:
                time.sleep(3600)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def serve(args):
    if args.unix:
        if os.path.exists(args.unix):
            os.unlink(args.unix)
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(args.unix)
        where = args.unix
    else:
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", args.tcp))
        where = str(srv.getsockname()[1])
    if args.rcvbuf:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    srv.listen(128)
    print("READY " + where, flush=True)
    srv.settimeout(1.0)
    deadline = time.time() + args.lifetime
    while time.time() < deadline:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve_conn, args=(conn, args), daemon=True).start()


def client(args):
    time.sleep(args.delay)
    results = []
    lock = threading.Lock()
    socks = []
    try:
        for _ in range(args.clients):
            if args.connect_unix:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(args.connect_unix)
            else:
                host, port = args.connect_tcp.rsplit(":", 1)
                s = socket.create_connection((host, int(port)))
            s.settimeout(10)
            socks.append(s)
    except OSError as e:
        print("CLIENTS FAILED connect %r after %d" % (e, len(socks)), flush=True)
        return 1

    def one(i, s):
        payload = ("client-%d" % i).encode()
        try:
            s.sendall(frame(payload))
            head = recv_exact(s, 4)
            body = recv_exact(s, struct.unpack("<i", head)[0] - 4) if head else None
            ok = body == payload
        except OSError:
            ok = False
        with lock:
            results.append(ok)

    threads = [threading.Thread(target=one, args=(i, s)) for i, s in enumerate(socks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    good = sum(1 for r in results if r)
    if good == args.clients:
        print("CLIENTS OK %d" % good, flush=True)
    else:
        print("CLIENTS FAILED %d of %d echoed" % (good, args.clients), flush=True)
    # Keep the connections until the caller has looked at the server side.
    time.sleep(args.hold)
    for s in socks:
        s.close()
    return 0 if good == args.clients else 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="echo")
    p.add_argument("--tcp", type=int, default=0)
    p.add_argument("--unix")
    p.add_argument("--frames", default="")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--size", type=int, default=16)
    p.add_argument("--rcvbuf", type=int, default=0)
    p.add_argument("--lifetime", type=float, default=120)
    p.add_argument("--connect-tcp")
    p.add_argument("--connect-unix")
    p.add_argument("--clients", type=int, default=0)
    p.add_argument("--hold", type=float, default=0.0)
    p.add_argument("--delay", type=float, default=0.0)
    args = p.parse_args()
    if args.connect_tcp or args.connect_unix:
        return client(args)
    serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
