"""WebSocket client (python3-websockets): sends text and binary messages of
several sizes to ws://127.0.0.1:<port>/, checks each echo, pings, then
closes. Exits 0 when every check passes."""
import asyncio
import sys

import websockets


async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/chat" % port, max_size=None, compression=None,
                                  subprotocols=["kel.v1", "other"]) as ws:
        if ws.subprotocol != "kel.v1":
            raise SystemExit("subprotocol %r" % ws.subprotocol)
        for size in (0, 5, 125, 126, 65535, 65536, 200000):
            text = "".join(chr(0x61 + i % 26) for i in range(size))
            await ws.send(text)
            got = await asyncio.wait_for(ws.recv(), 10)
            if got != text:
                raise SystemExit("text echo of %d bytes differs" % size)
        blob = bytes(range(256)) * 10
        await ws.send(blob)
        got = await asyncio.wait_for(ws.recv(), 10)
        if got != blob:
            raise SystemExit("binary echo differs")
        pong = await ws.ping(b"kel")
        await asyncio.wait_for(pong, 10)
        print("echo ok", flush=True)


asyncio.run(main(int(sys.argv[1])))
