#!/usr/bin/python3
"""An independent KCP peer for the wire tests of the UDP transports.

Written from the segment layout alone: every segment is a 24-byte
little-endian header (conv u32, cmd u8, frag u8, wnd u16, ts u32, sn u32,
una u32, len u32) followed by `len` payload bytes; commands 81 push, 82 ack,
83 window ask, 84 window tell; a message is cut into pushes whose `frag`
counts the fragments still to come (0 = last). The connection is opened
with the ASCII control datagrams of the transport.

  kcp_peer.py server --conv N      answers one connect request with conv N,
                                   then sends every message back reversed
  kcp_peer.py client --port P      connects to a server on port P, sends the
                                   test messages and checks that each comes
                                   back reversed, in order; prints "ok"
"""

import argparse
import select
import socket
import struct
import sys
import time

HEADER = struct.Struct("<IBBHIIII")
PUSH, ACK, WASK, WINS = 81, 82, 83, 84
MTU = 1400
MSS = MTU - HEADER.size
WINDOW = 128
SEND_WINDOW = 32
RESEND_MS = 200


def now_ms():
    return int(time.time() * 1000) & 0xFFFFFFFF


def before(a, b):
    """a comes before b in 32-bit sequence space."""
    return ((a - b) & 0xFFFFFFFF) >= 0x80000000


