#!/usr/bin/python3
"""A WebSocket client (python3-websockets) of a framework service on a "ws"
endpoint. It sends WebsocketMessage JSON texts, checks the replies and
prints one line per check: "OK <name>" or "FAIL <name>: <detail>", then
"DONE". Usage: ws_client_peer.py PORT"""

import asyncio
import json
import logging
import sys

import websockets

# The service ends connections without a close frame; the library's own
# report of that is noise here.
logging.getLogger("websockets").setLevel(logging.CRITICAL)


def check(name, ok, detail=""):
    print(("OK " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)


async def request(port, message):
    """One request on a connection of its own (a failed call makes the
    service close its connection a second later)."""
    async with websockets.connect("ws://127.0.0.1:%d/" % port) as ws:
        await ws.send(message)
        return json.loads(await ws.recv())


async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/" % port) as ws:
        # A request: exactly the members id, method_name, is_last, params.
        await ws.send(json.dumps({"id": 42, "method_name": "Echo", "is_last": True,
                                  "params": json.dumps({"topic": "hi"})}))
        reply = json.loads(await ws.recv())
        check("echo reply", reply.get("id") == 42 and reply.get("method_name") == "Echo"
              and reply.get("is_last") is True and "result" in reply, repr(reply))
        result = json.loads(reply.get("result", "{}"))
        check("echo result", result == {"topic": "hi", "content": "echo:hi"}, repr(result))

        # An id given as a string of digits is accepted.
        await ws.send('{"id":"43","method_name":"Echo","is_last":true,"params":"{\\"topic\\":\\"s\\"}"}')
        reply = json.loads(await ws.recv())
        check("string id", reply.get("id") == 43, repr(reply))

        # Several replies to one request: the last one marked.
        await ws.send(json.dumps({"id": 46, "method_name": "Multi", "is_last": True,
                                  "params": json.dumps({"topic": "3"})}))
        pieces = [json.loads(await ws.recv()) for _ in range(3)]
        contents = [json.loads(p["result"])["content"] for p in pieces]
        lasts = [p.get("is_last", False) for p in pieces]
        check("multi replies", contents == ["part-0", "part-1", "part-2"] and lasts == [False, False, True],
              repr(pieces))

        # Ping is answered with a pong.
        pong = await ws.ping(b"beat")
        try:
            await asyncio.wait_for(pong, 5)
            check("ping pong", True)
        except asyncio.TimeoutError:
            check("ping pong", False, "no pong")

        # Close: the server ends the connection.
        await ws.close()
        check("closed", ws.closed, "still open")

    # A coded failure comes back in error, as compact JSON.
    reply = await request(port, json.dumps({"id": 44, "method_name": "Fail", "is_last": True,
                                            "params": json.dumps({"topic": "203|not you"})}))
    error = reply.get("error", "")
    check("error reply", reply.get("id") == 44 and reply.get("is_last") is True and "method_name" not in reply
          and error.startswith('{"code":203,"message":"not you'), repr(reply))

    # A request without params: the decode failure is answered.
    reply = await request(port, json.dumps({"id": 45, "method_name": "Echo", "is_last": True}))
    check("no params", "inner_f2m_codec no params failed." in reply.get("error", ""), repr(reply))

    # A text that is not JSON closes the connection (the frame cannot be read).
    async with websockets.connect("ws://127.0.0.1:%d/" % port) as ws:
        await ws.send("this is not json")
        try:
            await asyncio.wait_for(ws.recv(), 5)
            check("garbage closes", False, "got a reply")
        except websockets.ConnectionClosed:
            check("garbage closes", True)
        except asyncio.TimeoutError:
            check("garbage closes", False, "connection still open")
    print("DONE", flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
