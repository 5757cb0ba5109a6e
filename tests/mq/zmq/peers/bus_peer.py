#!/usr/bin/python3
"""A python3-zmq peer of the bus tests. It builds and reads the five-frame bus
message with its own code: frame 0 key, frame 1 suffix or big-endian
sequence, frame 2 sender or 16-byte uuid, frame 3 property lines
("name=value\\n", names in byte order), frame 4 body. Every event it sees is
printed as one JSON line on stdout.

Modes (argv[1]):
  pub EP            bind PUB, publish bus messages keyed t.x (and malformed ones)
  sub EP TOPIC      connect SUB, print the first bus message, exit
  pull EP           bind PULL, print the first bus message, exit
  push EP           connect PUSH, send bus messages until killed
  router EP         bind ROUTER, answer each request with a TOKEN_REP bus message
  dealer EP N       connect DEALER, send N request frames, print replies
  collect PULL PUB  push a bus message to PULL, print what comes back on PUB
  token EP REQ      connect DEALER to a token router, print the replies
  broker PULL PUB   the bus: forward PULL to PUB; answer sync requests keyed
                    "echo.service"; play the JSON stub "peer.stub"
"""
import json
import os
import struct
import sys
import time
import uuid

import zmq


def out(**event):
    sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def encode_props(props):
    return b"".join(k.encode() + b"=" + v.encode() + b"\n" for k, v in sorted(props.items()))


def decode_props(data):
    props = {}
    pieces = data.split(b"\n")
    if pieces and pieces[-1] == b"":
        pieces = pieces[:-1]
    for line in pieces:
        parts = line.split(b"=")
        if parts and parts[-1] == b"":
            parts = parts[:-1]
        if len(parts) == 2:
            props[parts[0].decode("latin-1")] = parts[1].decode("latin-1")
    return props


def bus_frames(key, body, props=None, frame1=b"", frame2=b""):
    return [key.encode(), frame1, frame2, encode_props(props or {}), body]


def describe(frames):
    if len(frames) != 5:
        return {"frames": len(frames)}
    f1, f2 = frames[1], frames[2]
    return {
        "frames": 5,
        "key": frames[0].decode("latin-1"),
        "seq": struct.unpack(">q", f1)[0] if len(f1) == 8 else None,
        "uuid": f2.hex() if len(f2) == 16 else None,
        "frame2": f2.decode("latin-1") if len(f2) != 16 else "",
        "props": decode_props(frames[3]),
        "body": frames[4].decode("latin-1"),
    }


def mode_pub(ep):
    ctx = zmq.Context()
    s = ctx.socket(zmq.PUB)
    s.bind(ep)
    n = 0
    while True:
        n += 1
        s.send_multipart([b"t.x", b"", b"", b"four frames"])
        s.send_multipart(bus_frames("t.x", b"", {"from": "peer"}))
        s.send_multipart(bus_frames("t.x", b"hello %d" % n,
                                    {"from": "peer", "msgtype": "P", "mode": "PS", "verbose": "1"},
                                    struct.pack(">q", n), uuid.uuid4().bytes))
        time.sleep(0.05)


def mode_sub(ep, topic):
    ctx = zmq.Context()
    s = ctx.socket(zmq.SUB)
    s.connect(ep)
    s.setsockopt(zmq.SUBSCRIBE, topic.encode())
    out(event="ready")
    out(event="got", **describe(s.recv_multipart()))


def mode_pull(ep):
    ctx = zmq.Context()
    s = ctx.socket(zmq.PULL)
    s.bind(ep)
    out(event="ready")
    out(event="got", **describe(s.recv_multipart()))


def mode_push(ep):
    ctx = zmq.Context()
    s = ctx.socket(zmq.PUSH)
    s.connect(ep)
    n = 0
    while True:
        n += 1
        s.send_multipart(bus_frames("pushed", b"p%d" % n, {"from": "peer", "mode": "P"}))
        time.sleep(0.05)


def mode_router(ep):
    ctx = zmq.Context()
    s = ctx.socket(zmq.ROUTER)
    s.bind(ep)
    n = 0
    while True:
        frames = s.recv_multipart()
        n += 1
        out(event="request", parts=len(frames), text=frames[-1].decode("latin-1"))
        s.send_multipart([frames[0]] + bus_frames("TOKEN_REP", b"tok-%d" % n, {},
                                                  struct.pack(">q", n)))


def mode_dealer(ep, count):
    ctx = zmq.Context()
    s = ctx.socket(zmq.DEALER)
    s.connect(ep)
    for i in range(int(count)):
        s.send(b"unread %d" % i)
    out(event="sent", count=int(count))
    time.sleep(3600)


