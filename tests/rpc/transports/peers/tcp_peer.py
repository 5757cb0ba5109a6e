#!/usr/bin/python3
"""Plain TCP peers of the RPC transport tests.

Server (--serve): listens on 127.0.0.1 (port 0 = any), prints "READY <port>"
and serves every connection until killed:
  reset    accept, then close with a reset (SO_LINGER 0) at once

Client (--connect HOST:PORT, HOST may be an IPv6 literal):
  reset    open --count connections, each closed with a reset right after
           connecting; prints "DONE <n>"
  frames   send the hex bytes of --send, then print every byte received as
           one hex line per read until the peer closes; prints "EOF"
"""

import argparse
import socket
import struct
import sys
import time


def linger_reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def connect(where):
    host, port = where.rsplit(":", 1)
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.connect((host, int(port)))
    return s


def serve(args):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(128)
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        if args.mode == "reset":
            linger_reset(conn)


def client(args):
    if args.mode == "reset":
        for _ in range(args.count):
            linger_reset(connect(args.connect))
        print("DONE %d" % args.count, flush=True)
        return 0
    if args.mode == "frames":
        s = connect(args.connect)
        if args.send:
            s.sendall(bytes.fromhex(args.send))
        s.settimeout(args.timeout)
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                print(data.hex(), flush=True)
        except OSError as e:
            print("ERROR %r" % e, flush=True)
        print("EOF", flush=True)
        return 0
    return 2


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="reset")
    p.add_argument("--serve", action="store_true")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--connect")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--send", default="")
    p.add_argument("--timeout", type=float, default=10.0)
    args = p.parse_args()
    if args.serve:
        serve(args)
        return 0
    return client(args)


if __name__ == "__main__":
    sys.exit(main())
