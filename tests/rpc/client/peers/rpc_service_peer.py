#!/usr/bin/python3
"""A service of the framework's own protocol, written from the wire format alone.

Frames are a 4-byte little-endian total length (counting itself) and a
serialized kel.rpc.RpcMessage; bodies are protobuf (serialize type 1), not
compressed or enciphered. Message classes come from protoc --python_out run
on the schema folder into a temporary directory.

It listens on 127.0.0.1 (--port, 0 for a free one), prints "PORT <n>" once
listening, and serves every connection on a thread of its own; with
--tls-cert and --tls-key every connection is TLS first. Requests are
SubscribeReq (the topic carries the argument), replies SubscribeRsp:

  Echo      content "conn=<n>", the connection's number (from 1)
  Fail      an Error reply; topic "<code>|<text>"
  Sleep     the echo after <topic> milliseconds
  Silent    no reply
  Drop      closes the connection without a reply
  Oneway    counted, no reply
  Stream    <topic> frames, the last one final, contents "part-<i>"
  Push      the echo, then a push of topic <topic> carrying a SubscribeRsp
  Stats     content: JSON of accepted, closed, oneway counts and topics
  inner_subscribe / inner_unsubscribe   recorded, answered with the topic
"""

import argparse
import glob
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time


def load_schemas(proto_dir, protoc):
    # The generated modules are loaded at once, then their folder goes: a
    # peer is often killed, and would leave it behind.
    out = tempfile.mkdtemp(prefix="kel_client_peer_")
    try:
        protos = sorted(glob.glob(os.path.join(proto_dir, "*.proto")))
        subprocess.check_call([protoc, "--python_out=" + out, "-I" + proto_dir] + protos)
        sys.path.insert(0, out)
        import kel_pb2  # noqa: E402
        import rpc_pb2  # noqa: E402
    finally:
        if out in sys.path:
            sys.path.remove(out)
        shutil.rmtree(out, ignore_errors=True)
    return kel_pb2, rpc_pb2


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.accepted = 0
        self.closed = 0
        self.oneway = 0
        self.subscribed = []
        self.unsubscribed = []


def read_exact(sock, n):
    chunks = []
    while n > 0:
        try:
            chunk = sock.recv(n)
        except OSError:
            return None
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def serve(sock, number, state, kel_pb2, rpc_pb2, tls):
    if tls is not None:
        try:
            sock = tls.wrap_socket(sock, server_side=True)
        except (OSError, ssl.SSLError):
            sock.close()
            with state.lock:
                state.closed += 1
            return
    send_lock = threading.Lock()

    def send(env):
        body = env.SerializeToString()
        with send_lock:
            sock.sendall(struct.pack("<i", len(body) + 4) + body)

    def reply(request, message, is_last=True, push_topic=None):
        env = kel_pb2.RpcMessage()
        env.is_last = is_last
        env.serialize_type = 1
        env.pack_time = int(time.time() * 1000000)
        setattr(env, "from", "python-peer")
        env.response.id = 0 if push_topic else request.id
        env.response.type_name = message.DESCRIPTOR.full_name
        env.response.serialized_response = message.SerializeToString()
        if push_topic:
            env.push_topic_name = push_topic
        send(env)

    def reply_error(request, code, text):
        env = kel_pb2.RpcMessage()
        env.is_last = True
        env.serialize_type = 1
        env.response.id = request.id
        env.response.error.code = code
        env.response.error.message = text.encode()
        send(env)

    def answer(request, topic, content):
        rsp = rpc_pb2.SubscribeRsp()
        rsp.topic = topic
        rsp.content = content
        reply(request, rsp)

    while True:
        head = read_exact(sock, 4)
        if head is None:
            break
        (total,) = struct.unpack("<i", head)
        body = read_exact(sock, total - 4)
        if body is None:
            break
        if total == 4:
            continue  # heartbeat
        env = kel_pb2.RpcMessage()
        env.ParseFromString(body)
        if not env.HasField("request"):
            continue
        request = env.request
        method = request.method_name
        if request.type_name == "kel.rpc.UnsubscribeReq":
            arg = rpc_pb2.UnsubscribeReq()
        else:
            arg = rpc_pb2.SubscribeReq()
        arg.ParseFromString(request.serialized_request)
        topic = arg.topic

        if method == "Echo":
            answer(request, topic, "conn=%d" % number)
        elif method == "Fail":
            code, _, text = topic.partition("|")
            reply_error(request, int(code), text)
        elif method == "Sleep":
            delay = int(topic) / 1000.0

            def late(request=request, topic=topic, delay=delay):
                time.sleep(delay)
                try:
                    answer(request, topic, "conn=%d" % number)
                except OSError:
                    pass

            threading.Thread(target=late, daemon=True).start()
        elif method == "Silent":
            pass
        elif method == "Drop":
            break
        elif method == "Oneway":
            with state.lock:
                state.oneway += 1
        elif method == "Stream":
            n = int(topic)
            for i in range(n):
                rsp = rpc_pb2.SubscribeRsp()
                rsp.topic = topic
                rsp.content = "part-%d" % i
                reply(request, rsp, is_last=(i == n - 1))
        elif method == "Push":
            answer(request, topic, "conn=%d" % number)
            rsp = rpc_pb2.SubscribeRsp()
            rsp.topic = topic
            rsp.content = "pushed"
            reply(request, rsp, push_topic=topic)
        elif method == "Stats":
            with state.lock:
                text = json.dumps({"accepted": state.accepted, "closed": state.closed,
                                   "oneway": state.oneway, "subscribed": state.subscribed,
                                   "unsubscribed": state.unsubscribed})
            answer(request, topic, text)
        elif method == "inner_subscribe":
            with state.lock:
                state.subscribed.append(topic)
            answer(request, topic, "subscribed")
        elif method == "inner_unsubscribe":
            with state.lock:
                state.unsubscribed.append(topic)
            rsp = rpc_pb2.UnsubscribeRsp()
            rsp.topic = topic
            rsp.content = "unsubscribed"
            reply(request, rsp)
        else:
            reply_error(request, 2, "method [%s] not found" % method)
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
    with state.lock:
        state.closed += 1


def main():
    # SIGTERM ends the peer normally.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--protoc", default="protoc")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    kel_pb2, rpc_pb2 = load_schemas(args.proto_dir, args.protoc)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    state = State()
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with state.lock:
            state.accepted += 1
            number = state.accepted
        threading.Thread(target=serve, args=(sock, number, state, kel_pb2, rpc_pb2, tls),
                         daemon=True).start()


if __name__ == "__main__":
    main()
