#!/usr/bin/python3
"""TLS and plain-TCP peers for the TLS session tests.

Listens on a loopback port (port 0 = any), writes "READY <port>" to stdout
once it listens and serves every connection in its own thread until killed or
until --lifetime (seconds) runs out.

Modes:
  echo         TLS; echoes every byte; answers a close notification with its
               own and closes
  silent       TLS; completes the handshake, then never reads nor writes nor
               closes
  sni          TLS; writes the server name the client sent (or "-") as one
               line to stdout, then echoes
  plain-reply  plain TCP; answers whatever arrives with a plain-text line and
               closes (a TLS client's handshake fails on it)
  mute         plain TCP; accepts and never answers
"""

import argparse
import socket
import ssl
import sys
import threading
import time


def serve_tls(conn, args, context):
    names = []
    if args.mode == "sni":
        def on_sni(sock, name, ctx):
            names.append(name or "-")
        context.sni_callback = on_sni
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    if args.mode == "sni":
        print(names[0] if names else "-", flush=True)
    if args.mode == "silent":
        while True:
            time.sleep(3600)
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            tls.sendall(data)
        try:
            tls.unwrap()
        except (ssl.SSLError, OSError):
            pass
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            tls.close()
        except OSError:
            pass


def serve_plain(conn, args):
    if args.mode == "mute":
        while True:
            time.sleep(3600)
    try:
        conn.recv(4096)
        conn.sendall(b"this is no TLS server\r\n")
    except OSError:
        pass
    conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="echo")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--lifetime", type=float, default=120)
    args = p.parse_args()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(16)
    print("READY %d" % server.getsockname()[1], flush=True)

    def make_context():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        return context

    def stop_later():
        time.sleep(args.lifetime)
        sys.stdout.flush()
        import os
        os._exit(0)

    threading.Thread(target=stop_later, daemon=True).start()
    while True:
        conn, _ = server.accept()
        if args.mode in ("plain-reply", "mute"):
            target, extra = serve_plain, (args,)
        else:
            target, extra = serve_tls, (args, make_context())
        threading.Thread(target=target, args=(conn,) + extra, daemon=True).start()


if __name__ == "__main__":
    main()
