"""Raw HTTP/2 client (prior knowledge) that checks a server's connection
handling frame by frame: preface and SETTINGS with ACKs, PING, DATA on an
unknown stream (RST_STREAM), a large request body (WINDOW_UPDATE), header
blocks cut at every byte between HEADERS and CONTINUATION, and a connection
error (GOAWAY, then close). Exits 0 when all checks pass."""
import socket
import struct
import sys

from hpack import Encoder

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        n = int.from_bytes(self.buf[:3], "big")
        f = (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF, self.buf[9:9 + n])
        self.buf = self.buf[9 + n:]
        return f

    def expect(self, want_type, what, want_stream=None, skip=(8,)):
        while True:
            f = self.read_frame()
            if f is None:
                fail("connection closed while waiting for " + what)
            if f[0] == want_type and (want_stream is None or f[2] == want_stream):
                return f
            if f[0] not in skip:
                fail("unexpected frame %r while waiting for %s" % (f[:3], what))


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    port = int(sys.argv[1])
    c = Conn(port)
    enc = Encoder()
    c.send(PREFACE + frame(4, 0, 0))
    # Server SETTINGS (not ACK) and the connection WINDOW_UPDATE.
    t, flags, sid, payload = c.expect(4, "server SETTINGS", skip=())
    if flags & 1:
        fail("first SETTINGS is an ACK")
    c.send(frame(4, 1, 0))
    t, flags, sid, payload = c.expect(8, "connection WINDOW_UPDATE", skip=())
    if struct.unpack(">I", payload)[0] != 983041:
        fail("connection window increment %r" % payload)
    t, flags, sid, payload = c.expect(4, "SETTINGS ACK", skip=())
    if flags != 1:
        fail("SETTINGS not acknowledged")
    print("settings ok")

    c.send(frame(6, 0, 0, b"kelping1"))
    t, flags, sid, payload = c.expect(6, "PING ACK")
    if flags != 1 or payload != b"kelping1":
        fail("bad PING ACK")
    print("ping ok")

    c.send(frame(0, 0, 99, b"hello"))
    t, flags, sid, payload = c.expect(3, "RST_STREAM", want_stream=99)
    if struct.unpack(">I", payload)[0] != 5:
        fail("RST_STREAM error %r" % payload)
    print("rst_stream ok")

    def request_block(path, e=None):
        return (e or enc).encode([(":method", "POST"), (":scheme", "http"), (":path", path),
                           (":authority", "127.0.0.1:%d" % port), ("x-filler", "v" * 20)])

    # Large body: the server returns window after half of its stream window.
    body = b"x" * 140000
    c.send(frame(1, 4, 1, request_block("/echo")))
    for off in range(0, len(body), 16384):
        part = body[off:off + 16384]
        c.send(frame(0, 1 if off + 16384 >= len(body) else 0, 1, part))
    got_stream_update = got_conn_update = False
    response = b""
    while True:
        f = c.read_frame()
        if f is None:
            fail("closed during the large body")
        t, flags, sid, payload = f
        if t == 8 and sid == 1:
            got_stream_update = True
        elif t == 8 and sid == 0:
            got_conn_update = True
        elif t == 0 and sid == 1:
            response += payload
            if flags & 1:
                break
        elif t != 1:
            fail("unexpected frame %r" % (f[:3],))
    if not (got_stream_update and got_conn_update):
        fail("no WINDOW_UPDATE for the large body")
    if response != b"140000":
        fail("echo of the large body: %r" % response)
    print("window_update ok")

    # Header blocks cut at every byte between HEADERS and CONTINUATION.
    stream = 3
    size = len(request_block("/probe", Encoder()))
    for cut in range(0, size + 1):
        block = request_block("/cut%d" % cut)
        cut_at = min(cut, len(block))
        c.send(frame(1, 1, stream, block[:cut_at]) + frame(9, 4, stream, block[cut_at:]))
        t, flags, sid, payload = c.expect(0, "reply to a cut header block", want_stream=stream, skip=(1, 8))
        if payload != b"0":
            fail("cut %d: %r" % (cut, payload))
        stream += 2
    print("continuation ok")

    # A PING of 7 bytes is a connection error: GOAWAY, then the server closes.
    c.send(frame(6, 0, 0, b"1234567"))
    t, flags, sid, payload = c.expect(7, "GOAWAY", skip=(8, 1, 0))
    if struct.unpack(">I", payload[4:8])[0] != 6:
        fail("GOAWAY error %r" % payload)
    if c.read_frame() is not None:
        fail("connection still open after GOAWAY")
    print("goaway ok")


main()
