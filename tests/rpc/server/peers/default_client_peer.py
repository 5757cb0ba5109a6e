#!/usr/bin/python3
"""A client of the framework's own protocol, written from the wire format alone.

Frames are a 4-byte little-endian total length (counting itself) and a
serialized kel.rpc.RpcMessage; request bodies are protobuf (serialize type 1).
Message classes come from protoc --python_out run on the schema folder.

Usage: default_client_peer.py --port P --service NAME --proto-dir DIR

Runs each case of a fixed table on a connection of its own and prints one
JSON object per line: {"case", "code", "id", "content", "then"} where "then"
tells what the connection did after the reply: "closed" (the server closed
it within 1.3 s), "open" (it stayed open and a second Echo on it was
answered), or "silent". The cases run at the same time.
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


def load_schemas(proto_dir, protoc):
    # The generated modules are loaded at once, then their folder goes: a
    # peer is often killed, and would leave it behind.
    out = tempfile.mkdtemp(prefix="kel_server_peer_")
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


def read_exact(sock, n):
    chunks = []
    while n > 0:
        try:
            chunk = sock.recv(n)
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return b""
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_frame(sock, kel_pb2):
    """The next non-heartbeat envelope; b"" when closed, None on time-out."""
    while True:
        head = read_exact(sock, 4)
        if not head:
            return head
        (total,) = struct.unpack("<i", head)
        body = read_exact(sock, total - 4) if total > 4 else b""
        if body is None:
            return None
        if total == 4:
            continue
        env = kel_pb2.RpcMessage()
        env.ParseFromString(body)
        return env


def request(kel_pb2, rpc_pb2, service, method, topic, ident):
    env = kel_pb2.RpcMessage()
    env.serialize_type = 1
    env.request.id = ident
    env.request.service_name = service
    env.request.method_name = method
    arg = rpc_pb2.SubscribeReq()
    arg.topic = topic
    env.request.serialized_request = arg.SerializeToString()
    env.request.type_name = "kel.rpc.SubscribeReq"
    body = env.SerializeToString()
    return struct.pack("<i", len(body) + 4) + body


def run_case(port, service, kel_pb2, rpc_pb2, name, method, topic, raw=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=3)
    result = {"case": name, "code": None, "id": None, "content": None, "then": None}
    try:
        sock.sendall(raw if raw is not None else request(kel_pb2, rpc_pb2, service, method, topic, 1001))
        env = read_frame(sock, kel_pb2)
        if env == b"":
            result["then"] = "closed"
            return result
        if env is None:
            result["then"] = "silent"
            return result
        result["id"] = env.response.id
        if env.response.HasField("error"):
            result["code"] = env.response.error.code
            result["content"] = env.response.error.message.decode("utf-8", "replace")
        else:
            rsp = rpc_pb2.SubscribeRsp()
            rsp.ParseFromString(env.response.serialized_response)
            result["code"] = 0
            result["content"] = rsp.content
        # Closed by the server within the close delay (1000 ms)?
        sock.settimeout(1.3)
        after = read_frame(sock, kel_pb2)
        if after == b"":
            result["then"] = "closed"
            return result
        sock.settimeout(3)
        # Otherwise it must still answer.
        try:
            sock.sendall(request(kel_pb2, rpc_pb2, service, "Echo", "again", 1002))
        except OSError:
            result["then"] = "closed"
            return result
        nxt = read_frame(sock, kel_pb2)
        if nxt == b"":
            result["then"] = "closed"
        elif nxt is None:
            result["then"] = "silent"
        else:
            result["then"] = "open" if nxt.response.id == 1002 else "other"
        return result
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--protoc", default="protoc")
    args = parser.parse_args()
    kel_pb2, rpc_pb2 = load_schemas(args.proto_dir, args.protoc)
    cases = [
        ("echo", "Echo", "hi"),
        ("no_method", "Missing", "x"),
        ("fail_2", "Fail", "2|no method"),
        ("fail_102", "Fail", "102|thrown"),
        ("throw", "Throw", "boom"),
        ("fail_5", "Fail", "5|decode"),
        ("fail_101", "Fail", "101|undetermined"),
        ("fail_203", "Fail", "203|auth"),
        ("fail_205", "Fail", "205|unverified"),
        ("fail_7", "Fail", "7|other"),
    ]
    garbage = struct.pack("<i", 8) + b"\x0a\xff\xff\xff"
    jobs = [(name, method, topic, None) for name, method, topic in cases]
    jobs.append(("garbage", "", "", garbage))
    results = [None] * len(jobs)

    def work(i, job):
        name, method, topic, raw = job
        results[i] = run_case(args.port, args.service, kel_pb2, rpc_pb2, name, method, topic, raw)

    threads = [threading.Thread(target=work, args=(i, job)) for i, job in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result in results:
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
