#!/usr/bin/python3
"""A peer of the framework's own protocol, written from the wire format alone.

Frames are a 4-byte little-endian total length (counting itself) and a
serialized kel.rpc.RpcMessage. Message classes come from protoc --python_out
run on the schema folder into a temporary directory.

Bodies: serialize type 1 protobuf, 2 JSON (field names as keys); then every
encryption type but 0 and 4 is DES-ECB with PKCS#5 padding under the 8-byte
key of KEL_SPECIAL_KEY, Base64-encoded; then compress type 1 snappy, 2 raw
deflate, 3 gzip, while 0 and 5 snappy-compress texts of 10240 bytes or more
(and say 1 on the wire).

--mode server: answers requests (Echo, Fail, Push, Stream, Bye) of the
program that listens on --port.
--mode client: sends every combination of encodings to the program on
--port, checks its replies, errors and pushes, and exits 0 when all held.
"""

import argparse
import base64
import glob
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import snappy
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

THRESHOLD = 10240


def load_schemas(proto_dir, protoc):
    # The generated modules are loaded at once, then their folder goes: a
    # peer is often killed, and would leave it behind.
    out = tempfile.mkdtemp(prefix="kel_codec_peer_")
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


def des_key():
    key = os.environ.get("KEL_SPECIAL_KEY", "").encode()
    if len(key) != 8:
        raise SystemExit("KEL_SPECIAL_KEY must hold 8 bytes")
    return key


def encrypt(text):
    padder = padding.PKCS7(64).padder()
    data = padder.update(text) + padder.finalize()
    enc = Cipher(algorithms.TripleDES(des_key()), modes.ECB()).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize())


def decrypt(text):
    dec = Cipher(algorithms.TripleDES(des_key()), modes.ECB()).decryptor()
    data = dec.update(base64.b64decode(text)) + dec.finalize()
    unpadder = padding.PKCS7(64).unpadder()
    return unpadder.update(data) + unpadder.finalize()


def compress(text, kind):
    if kind == 1:
        return snappy.compress(text)
    if kind in (2, 3):
        c = zlib.compressobj(6, zlib.DEFLATED, -15 if kind == 2 else 31)
        return c.compress(text) + c.flush()
    raise ValueError("compress type %d" % kind)


def uncompress(text, kind):
    if kind == 1:
        return snappy.uncompress(text)
    if kind in (2, 3):
        return zlib.decompressobj(-15 if kind == 2 else 31).decompress(text)
    raise ValueError("compress type %d" % kind)


def serialize(msg, kind):
    if kind == 1:
        return msg.SerializeToString()
    if kind == 2:
        # Field names as keys, in field order, only what is set.
        fields = {f.name: v for f, v in msg.ListFields()}
        return json.dumps(fields, separators=(",", ":")).encode()
    raise ValueError("serialize type %d" % kind)


def parse(cls, data, kind):
    msg = cls()
    if kind == 1:
        msg.ParseFromString(data)
    else:
        for name, value in json.loads(data.decode()).items():
            setattr(msg, name, value)
    return msg


def encode_body(msg, envelope):
    """Encodes msg by the envelope's types; may set compress type 1."""
    text = serialize(msg, envelope.serialize_type)
    if envelope.encryption_type not in (0, 4):
        text = encrypt(text)
    if envelope.compress_type in (0, 5):
        if len(text) >= THRESHOLD:
            text = compress(text, 1)
            envelope.compress_type = 1
    else:
        text = compress(text, envelope.compress_type)
    return text


def decode_body(data, envelope):
    if envelope.compress_type not in (0, 5):
        data = uncompress(data, envelope.compress_type)
    if envelope.encryption_type not in (0, 4):
        data = decrypt(data)
    return data


def now_us():
    return int(time.time() * 1000000)


