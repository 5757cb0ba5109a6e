#!/usr/bin/python3
"""An independent gateway peer, written from the byte layout of the gateway
frame alone: a 13-byte header (head byte, total length u32 LE, packet type,
payload layout, compression, encryption, meta length u32 LE), the meta
message and the data section (snappy, then RSA/DES/AES, then Base64).
Protobuf messages are encoded and decoded by hand here.

  gateway_peer.py serve PORT_FILE      a gateway: answers the login steps,
                                       requests and heartbeats of a client
  gateway_peer.py client PORT          a client of a gateway service: every
                                       layout, compression and cipher

Every frame received is re-encoded from its decoded fields and compared byte
for byte with what arrived; a difference is printed as "MISMATCH" and (in
serve mode) answered with error 1999. The exit status is 0 only when every
check held.
"""

import base64
import json
import os
import socket
import struct
import sys
import threading
import time
import warnings

warnings.filterwarnings("ignore")

import snappy  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

HEAD = 0x0D
FAILURES = []


def fail(text):
    FAILURES.append(text)
    print("MISMATCH " + text, flush=True)


# ---- protobuf wire format, by hand --------------------------------------------

def varint(n):
    out = bytearray()
    n &= (1 << 64) - 1
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(data, pos):
    shift = 0
    result = 0
    while True:
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, pos
        shift += 7


def encode(fields):
    """fields: list of (number, kind, value) in number order; kind 'v' for a
    varint, 's' for bytes/str. Default values are left out, like proto3."""
    out = bytearray()
    for number, kind, value in fields:
        if kind == "v":
            if value:
                out += varint(number << 3) + varint(value)
        else:
            if isinstance(value, str):
                value = value.encode()
            if value:
                out += varint((number << 3) | 2) + varint(len(value)) + value
    return bytes(out)


def decode(data):
    """field number -> value (int or bytes); the last one wins."""
    fields = {}
    pos = 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 2:
            n, pos = read_varint(data, pos)
            value = data[pos:pos + n]
            pos += n
        elif wire == 5:
            value = data[pos:pos + 4]
            pos += 4
        elif wire == 1:
            value = data[pos:pos + 8]
            pos += 8
        else:
            raise ValueError("wire type %d" % wire)
        fields[number] = value
    return fields


def s(fields, n):
    return fields.get(n, b"").decode()


# RequestMeta: 1 service_name, 2 method_name, 3 tracing_key, 4 method_type,
# 5 context_id, 6 channel_key, 7 service_type, 8 pack_time.
def request_meta(service, method, context_id, pack_time, tracing="", channel_key="", service_type=0):
    return encode([(1, "s", service), (2, "s", method), (3, "s", tracing), (5, "s", context_id),
                   (6, "s", channel_key), (7, "v", service_type), (8, "v", pack_time)])


# ResponseMeta: 1 error_code, 2 error_text, 3 is_last, 4 method_type,
# 5 context_id, 6 tracing_key, 7 service_name, 8 method_name, 9 pack_time.
def response_meta(context_id, pack_time, is_last=True, error_code=0, error_text="", tracing="", service="",
                  method=""):
    return encode([(1, "v", error_code), (2, "s", error_text), (3, "v", 1 if is_last else 0),
                   (5, "s", context_id), (6, "s", tracing), (7, "s", service), (8, "s", method),
                   (9, "v", pack_time)])


# PushMeta: 2 method_name, 4 pack_time, 5 method_suffix.
def push_meta(method, pack_time, suffix=""):
    return encode([(2, "s", method), (4, "v", pack_time), (5, "s", suffix)])


def layout(type_name, body):
    name = type_name.encode()
    return struct.pack("<i", len(name) + 1) + name + b"\0" + body


def split_layout(data):
    if len(data) < 4:
        return "", b""
    n = struct.unpack("<i", data[:4])[0]
    if n < 1 or len(data) - 4 <= n:
        return "", b""
    return data[4:4 + n - 1].decode(), data[4 + n:]


# ---- ciphers -----------------------------------------------------------------

def des_key(key):
    k = key.encode() if isinstance(key, str) else key
    if len(k) <= 8:
        return k.ljust(8, b"\0")
    if len(k) <= 16:
        k = k.ljust(16, b"\0")
        return k + k[:8]
    return k[:24].ljust(24, b"\0")


