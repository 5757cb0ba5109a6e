#!/usr/bin/python3
"""Hostile input against a release example server: memory stays bounded.

    bench/hostile_rss.py [--build BUILD] [--http-requests N] [--limit-mib M]

Starts BUILD/examples/kel_example_server (default BUILD: ./build, a Release
tree) with the echo service on a default-protocol TCP listener and the kinds
service on an HTTP listener, then sends, one after the other:

  1. a default frame whose body is a 5-byte snappy text that claims 4 GiB;
  2. zlib bombs: a raw-deflate and a gzip body of about 1 MiB that inflate
     to 1 GiB of zeros;
  3. a default frame whose head declares 2 GiB, followed by as many bytes as
     the server takes: the connection must be closed before 128 MiB were
     sent;
  4. N (default 2000) HTTP requests whose JSON body goes to a method that
     takes a protobuf message of another type, one after the other on a
     kept connection (each gets a 500 reply; the server closes a connection
     1 s after a decode failure, so a request sent after that is counted
     "closed" and the next goes on a new connection).

For each it prints the reply (or that the connection was closed) and the
server's resident memory; at the end the peak resident memory (VmHWM) above
the resident memory after start-up, whether it stayed under M MiB (default
256), and whether the server still answers an echo call. Exit status 1 when
a limit was broken or the server is unhealthy.

Not a CI test: the numbers depend on the machine. Runs under Debian's
python3 (python3-protobuf, protoc from protobuf-compiler).
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_schemas(workdir):
    out = os.path.join(workdir, "py")
    os.makedirs(out)
    schema = os.path.join(ROOT, "rpc", "protocol")
    subprocess.check_call(["protoc", "--python_out=" + out, "-I" + schema,
                           os.path.join(schema, "kel.proto"), os.path.join(schema, "rpc_options.proto")])
    examples = os.path.join(ROOT, "examples")
    subprocess.check_call(["protoc", "--python_out=" + out, "-I" + examples, os.path.join(examples, "echo.proto")])
    sys.path.insert(0, out)
    import echo_pb2  # noqa: E402
    import kel_pb2  # noqa: E402
    return kel_pb2, echo_pb2


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, build, workdir):
        self.binary = os.path.join(build, "examples", "kel_example_server")
        if not os.access(self.binary, os.X_OK):
            raise SystemExit(self.binary + " is missing: build kel_example_server first")
        self.frame_port = free_port()
        self.http_port = free_port()
        self.ready = os.path.join(workdir, "ready.txt")
        conf = os.path.join(workdir, "hostile.ini")
        with open(conf, "w") as f:
            f.write("[rpc]\nlog_level=3\nused_verbose_log=0\n[example]\n"
                    "echo_tcp=tcp://127.0.0.1:%d\nkinds_tcp=tcp://127.0.0.1:%d|http\n"
                    "echo_uds=\nkinds_uds=\necho_ssl=\nkinds_ssl=\nready_file=%s\n"
                    % (self.frame_port, self.http_port, self.ready))
        self.log = open(os.path.join(workdir, "server.log"), "w")
        self.proc = subprocess.Popen([self.binary, conf], stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while not (os.path.exists(self.ready) and os.path.getsize(self.ready) > 0):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the example server did not start (see %s)" % self.log.name)
            time.sleep(0.05)

    def alive(self):
        return self.proc.poll() is None

    def rss_mib(self):
        return status_kib(self.proc.pid, "VmRSS") / 1024.0

    def peak_mib(self):
        return status_kib(self.proc.pid, "VmHWM") / 1024.0

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class FrameLink:
    """A default-protocol connection: 4-byte little-endian total length, then
    a serialized kel.rpc.RpcMessage."""

    def __init__(self, port, kel_pb2):
        self.kel_pb2 = kel_pb2
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def send(self, envelope):
        body = envelope.SerializeToString()
        self.sock.sendall(struct.pack("<I", len(body) + 4) + body)

    def read_exact(self, n):
        chunks = []
        while n > 0:
            chunk = self.sock.recv(min(n, 1 << 16))
            if not chunk:
                return None
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def read_reply(self):
        """The reply envelope, or None when the server closed the link."""
        try:
            head = self.read_exact(4)
            if head is None:
                return None
            (total,) = struct.unpack("<I", head)
            body = self.read_exact(total - 4)
        except (ConnectionResetError, socket.timeout):
            return None
        if body is None:
            return None
        envelope = self.kel_pb2.RpcMessage()
        envelope.ParseFromString(body)
        return envelope

    def close(self):
        self.sock.close()


def request(kel_pb2, method, body, compress_type=0, rid=1):
    env = kel_pb2.RpcMessage(is_last=True, serialize_type=1, compress_type=compress_type)
    env.request.id = rid
    env.request.service_name = "kel.example.EchoService"
    env.request.method_name = method
    env.request.type_name = "kel.example.EchoRequest"
    env.request.serialized_request = body
    return env


def describe(envelope):
    if envelope is None:
        return "connection closed without a reply"
    response = envelope.response
    if response.WhichOneof("Body") == "error":
        return "error reply %d: %s" % (response.error.code, response.error.message.decode("utf-8", "replace"))
    return "success reply (%d body bytes)" % len(response.serialized_response)


def zlib_bomb(wbits, inflated):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    chunk = bytes(64 * MIB)
    parts = []
    for _ in range(inflated // len(chunk)):
        parts.append(c.compress(chunk))
    parts.append(c.flush())
    return b"".join(parts)


class Report:
    def __init__(self, server):
        self.server = server
        self.failed = False

    def line(self, what, outcome, ok):
        print("%-44s %-60s rss %7.1f MiB  %s" % (what, outcome, self.server.rss_mib(), "ok" if ok else "FAILED"),
              flush=True)
        if not ok:
            self.failed = True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--http-requests", type=int, default=2000)
    p.add_argument("--limit-mib", type=float, default=256)
    args = p.parse_args()

    workdir = tempfile.mkdtemp(prefix="kel_hostile_")
    kel_pb2, echo_pb2 = load_schemas(workdir)
    print("building the zlib bombs ...", flush=True)
    bombs = [("zlib bomb, raw deflate (compress type 2)", 2, zlib_bomb(-15, 1 << 30)),
             ("zlib bomb, gzip (compress type 3)", 3, zlib_bomb(31, 1 << 30))]
    server = Server(args.build, workdir)
    report = Report(server)
    try:
        echo = echo_pb2.EchoRequest(text="healthy?").SerializeToString()
        # Warm up the call path so the baseline holds the threads and pools.
        link = FrameLink(server.frame_port, kel_pb2)
        for i in range(20):
            link.send(request(kel_pb2, "Echo", echo, rid=i + 1))
            link.read_reply()
        link.close()
        time.sleep(0.5)
        baseline = server.rss_mib()
        print("resident after start-up: %.1f MiB (peak so far %.1f MiB)" % (baseline, server.peak_mib()), flush=True)

        # 1. snappy text that claims 4 GiB: the varint 2^32 and nothing else.
        link = FrameLink(server.frame_port, kel_pb2)
        link.send(request(kel_pb2, "Echo", b"\x80\x80\x80\x80\x10", compress_type=1, rid=7))
        reply = link.read_reply()
        report.line("snappy body claiming 4 GiB", describe(reply),
                    reply is not None and reply.response.WhichOneof("Body") == "error")
        link.close()

        # 2. zlib bombs.
        for what, kind, body in bombs:
            link = FrameLink(server.frame_port, kel_pb2)
            link.send(request(kel_pb2, "Echo", body, compress_type=kind, rid=8))
            reply = link.read_reply()
            report.line("%s, %d KiB" % (what, len(body) // 1024), describe(reply),
                        reply is not None and reply.response.WhichOneof("Body") == "error")
            link.close()

        # 3. a head declaring 2 GiB, then bytes until the server closes.
        sock = socket.create_connection(("127.0.0.1", server.frame_port), timeout=10)
        sent = 0
        closed = False
        block = bytes(MIB)
        try:
            sock.sendall(struct.pack("<I", 0x7FFFFFFF))
            while sent < 512 * MIB:
                sock.sendall(block)
                sent += len(block)
        except (BrokenPipeError, ConnectionResetError):
            closed = True
        except socket.timeout:
            # The server stopped reading but has not closed: see whether it does.
            sock.settimeout(5)
            try:
                closed = sock.recv(1) == b""
            except ConnectionResetError:
                closed = True
            except socket.timeout:
                closed = False
        sock.close()
        report.line("frame head declaring 2 GiB",
                    "%s after %d MiB sent" % ("closed" if closed else "NOT closed", sent // MIB),
                    closed and sent < 128 * MIB)

        # 4. mismatched HTTP requests: a JSON body for a protobuf method.
        body = b'{"topic":"not an EchoRequest","count":"x"}'
        head = ("POST /Unary HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % len(body)).encode()
        statuses = {}
        sock = socket.create_connection(("127.0.0.1", server.http_port), timeout=10)
        pending = b""
        for i in range(args.http_requests):
            try:
                sock.sendall(head + body)
                while b"\r\n\r\n" not in pending:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise ConnectionResetError()
                    pending += chunk
            except (ConnectionResetError, BrokenPipeError, socket.timeout):
                statuses["closed"] = statuses.get("closed", 0) + 1
                sock.close()
                sock = socket.create_connection(("127.0.0.1", server.http_port), timeout=10)
                pending = b""
                continue
            head_end = pending.index(b"\r\n\r\n")
            reply_head = pending[:head_end].decode("latin-1")
            status = reply_head.split(" ", 2)[1]
            length = 0
            for field in reply_head.split("\r\n")[1:]:
                name, _, value = field.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            pending = pending[head_end + 4:]
            while len(pending) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                pending += chunk
            pending = pending[length:]
            statuses[status] = statuses.get(status, 0) + 1
            if "connection: close" in reply_head.lower():
                sock.close()
                sock = socket.create_connection(("127.0.0.1", server.http_port), timeout=10)
                pending = b""
        sock.close()
        summary = ", ".join("%s x%d" % (k, v) for k, v in sorted(statuses.items()))
        report.line("%d mismatched HTTP requests" % args.http_requests, summary,
                    "200" not in statuses and server.alive())

        # The server still answers.
        link = FrameLink(server.frame_port, kel_pb2)
        link.send(request(kel_pb2, "Echo", echo, rid=99))
        reply = link.read_reply()
        healthy = server.alive() and reply is not None and reply.response.WhichOneof("Body") == "serialized_response"
        if healthy:
            answer = echo_pb2.EchoResponse()
            answer.ParseFromString(reply.response.serialized_response)
            healthy = "healthy?" in answer.text
        link.close()
        report.line("echo call afterwards", describe(reply), healthy)

        peak = server.peak_mib()
        increase = peak - baseline
        print("peak resident %.1f MiB, increase over start-up %.1f MiB (limit %.0f MiB): %s"
              % (peak, increase, args.limit_mib, "ok" if increase < args.limit_mib else "FAILED"), flush=True)
        if increase >= args.limit_mib:
            report.failed = True
    finally:
        server.stop()
    print("server log: %s" % server.log.name)
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