class Link:
    def __init__(self, port):
        deadline = time.time() + 10
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.settimeout(30)

    def read_exact(self, n):
        chunks = []
        while n > 0:
            chunk = self.sock.recv(n)
            if not chunk:
                return None
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def read_frame(self, kel_pb2):
        head = self.read_exact(4)
        if head is None:
            return None
        (total,) = struct.unpack("<i", head)
        body = self.read_exact(total - 4)
        if body is None:
            return None
        envelope = kel_pb2.RpcMessage()
        envelope.ParseFromString(body)
        return envelope

    def send(self, envelope):
        body = envelope.SerializeToString()
        self.sock.sendall(struct.pack("<i", len(body) + 4) + body)


def run_server(link, kel_pb2, rpc_pb2):
    """Answers the requests of our client codec."""
    while True:
        request_env = link.read_frame(kel_pb2)
        if request_env is None:
            return 0
        request = request_env.request
        method = request.method_name
        if method == "Bye":
            return 0
        body = decode_body(request.serialized_request, request_env)
        if request.type_name != "kel.rpc.SubscribeRsp":
            raise SystemExit("unexpected request type " + request.type_name)
        received = parse(rpc_pb2.SubscribeRsp, body, request_env.serialize_type)
        report = "|s%d|c%d|e%d|id%d|svc:%s|trace:%s|auth:%s|last:%d" % (
            request_env.serialize_type, request_env.compress_type, request_env.encryption_type,
            request.id, request.service_name, request.tracing_key, request.authentication_data,
            int(request_env.is_last))

        def reply(topic, is_last=True, push=None):
            env = kel_pb2.RpcMessage()
            env.is_last = is_last
            env.serialize_type = request_env.serialize_type
            env.compress_type = request_env.compress_type
            env.encryption_type = request_env.encryption_type
            env.pack_time = now_us()
            setattr(env, "from", "python-peer")
            response = env.response
            response.id = 0 if push else request.id
            response.tracing_key = request.tracing_key
            out = rpc_pb2.SubscribeRsp(topic=topic, content=received.content)
            response.type_name = "kel.rpc.SubscribeRsp"
            response.serialized_response = encode_body(out, env)
            if push:
                env.push_topic_name, env.push_topic_suffix = push
            link.send(env)

        if method == "Echo":
            reply("echo:" + received.topic + report)
        elif method == "Fail":
            env = kel_pb2.RpcMessage(is_last=True, pack_time=now_us())
            env.response.id = request.id
            env.response.error.code = 7
            env.response.error.message = ("peer refused " + received.topic).encode()
            link.send(env)
        elif method == "Push":
            reply("pushed:" + received.topic, push=("news", "sfx"))
            reply("echo:" + received.topic + report)
        elif method == "Stream":
            reply("part1:" + received.topic, is_last=False)
            reply("part2:" + received.topic, is_last=True)
        else:
            raise SystemExit("unexpected method " + method)


