"""Shared helpers of the kel_rpc tests: the remote JSON peer (run under
Debian's python3 with its protobuf package) and small waiting helpers."""

import os
import shutil
import subprocess
import threading
import time

SOURCE_DIR = os.environ.get("KEL_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PEER_PYTHON = "/usr/bin/python3"
# A configuration path that does not exist: the server starts with defaults.
NO_CONF = "/nonexistent/kel_pykel_test.ini"


class JsonPeer:
    """The remote service of tests/pykel/peers/json_peer.py on a free
    loopback port; stopped by closing its standard input."""

    def __init__(self):
        protoc = shutil.which("protoc")
        if protoc is None:
            raise RuntimeError("protoc (protobuf-compiler) is missing")
        if not os.path.exists(PEER_PYTHON):
            raise RuntimeError(PEER_PYTHON + " is missing")
        script = os.path.join(SOURCE_DIR, "tests", "pykel", "peers", "json_peer.py")
        self.proc = subprocess.Popen(
            [PEER_PYTHON, script, "--proto-dir", os.path.join(SOURCE_DIR, "rpc", "protocol"),
             "--protoc", protoc],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("peer did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def tcp_endpoint(kel_rpc, port, ip="127.0.0.1"):
    ep = kel_rpc.Endpoint()
    ep.set_communication_type(kel_rpc.CommunicationType.kCommunicationTcp)
    ep.set_ip(ip)
    ep.set_port(port)
    ep.set_protocol(kel_rpc.ProtocolType.kProtocolDefault)
    return ep


class Collector:
    """Thread-safe list of callback arguments with the names of the threads
    that delivered them."""

    def __init__(self):
        self.cond = threading.Condition()
        self.items = []
        self.threads = set()

    def __call__(self, value):
        with self.cond:
            self.items.append(value)
            self.threads.add(threading.get_ident())
            self.cond.notify_all()

    def wait_for(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.items) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return list(self.items)