class Peer:
    def __init__(self, conv, send):
        self.conv = conv
        self.send_datagram = send
        self.snd_nxt = 0
        self.snd_una = 0
        self.rcv_nxt = 0
        self.peer_wnd = WINDOW
        self.queue = []          # (frag, payload) not yet numbered
        self.in_flight = {}      # sn -> [frag, payload, last_sent]
        self.received = {}       # sn -> (frag, payload)
        self.acks = []           # (sn, ts)
        self.parts = []
        self.messages = []
        self.tell = False

    def send(self, message):
        count = max(1, (len(message) + MSS - 1) // MSS)
        if count >= WINDOW:
            raise ValueError("too many fragments")
        for i in range(count):
            self.queue.append((count - i - 1, message[i * MSS:(i + 1) * MSS]))

    def segment(self, cmd, frag, ts, sn, payload=b""):
        return HEADER.pack(self.conv, cmd, frag, WINDOW, ts, sn, self.rcv_nxt, len(payload)) + payload

    def flush(self):
        out = []
        for sn, ts in self.acks:
            out.append(self.segment(ACK, 0, ts, sn))
        self.acks = []
        if self.tell:
            out.append(self.segment(WINS, 0, 0, 0))
            self.tell = False
        window = min(SEND_WINDOW, self.peer_wnd)
        while self.queue and before(self.snd_nxt, (self.snd_una + window) & 0xFFFFFFFF):
            frag, payload = self.queue.pop(0)
            self.in_flight[self.snd_nxt] = [frag, payload, None]
            self.snd_nxt = (self.snd_nxt + 1) & 0xFFFFFFFF
        now = now_ms()
        for sn in sorted(self.in_flight, key=lambda s: (s - self.snd_una) & 0xFFFFFFFF):
            entry = self.in_flight[sn]
            if entry[2] is None or ((now - entry[2]) & 0xFFFFFFFF) >= RESEND_MS:
                entry[2] = now
                out.append(self.segment(PUSH, entry[0], now, sn, entry[1]))
        datagram = b""
        for seg in out:
            if len(datagram) + len(seg) > MTU:
                self.send_datagram(datagram)
                datagram = b""
            datagram += seg
        if datagram:
            self.send_datagram(datagram)

    def input(self, data):
        while len(data) >= HEADER.size:
            conv, cmd, frag, wnd, ts, sn, una, length = HEADER.unpack_from(data)
            payload = data[HEADER.size:HEADER.size + length]
            data = data[HEADER.size + length:]
            if conv != self.conv or len(payload) != length:
                return
            self.peer_wnd = wnd
            for done in [s for s in self.in_flight if before(s, una)]:
                del self.in_flight[done]
            if self.in_flight:
                self.snd_una = min(self.in_flight, key=lambda s: (s - una) & 0xFFFFFFFF)
            else:
                self.snd_una = self.snd_nxt
            if cmd == ACK:
                self.in_flight.pop(sn, None)
                if not self.in_flight:
                    self.snd_una = self.snd_nxt
            elif cmd == PUSH:
                if before(sn, (self.rcv_nxt + WINDOW) & 0xFFFFFFFF):
                    self.acks.append((sn, ts))
                    if not before(sn, self.rcv_nxt) and sn not in self.received:
                        self.received[sn] = (frag, payload)
                while self.rcv_nxt in self.received:
                    frag, payload = self.received.pop(self.rcv_nxt)
                    self.rcv_nxt = (self.rcv_nxt + 1) & 0xFFFFFFFF
                    self.parts.append(payload)
                    if frag == 0:
                        self.messages.append(b"".join(self.parts))
                        self.parts = []
            elif cmd == WASK:
                self.tell = True


def test_messages():
    sizes = [1, 100, MSS, MSS + 1, 5000, 50000, 127 * MSS, 3]
    return [bytes((i * 7 + j) & 0xFF for j in range(n)) for i, n in enumerate(sizes)]


def run_server(conv, limit_s):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("listening %d" % sock.getsockname()[1], flush=True)
    client = None
    peer = None
    deadline = time.time() + limit_s
    last_flush = 0
    while time.time() < deadline:
        readable, _, _ = select.select([sock], [], [], 0.005)
        if readable:
            data, source = sock.recvfrom(65536)
            if len(data) == 29 and data[:28] == b"udp_connect_package get_conv":
                client = source
                peer = Peer(conv, lambda d: sock.sendto(d, client))
                sock.sendto(b"udp_connect_back_package get_conv: %d" % conv, client)
            elif data.startswith(b"udp_"):
                pass
            elif peer is not None and source == client:
                peer.input(data)
                for message in peer.messages:
                    peer.send(message[::-1])
                peer.messages = []
        if peer is not None and time.time() - last_flush >= 0.01:
            last_flush = time.time()
            peer.flush()
    return 0


def run_client(port, limit_s):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server = ("127.0.0.1", port)
    sock.sendto(b"udp_connect_package get_conv\x00", server)
    sock.settimeout(2.0)
    data, _ = sock.recvfrom(65536)
    prefix = b"udp_connect_back_package get_conv: "
    if not data.startswith(prefix):
        print("bad connect reply %r" % data)
        return 1
    conv = int(data[len(prefix):])
    peer = Peer(conv, lambda d: sock.sendto(d, server))
    expected = test_messages()
    for message in expected:
        peer.send(message)
    got = []
    deadline = time.time() + limit_s
    last_flush = 0
    while len(got) < len(expected) and time.time() < deadline:
        readable, _, _ = select.select([sock], [], [], 0.005)
        if readable:
            data, source = sock.recvfrom(65536)
            if source == server and not data.startswith(b"udp_"):
                peer.input(data)
                got.extend(peer.messages)
                peer.messages = []
        if time.time() - last_flush >= 0.01:
            last_flush = time.time()
            peer.flush()
    if [m[::-1] for m in expected] != got:
        print("mismatch: %d of %d replies, sizes %s" % (len(got), len(expected), [len(m) for m in got]))
        return 1
    # Let the last acks reach the server.
    end = time.time() + 0.1
    while time.time() < end:
        peer.flush()
        time.sleep(0.01)
    print("ok %d" % conv, flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["server", "client"])
    parser.add_argument("--conv", type=int, default=4242)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    if args.mode == "server":
        return run_server(args.conv, args.seconds)
    return run_client(args.port, args.seconds)


if __name__ == "__main__":
    sys.exit(main())