def run_client(link, kel_pb2, rpc_pb2):
    """Drives our service codec and checks what comes back."""
    failures = []
    checks = 0

    def check(cond, text):
        nonlocal checks
        checks += 1
        if not cond:
            failures.append(text)

    next_id = [1000]

    def send_request(method, topic, content, ser, comp, enc, service="codec.peer.service"):
        env = kel_pb2.RpcMessage(is_last=True, serialize_type=ser, compress_type=comp, encryption_type=enc,
                                 pack_time=now_us())
        req = env.request
        next_id[0] += 10
        req.id = next_id[0]
        req.service_name = service
        req.method_name = method
        req.tracing_key = "x-b3-traceid:peer%d" % req.id
        req.authentication_data = "peer-auth"
        req.type_name = "kel.rpc.SubscribeRsp"
        req.serialized_request = encode_body(rpc_pb2.SubscribeRsp(topic=topic, content=content), env)
        link.send(env)
        return req.id

    def read_reply():
        env = link.read_frame(kel_pb2)
        if env is None:
            raise SystemExit("connection closed early")
        return env

    sizes = {"small": 40, "large": 15000}
    for ser in (1, 2):
        for comp in (0, 1, 2, 3, 5):
            for enc in (0, 4, 1, 7):
                for label, size in sizes.items():
                    case = "s%d c%d e%d %s" % (ser, comp, enc, label)
                    content = ("%s-" % case) * (size // len(case)) if size else ""
                    rid = send_request("Echo", case, content, ser, comp, enc)
                    env = read_reply()
                    check(env.WhichOneof("Body") == "response", case + ": body")
                    resp = env.response
                    check(resp.id == rid, case + ": id %d" % resp.id)
                    check(resp.tracing_key == "x-b3-traceid:peer%d" % rid, case + ": tracing key")
                    check(env.serialize_type == ser, case + ": serialize %d" % env.serialize_type)
                    check(env.encryption_type == enc, case + ": encryption %d" % env.encryption_type)
                    check(env.is_last, case + ": is_last")
                    check(env.pack_time > 0, case + ": pack_time")
                    check(getattr(env, "from") == "codec-peer-test", case + ": from")
                    check(resp.type_name == "kel.rpc.SubscribeRsp", case + ": type name")
                    body = resp.serialized_response
                    # What the wire type must be: the automatic threshold
                    # counts the enciphered text.
                    plain = serialize(rpc_pb2.SubscribeRsp(topic="re:" + case, content=content), ser)
                    text_len = len(encrypt(plain)) if enc not in (0, 4) else len(plain)
                    if comp in (0, 5):
                        want = 1 if text_len >= THRESHOLD else comp
                    else:
                        want = comp
                    check(env.compress_type == want, case + ": compress %d want %d" % (env.compress_type, want))
                    got = parse(rpc_pb2.SubscribeRsp, decode_body(body, env), env.serialize_type)
                    check(got.topic == "re:" + case, case + ": topic " + got.topic)
                    check(got.content == content, case + ": content")

    # An error reply: code and text, no body, no compression.
    rid = send_request("Fail", "boom", "", 1, 3, 1)
    env = read_reply()
    check(env.response.id == rid, "error id")
    check(env.response.WhichOneof("Body") == "error", "error body")
    check(env.response.error.code == 202, "error code %d" % env.response.error.code)
    check(env.response.error.message == b"refused boom", "error text %r" % env.response.error.message)
    check(env.compress_type == 0 and env.encryption_type == 0, "error types")

    # A request for another service is refused with NoSuchService.
    rid = send_request("Echo", "lost", "", 1, 0, 0, service="other.service")
    env = read_reply()
    check(env.response.error.code == 1, "wrong service code %d" % env.response.error.code)
    check(b"other.service got, but expect [codec.peer.service] method:Echo" in env.response.error.message,
          "wrong service text %r" % env.response.error.message)

    # A push, then the reply of the same call.
    for ser in (1, 2):
        rid = send_request("Push", "p%d" % ser, "x" * 20000, ser, 0, 0)
        env = read_reply()
        check(env.push_topic_name == "news" and env.push_topic_suffix == "sfx", "push topic")
        check(env.response.id == 0, "push id")
        check(env.serialize_type == 1, "push serialize (service default) %d" % env.serialize_type)
        check(env.compress_type == 1, "large push compressed %d" % env.compress_type)
        pushed = parse(rpc_pb2.SubscribeRsp, decode_body(env.response.serialized_response, env),
                       env.serialize_type)
        check(pushed.topic == "pushed:p%d" % ser and pushed.content == "x" * 20000, "push body")
        env = read_reply()
        check(env.response.id == rid and not env.push_topic_name, "reply after push")

    link.send(kel_pb2.RpcMessage(request=kel_pb2.Request(method_name="Bye")))
    for failure in failures:
        print("FAILED:", failure)
    print("%d checks, %d failed" % (checks, len(failures)))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--protoc", default="protoc")
    parser.add_argument("--mode", choices=("server", "client"), required=True)
    args = parser.parse_args()
    kel_pb2, rpc_pb2 = load_schemas(args.proto_dir, args.protoc)
    link = Link(args.port)
    if args.mode == "server":
        return run_server(link, kel_pb2, rpc_pb2)
    return run_client(link, kel_pb2, rpc_pb2)


if __name__ == "__main__":
    sys.exit(main())