def des_encrypt(data, key):
    if len(data) % 8 == 0:
        data = data + b"\x08" * 8
    else:
        data = data + b"\0" * (8 - len(data) % 8)
    enc = Cipher(algorithms.TripleDES(des_key(key)), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def des_decrypt(data, key):
    dec = Cipher(algorithms.TripleDES(des_key(key)), modes.ECB()).decryptor()
    return dec.update(data) + dec.finalize()


def aes_encrypt(data, key):
    k = key.encode()
    if len(data) % 16:
        data = data + b"\0" * (16 - len(data) % 16)
    enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def aes_decrypt(data, key):
    dec = Cipher(algorithms.AES(key.encode()), modes.ECB()).decryptor()
    return dec.update(data) + dec.finalize()


def proto_len(body):
    """Where a protobuf message followed by zero bytes ends: at the first
    zero key."""
    pos = 0
    while pos < len(body):
        if body[pos] == 0:
            return pos
        key, pos = read_varint(body, pos)
        wire = key & 7
        if wire == 0:
            _, pos = read_varint(body, pos)
        elif wire == 2:
            n, pos = read_varint(body, pos)
            pos += n
        elif wire == 5:
            pos += 4
        elif wire == 1:
            pos += 8
        else:
            return len(body)
    return len(body)


def strip_padding(plain, encryption, proto):
    """The cipher's padding: DES's block of 0x08 bytes, else the zero bytes
    after the content (the peer reads where its content ends)."""
    if encryption == 3 and plain.endswith(b"\x08" * 8):
        return plain[:-8]
    if proto == 1 and len(plain) >= 4:
        n = struct.unpack("<i", plain[:4])[0]
        if 1 <= n < len(plain) - 4:
            return plain[:4 + n + proto_len(plain[4 + n:])]
        return plain
    return plain.rstrip(b"\0")


def wire_data(plain, compress, encryption, key, public_key=None):
    if not plain:
        return b""
    data = snappy.compress(plain) if compress in (1, 2, 3) else plain
    if encryption == 1:
        return base64.b64encode(data)
    if encryption == 2:
        return base64.b64encode(public_key.encrypt(data, padding.PKCS1v15()))
    if encryption == 3:
        return base64.b64encode(des_encrypt(data, key))
    if encryption == 4:
        return base64.b64encode(aes_encrypt(data, key))
    return data


def plain_data(wire, compress, encryption, key, private_key=None, proto=1):
    if not wire:
        return b""
    data = wire
    if encryption == 1:
        data = base64.b64decode(wire)
    elif encryption == 2:
        data = private_key.decrypt(base64.b64decode(wire), padding.PKCS1v15())
    elif encryption == 3:
        data = des_decrypt(base64.b64decode(wire), key)
    elif encryption == 4:
        data = aes_decrypt(base64.b64decode(wire), key)
    if encryption in (3, 4):
        if compress in (1, 2, 3):
            if encryption == 3 and data.endswith(b"\x08" * 8):
                data = data[:-8]
            # snappy tells its own end: drop trailing zero bytes until it reads.
            for cut in range(0, 16):
                try:
                    return snappy.uncompress(data[:len(data) - cut] if cut else data)
                except Exception:
                    continue
            raise ValueError("snappy data does not uncompress")
        data = strip_padding(data, encryption, proto)
    elif compress in (1, 2, 3):
        data = snappy.uncompress(data)
    return data


# ---- frames ------------------------------------------------------------------

def frame(packet, proto, compress, encryption, meta, data, head=HEAD):
    total = 13 + len(meta) + len(data)
    return (bytes([head]) + struct.pack("<I", total) + bytes([packet, proto, compress, encryption])
            + struct.pack("<I", len(meta)) + meta + data)


def heartbeat(head=HEAD):
    return frame(6, 1, 0, 1, b"", b"", head)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_frame(self, timeout=10.0):
        """(header tuple, meta, data, raw bytes) of the next frame."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buf) >= 13:
                total = struct.unpack("<I", self.buf[1:5])[0]
                if len(self.buf) >= total:
                    raw = self.buf[:total]
                    self.buf = self.buf[total:]
                    head, packet, proto, compress, enc = raw[0], raw[5], raw[6], raw[7], raw[8]
                    meta_len = struct.unpack("<I", raw[9:13])[0]
                    return (head, packet, proto, compress, enc), raw[13:13 + meta_len], raw[13 + meta_len:], raw
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def send(self, data):
        self.sock.sendall(data)


# ---- serve: a gateway for the framework's client --------------------------------

def serve(port_file):
    private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    public_pem = private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    # The encryption and compression this gateway asks for: from the
    # environment, so one test can try each.
    want_enc = int(os.environ.get("GW_PEER_ENCRYPTION", "3"))
    want_compress = int(os.environ.get("GW_PEER_COMPRESS", "1"))
    auth_code = int(os.environ.get("GW_PEER_AUTH_CODE", "0"))
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve_connection, daemon=True,
                         args=(Conn(sock), private_key, public_pem, want_enc, want_compress, auth_code)).start()


def serve_connection(conn, private_key, public_pem, want_enc, want_compress, auth_code):
    key = "40596173"
    while True:
        try:
            (head, packet, proto, compress, enc), meta, data, raw = conn.read_frame(timeout=3600)
        except (EOFError, OSError):
            return
        if head != HEAD:
            fail("head byte %d" % head)
        if packet == 6:
            if raw != heartbeat():
                fail("heartbeat bytes %s" % raw.hex())
            print("HEARTBEAT", flush=True)
            continue
        m = decode(meta)
        context_id = s(m, 5)
        service, method = s(m, 1), s(m, 2)
        # The request meta, re-encoded from its fields, must equal the bytes.
        expected_meta = request_meta(service, method, context_id, m.get(8, 0), s(m, 3), s(m, 6), m.get(7, 0))
        if expected_meta != meta:
            fail("request meta %s != %s" % (meta.hex(), expected_meta.hex()))
        try:
            plain = plain_data(data, compress, enc, key, private_key, proto)
        except Exception as e:  # noqa: BLE001
            fail("data of %s: %s" % (method, e))
            plain = b""
        if proto == 1 and plain:
            # The layout read exactly: length, name, a zero byte, the body.
            n = struct.unpack("<i", plain[:4])[0]
            type_name, body = plain[4:4 + n - 1].decode(), plain[4 + n:]
            if n < 1 or plain[3 + n] != 0 or plain != layout(type_name, body):
                fail("layout of %s" % method)
        else:
            type_name, body = "", plain
        if enc in (0, 1, 3, 4):
            # Deterministic ciphers: the whole frame again from the fields.
            again = frame(packet, proto, compress, enc, meta, wire_data(plain, compress, enc, key))
            if again != raw:
                fail("frame of %s differs: %s != %s" % (method, raw.hex(), again.hex()))
        reply_enc, reply_compress = 1, 0
        error_code, error_text = 0, ""
        payload = b""
        reply_type = ""
        if packet == 1:
            if method != "ProtocolConfirm" or type_name != "kel.rpc.gw.ProtocolConfirmReq" or body:
                fail("ProtocolConfirm request %r %r %r" % (method, type_name, body))
            if (proto, compress, enc) != (1, 0, 1):
                fail("ProtocolConfirm header %r" % ((proto, compress, enc),))
            reply_type = "kel.rpc.gw.ProtocolConfirmRsp"
            payload = encode([(2, "s", public_pem), (3, "v", want_compress), (4, "v", want_enc)])
        elif packet == 2:
            if enc != 2 or type_name != "gateway.auth.ProtocolAuthReq":
                fail("ProtocolAuth request enc %d type %r" % (enc, type_name))
            key = s(decode(body), 1)
            print("KEY_LENGTH %d" % len(key), flush=True)
            reply_type = "gateway.auth.ProtocolAuthRsp"
            payload = encode([(1, "v", auth_code), (2, "s", "refused" if auth_code else "")])
        elif packet == 4:
            print("LOGIN %s %s %s" % (service, method, body.decode(errors="replace")), flush=True)
            if (enc, compress) != ({1: 1, 2: 2, 3: 3, 4: 4}.get(want_enc, 0), 1 if want_compress in (1, 2, 3) else 0):
                fail("login header enc %d compress %d" % (enc, compress))
            reply_enc, reply_compress = enc, compress
            reply_type = "kel.rpc.SubscribeRsp"
            payload = encode([(2, "s", "welcome")])
        else:
            # An ordinary request: SubscribeReq {topic = 1}; the answer mirrors it.
            reply_enc, reply_compress = enc, compress
            topic = s(decode(body), 1) if proto == 1 else json.loads(plain.decode() or "{}").get("topic", "")
            print("REQUEST %s %s %d %d %d" % (method, topic, proto, compress, enc), flush=True)
            if method == "Fail":
                error_code, error_text = 1002, "peer refused"
            elif proto == 1:
                reply_type = "kel.rpc.SubscribeRsp"
                payload = encode([(1, "s", topic), (2, "s", "gw:" + topic)])
            else:
                payload = json.dumps({"topic": topic, "content": "gw:" + topic}, separators=(",", ":")).encode()
            if method == "Push":
                pushed = layout("kel.rpc.SubscribeRsp", encode([(2, "s", "pushed:" + topic)]))
                conn.send(frame(9, 1, 0, 1, push_meta("pushed", int(time.time() * 1e6)),
                                wire_data(pushed, 0, 1, key)))
        if FAILURES and not error_code:
            error_code, error_text = 1999, "peer: " + FAILURES[-1]
        plain_reply = layout(reply_type, payload) if reply_type else payload
        if error_code:
            plain_reply = b""
        rmeta = response_meta(context_id, int(time.time() * 1e6), True, error_code, error_text)
        out = frame(8 if packet == 7 else packet, proto, reply_compress, reply_enc, rmeta,
                    wire_data(plain_reply, reply_compress, reply_enc, key))
        # A heartbeat in front of the reply, in the same write.
        conn.send(heartbeat() + out)


# ---- client: the framework's gateway service ------------------------------------

def client(port):
    key = os.environ.get("GW_PEER_KEY", "0123456789abcdef")
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = Conn(sock)
    service = os.environ.get("GW_PEER_SERVICE", "")
    context = 100
    for proto in (1, 0):
        for compress in (0, 1, 2, 3):
            for enc in (0, 1, 3, 4):
                for topic in ("", "t", "1234567", "exactly8", "a-much-longer-topic-" * 8):
                    context += 1
                    if proto == 1:
                        plain = layout("kel.rpc.SubscribeReq", encode([(1, "s", topic)]))
                    else:
                        plain = ('{"topic":"%s"}' % topic).encode()
                    meta = request_meta(service, "Echo", str(context), int(time.time() * 1e6))
                    # Heartbeats in front of the request, in the same write.
                    conn.send(heartbeat() + frame(7, proto, compress, enc, meta,
                                                  wire_data(plain, compress, enc, key)))
                    (head, packet, rproto, rcompress, renc), rmeta, rdata, raw = conn.read_frame()
                    label = "proto %d compress %d enc %d len %d" % (proto, compress, enc, len(topic))
                    if (head, packet, rproto, rcompress, renc) != (HEAD, 8, proto, compress, enc):
                        fail("reply header %r for %s" % ((head, packet, rproto, rcompress, renc), label))
                        continue
                    m = decode(rmeta)
                    if s(m, 5) != str(context) or m.get(3) != 1 or m.get(1, 0) != 0:
                        fail("reply meta %r for %s" % (m, label))
                        continue
                    expected_meta = response_meta(str(context), m.get(9, 0), True, 0, "", "", service, "Echo")
                    if expected_meta != rmeta:
                        fail("reply meta bytes %s != %s for %s" % (rmeta.hex(), expected_meta.hex(), label))
                    if proto == 1:
                        body = encode([(1, "s", topic), (2, "s", "echo:" + topic)])
                        expected_plain = layout("kel.rpc.SubscribeRsp", body)
                    else:
                        # JSON with default values left out.
                        if topic:
                            expected_plain = ('{"topic":"%s","content":"echo:%s"}' % (topic, topic)).encode()
                        else:
                            expected_plain = b'{"content":"echo:"}'
                    expected = frame(8, proto, compress, enc, expected_meta,
                                     wire_data(expected_plain, compress, enc, key))
                    if expected != raw:
                        fail("reply bytes for %s: %s != %s" % (label, raw.hex(), expected.hex()))
    # An idle connection gets the server's heartbeat (13 bytes, head 0x0D).
    if os.environ.get("GW_PEER_WAIT_HEARTBEAT"):
        (head, packet, *_), _, _, raw = conn.read_frame(timeout=20)
        if raw != heartbeat():
            fail("server heartbeat %s" % raw.hex())
        else:
            print("SERVER_HEARTBEAT", flush=True)
    sock.close()
    print("CHECKED %d" % (context - 100), flush=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "client":
        client(int(sys.argv[2]))
        sys.exit(1 if FAILURES else 0)
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
