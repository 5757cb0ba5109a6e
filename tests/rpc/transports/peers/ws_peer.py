#!/usr/bin/python3
"""WebSocket peers of the RPC transport tests (python3-websockets).

Server (--serve): listens on 127.0.0.1 (port 0 = any; --tls CERT KEY for
wss), prints "READY <port>", then per connection "HOST <Host header>" and
"KEY <Sec-WebSocket-Key>", and for every message "RECV TEXT <text>" (or
"RECV BINARY <hex>"). Text messages are echoed, except:
  ping-me    the server pings; prints "PONG OK" once the pong arrived
  close-me   the server closes the connection (1000); prints "CLOSED"
  empty-me   the server sends an empty text message, then "after-empty"
  drop-me    the server drops the TCP connection without a close frame
When the connection ends it prints "CONNECTION CLOSED <code>".
--mode reject answers every upgrade with 403.

Client (--connect URI; --ca FILE for wss): sends "abc" and prints
"ECHO <reply>", pings and prints "PONG OK", sends 200 bytes and prints
"BIG <length>"; --mode too-big then sends 1000 bytes and prints
"CLOSED <code>" when the server closes; finally closes and prints "DONE".
--mode bad-version / bad-key add a second Sec-WebSocket-Version (8) or
Sec-WebSocket-Key header to the upgrade request and print "REFUSED
<status>" with the status of the server's refusal.
"""

import argparse
import asyncio
import http
import ssl
import sys

import websockets


def out(*parts):
    print(*parts, flush=True)


async def handler(ws, path=None):
    out("HOST", ws.request_headers.get("Host"))
    out("KEY", ws.request_headers.get("Sec-WebSocket-Key"))
    try:
        async for msg in ws:
            if isinstance(msg, str):
                out("RECV TEXT", msg)
            else:
                out("RECV BINARY", msg.hex())
                continue
            if msg == "ping-me":
                waiter = await ws.ping()
                await asyncio.wait_for(waiter, 5)
                out("PONG OK")
            elif msg == "close-me":
                await ws.close(1000, "bye")
                out("CLOSED")
            elif msg == "drop-me":
                ws.transport.abort()
                out("DROPPED")
                return
            elif msg == "empty-me":
                await ws.send("")
                await ws.send("after-empty")
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed as e:
        out("CONNECTION CLOSED", e.code)
        return
    out("CONNECTION CLOSED", ws.close_code)


async def reject(path, headers):
    return http.HTTPStatus.FORBIDDEN, [], b"not here\n"


async def serve(args):
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    process_request = reject if args.mode == "reject" else None
    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context, process_request=process_request,
                                ping_interval=None, max_size=None) as server:
        port = list(server.sockets)[0].getsockname()[1]
        out("READY", port)
        await asyncio.Future()


REFUSING_HEADERS = {
    "bad-version": [("Sec-WebSocket-Version", "8")],
    "bad-key": [("Sec-WebSocket-Key", "AAAA")],
}


async def client(args):
    context = None
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
    if args.mode in REFUSING_HEADERS:
        try:
            async with websockets.connect(args.connect, ssl=context, extra_headers=REFUSING_HEADERS[args.mode],
                                          open_timeout=10, close_timeout=2):
                out("UPGRADED")
        except websockets.InvalidStatusCode as e:
            out("REFUSED", e.status_code)
        return
    async with websockets.connect(args.connect, ssl=context, ping_interval=None, close_timeout=2,
                                  max_size=None) as ws:
        await ws.send("abc")
        out("ECHO", await ws.recv())
        waiter = await ws.ping()
        await asyncio.wait_for(waiter, 5)
        out("PONG OK")
        await ws.send("x" * 200)
        out("BIG", len(await ws.recv()))
        if args.mode == "too-big":
            await ws.send("y" * 1000)
            try:
                await ws.recv()
            except websockets.ConnectionClosed as e:
                out("CLOSED", e.code)
                return
    out("DONE")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serve", action="store_true")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", nargs=2)
    p.add_argument("--mode", default="echo")
    p.add_argument("--connect")
    p.add_argument("--ca")
    args = p.parse_args()
    if args.serve:
        asyncio.run(serve(args))
    else:
        asyncio.run(client(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
