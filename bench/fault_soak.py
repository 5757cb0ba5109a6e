#!/usr/bin/env python3
"""Fault soak: keeps calls in flight against the example server while the
server is killed (SIGKILL) and started again, and checks that every call ends
with the right reply or with an error code, never with a wrong reply and
never later than its time-out allows.

    bench/fault_soak.py [--build BUILD] [--connections N] [--inflight K]
                        [--seconds S] [--restarts R] [--timeout-ms T]

N connections (the endpoint's stub channel count) carry K calls in flight
each (N x K caller threads, each with a fresh text per call) to
kel.example.EchoService.Echo for S seconds; the server is killed and
restarted R times, evenly spread, on the same port. At the end one line per
figure is printed: sent, succeeded, failed by error name, wrong replies and
calls past their time-out (a call that returned more than T + 1000 ms after
it was made). The exit status is 1 when there was a wrong reply or a late
call.

Run it with the interpreter kel_rpc was built for (python3.9 of this
machine); it sets PYTHONPATH to BUILD/pykel itself. Not a CI test: the
numbers depend on the machine.
"""

import argparse
import collections
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ExampleServer:
    """kel_example_server on a fixed loopback port, started and killed at will."""

    def __init__(self, build, port, workdir):
        self.binary = os.path.join(build, "examples", "kel_example_server")
        if not os.access(self.binary, os.X_OK):
            raise SystemExit(self.binary + " is missing: build the examples first")
        self.conf = os.path.join(workdir, "soak.ini")
        self.ready = os.path.join(workdir, "ready.txt")
        with open(self.conf, "w") as f:
            f.write("[rpc]\nlog_level=3\nused_verbose_log=0\n[example]\n"
                    "echo_tcp=tcp://127.0.0.1:%d\nkinds_tcp=\necho_uds=\nkinds_uds=\n"
                    "echo_ssl=\nkinds_ssl=\nready_file=%s\n" % (port, self.ready))
        self.port = port
        self.proc = None
        self.log = open(os.path.join(workdir, "server.log"), "a")

    def start(self):
        if os.path.exists(self.ready):
            os.remove(self.ready)
        self.proc = subprocess.Popen([self.binary, self.conf], stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(self.ready) and os.path.getsize(self.ready) > 0:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("the example server did not start (see %s)" % self.log.name)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


def error_name(text):
    found = re.search(r"kel\.error:([A-Za-z]+)", text)
    return found.group(1) if found else "other: " + text[:60]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--inflight", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--restarts", type=int, default=3)
    parser.add_argument("--timeout-ms", type=int, default=3000)
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "pykel"))
    import kel_rpc  # noqa: E402 (the path above)

    service = "kel.example.EchoService"
    workdir = tempfile.mkdtemp(prefix="kel_soak_")
    port = free_port()
    server = ExampleServer(os.path.abspath(args.build), port, workdir)
    server.start()

    host = kel_rpc.Server("fault_soak")
    client = kel_rpc.Client(service, need_ns=False)
    client.set_used_verbose_log(False)
    endpoint = kel_rpc.Endpoint()
    endpoint.set_communication_type(kel_rpc.CommunicationType.kCommunicationTcp)
    endpoint.set_ip("127.0.0.1")
    endpoint.set_port(port)
    endpoint.set_protocol(kel_rpc.ProtocolType.kProtocolDefault)
    endpoint.set_stub_channel_num(args.connections)
    client.append_endpoint(endpoint)
    if not host.add_client(client) or not host.start("/nonexistent/fault_soak.ini"):
        raise SystemExit("the calling side did not start")

    lock = threading.Lock()
    counts = collections.Counter()
    failures = collections.Counter()
    stop_at = time.monotonic() + args.seconds
    late_after = (args.timeout_ms + 1000) / 1000.0

    def caller(number):
        option = kel_rpc.Option()
        option.set_timeout_interval(args.timeout_ms)
        sequence = 0
        while time.monotonic() < stop_at:
            sequence += 1
            text = "caller %d call %d" % (number, sequence)
            began = time.monotonic()
            status, reply = kel_rpc.json_call_wait(service, "Echo", json.dumps({"text": text}),
                                                   option, kel_rpc.Endpoint())
            took = time.monotonic() - began
            with lock:
                counts["sent"] += 1
                if took > late_after:
                    counts["late"] += 1
                if status == 0:
                    try:
                        right = json.loads(reply).get("text") == text
                    except ValueError:
                        right = False
                    counts["succeeded" if right else "wrong"] += 1
                else:
                    failures[error_name(reply)] += 1
            if status != 0:
                time.sleep(0.01)  # a dead server fails calls at once: no busy loop

    threads = [threading.Thread(target=caller, args=(i,), daemon=True)
               for i in range(args.connections * args.inflight)]
    for t in threads:
        t.start()
    gap = args.seconds / (args.restarts + 1)
    for _ in range(args.restarts):
        time.sleep(gap)
        server.kill()
        time.sleep(0.5)
        server.start()
    for t in threads:
        t.join(args.seconds + args.timeout_ms / 1000.0 + 30)
    server.stop()

    print("connections x in flight: %d x %d, %.0f s, %d restarts"
          % (args.connections, args.inflight, args.seconds, args.restarts))
    print("sent:       %d" % counts["sent"])
    print("succeeded:  %d" % counts["succeeded"])
    print("failed:     %d" % sum(failures.values()))
    for name, n in failures.most_common():
        print("  %-24s %d" % (name, n))
    print("wrong:      %d" % counts["wrong"])
    print("late:       %d (returned more than %d ms after the call)"
          % (counts["late"], args.timeout_ms + 1000))
    still = sum(1 for t in threads if t.is_alive())
    if still:
        print("hung:       %d callers never returned" % still)
    return 1 if counts["wrong"] or counts["late"] or still else 0


if __name__ == "__main__":
    sys.exit(main())