def mode_collect(pull_ep, pub_ep):
    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.connect(pub_ep)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    push = ctx.socket(zmq.PUSH)
    push.connect(pull_ep)
    poller = zmq.Poller()
    poller.register(sub, zmq.POLLIN)
    while True:
        push.send_multipart(bus_frames("collected", b"c", {"from": "peer"}))
        if poller.poll(100):
            out(event="got", **describe(sub.recv_multipart()))
            return


def mode_token(ep, request):
    ctx = zmq.Context()
    s = ctx.socket(zmq.DEALER)
    s.connect(ep)
    s.send(request.encode())
    s.send(request.encode())
    for _ in range(2):
        out(event="got", **describe(s.recv_multipart()))


def stub_reply(pub, frames, props, doc):
    """Answers a JSON request sent to peer.stub."""
    params = doc.get("params", {})
    action = params.get("action")
    reply = {"method": props.get("from", ""), "id": doc.get("id")}
    if action == "add":
        reply["result"] = {"sum": params.get("a", 0) + params.get("b", 0), "IsLast": True}
    elif action == "echo_params":
        reply["result"] = dict(params, IsLast=True)
    elif action == "silent":
        return
    else:
        reply["error"] = {"code": 404, "message": "no such action"}
    reply_props = {"from": "peer.stub", "to": props.get("from", ""), "msgtype": "J",
                   "mode": "S" if "S" in props.get("mode", "") else ""}
    pub.send_multipart(bus_frames(props.get("from", ""), json.dumps(reply).encode("gbk"),
                                  reply_props, b"", frames[2]))


def run_script(pub, target):
    """Requests, a push and a broadcast sent to the stub under test."""
    props = {"from": "peer.stub", "to": target, "msgtype": "J"}
    docs = [
        {"method": target, "params": {"action": "echo", "text": "你好", "token": "s3cret-token"}, "id": "r-echo"},
        {"method": target, "params": {"action": "nosuch"}, "id": "r-nosuch"},
        {"method": target, "params": {"action": "fail"}, "id": "r-fail"},
        {"method": target, "params": {"action": "throws"}, "id": "r-throws"},
        {"method": target, "params": {"action": "empty"}, "id": "r-empty"},
        {"method": target, "params": {"FunID": 7}, "id": "r-funid"},
        {"method": target, "params": {"action": "count", "n": 3}, "id": "r-count"},
        {"method": target, "params": {"action": "note", "text": "pushed"}},
    ]
    for doc in docs:
        pub.send_multipart(bus_frames(target, json.dumps(doc, ensure_ascii=False).encode("gbk"),
                                      props, b"", uuid.uuid4().bytes))
    pub.send_multipart(bus_frames(target, json.dumps({"method": target, "params": {"action": "note", "text": "broadcast"}}).encode("gbk"),
                                  dict(props, mode="P"), b"", uuid.uuid4().bytes))


def mode_broker(pull_ep, pub_ep):
    ctx = zmq.Context()
    pull = ctx.socket(zmq.PULL)
    pull.bind(pull_ep)
    pub = ctx.socket(zmq.PUB)
    pub.bind(pub_ep)
    out(event="ready")
    while True:
        frames = pull.recv_multipart()
        pub.send_multipart(frames)
        if len(frames) != 5:
            continue
        key = frames[0].decode("latin-1")
        props = decode_props(frames[3])
        if key == "echo.service" and "S" in props.get("mode", ""):
            time.sleep(0.001)
            pub.send_multipart(bus_frames(props["from"], b"re:" + frames[4],
                                          {"from": "echo.service", "mode": "S", "msgtype": "J"},
                                          b"", frames[2]))
        elif key == "peer.stub":
            text = frames[4].decode("gbk")
            event = {"event": "stub", "props": props, "uuid": frames[2].hex()}
            try:
                doc = json.loads(text)
                event["doc"] = doc
            except ValueError:
                event["text"] = text
                out(**event)
                continue
            out(**event)
            params = doc.get("params", {}) if isinstance(doc.get("params"), dict) else {}
            if params.get("action") == "run_script":
                run_script(pub, params.get("target"))
            elif "params" in doc and doc.get("id"):
                stub_reply(pub, frames, props, doc)


def main():
    mode = sys.argv[1]
    args = sys.argv[2:]
    modes = {"pub": mode_pub, "sub": mode_sub, "pull": mode_pull, "push": mode_push,
             "router": mode_router, "dealer": mode_dealer, "collect": mode_collect,
             "token": mode_token, "broker": mode_broker}
    try:
        modes[mode](*args)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
