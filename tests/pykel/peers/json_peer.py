#!/usr/bin/python3
"""A remote service for the kel_rpc tests, speaking the framework's own
protocol from the wire format alone: frames are a 4-byte little-endian total
length (counting itself) and a serialized kel.rpc.RpcMessage. Message classes
come from protoc --python_out run on the schema folder.

Requests are relayed JSON calls: the request body is JSON text and the reply
body is JSON text. Methods:
  Echo     replies the request unchanged
  Fail     error reply {"code": c, "text": t}
  Sleep    replies {"slept": ms} after {"ms": ms}
  Push     sends {"count"} topic messages on the caller's connection, then
           replies {"pushed": count}; each payload is {"prefix"} + index,
           typed {"type"} (an unknown type by default), empty with
           {"empty": true}, or, with
           {"known": true}, a kel.rpc.RpcRelay {type_name: prefix+index,
           serialized_data: the bytes 72 61 77 ff ...}
  NotJson  replies a body that is not JSON
  Unicode  replies {"name": "é中"} in UTF-8, unescaped
Anything else gets error 2.

Prints "PORT <n>" once listening on 127.0.0.1 and serves until its standard
input closes.
"""

import argparse
import glob
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def load_schemas(proto_dir, protoc):
    # The generated modules are loaded at once, then their folder goes: a
    # peer is often killed, and would leave it behind.
    out = tempfile.mkdtemp(prefix="kel_pykel_peer_")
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


class Connection:
    def __init__(self, sock, kel_pb2, rpc_pb2):
        self.sock = sock
        self.kel_pb2 = kel_pb2
        self.rpc_pb2 = rpc_pb2
        self.send_lock = threading.Lock()

    def read_exact(self, n):
        chunks = []
        while n > 0:
            chunk = self.sock.recv(n)
            if not chunk:
                return None
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def send(self, envelope):
        body = envelope.SerializeToString()
        with self.send_lock:
            self.sock.sendall(struct.pack("<i", len(body) + 4) + body)

    def envelope(self, request_env):
        env = self.kel_pb2.RpcMessage(is_last=True, pack_time=int(time.time() * 1e6))
        env.serialize_type = request_env.serialize_type
        setattr(env, "from", "pykel-peer")
        return env

    def reply(self, request_env, body):
        env = self.envelope(request_env)
        env.response.id = request_env.request.id
        env.response.type_name = request_env.request.type_name
        env.response.tracing_key = request_env.request.tracing_key
        env.response.serialized_response = body
        self.send(env)

    def error(self, request_env, code, text):
        env = self.envelope(request_env)
        env.response.id = request_env.request.id
        env.response.error.code = code
        env.response.error.message = text.encode()
        self.send(env)

    def push(self, request_env, topic, type_name, payload):
        env = self.envelope(request_env)
        env.serialize_type = 1
        env.push_topic_name = topic
        env.response.id = 0
        env.response.type_name = type_name
        env.response.serialized_response = payload
        self.send(env)

    def handle(self, request_env):
        request = request_env.request
        method = request.method_name
        if method in ("inner_subscribe", "inner_unsubscribe"):
            self.reply(request_env, b"")
            return
        try:
            args = json.loads(request.serialized_request.decode() or "null")
        except ValueError:
            self.error(request_env, 5, "request is not JSON")
            return
        if method == "Echo":
            self.reply(request_env, request.serialized_request)
        elif method == "Fail":
            self.error(request_env, int(args.get("code", 202)), args.get("text", "refused"))
        elif method == "Sleep":
            time.sleep(args["ms"] / 1000.0)
            self.reply(request_env, json.dumps({"slept": args["ms"]}).encode())
        elif method == "Push":
            for i in range(args["count"]):
                text = "%s%d" % (args.get("prefix", ""), i)
                if args.get("known"):
                    msg = self.rpc_pb2.RpcRelay(type_name=text, serialized_data=b"raw\xffbytes")
                    self.push(request_env, args["topic"], "kel.rpc.RpcRelay",
                              msg.SerializeToString())
                else:
                    payload = b"" if args.get("empty") else text.encode()
                    self.push(request_env, args["topic"], args.get("type", "demo.News"), payload)
            self.reply(request_env, json.dumps({"pushed": args["count"]}).encode())
        elif method == "NotJson":
            self.reply(request_env, b"this is not json")
        elif method == "Unicode":
            self.reply(request_env, '{"name": "é中"}'.encode())
        else:
            self.error(request_env, 2, "no method " + method)

    def serve(self):
        try:
            while True:
                head = self.read_exact(4)
                if head is None:
                    return
                (total,) = struct.unpack("<i", head)
                body = self.read_exact(total - 4)
                if body is None:
                    return
                env = self.kel_pb2.RpcMessage()
                env.ParseFromString(body)
                if env.WhichOneof("Body") != "request":
                    continue
                threading.Thread(target=self.handle, args=(env,), daemon=True).start()
        except OSError:
            return
        finally:
            self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--protoc", default="protoc")
    args = parser.parse_args()
    kel_pb2, rpc_pb2 = load_schemas(args.proto_dir, args.protoc)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept_loop():
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(sock, kel_pb2, rpc_pb2)
            threading.Thread(target=conn.serve, daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
