#!/usr/bin/env python3
"""Sequential call rate from Python.

kel mode (run under the interpreter kel_rpc was built for, with
PYTHONPATH=<build>/pykel): one json_call_wait after the other against the
echo service of `kel_bench server`:

    python3.9 bench/python_bench.py --endpoint tcp://127.0.0.1:PORT --seconds 5

gRPC mode (run under Debian's python3 with python3-grpcio), the comparison:
one unary call after the other against a gRPC echo server, with the request
sent as raw bytes (field 1 of the request message holds the payload):

    python3 bench/python_bench.py --grpc 127.0.0.1:PORT --seconds 5

Both print one line: calls=N qps=Q p50_us=X p99_us=Y
--threads N makes N Python threads call at once (the line then sums them).

Comparison mode (any python3): starts `kel_bench server` and
`kel_bench_grpc server` from a build folder on free loopback ports and runs
the two modes above in turn, each under its own interpreter, for --rounds
rounds, printing one line per run:

    python3 bench/python_bench.py --compare build --seconds 5 --rounds 3

More than one build folder may follow --compare (an earlier build first,
for a before/after comparison: each build's rows use its own kel_bench
server and module, the gRPC rows are run once per round). --threads-list
1,8 runs every row with 1 and with 8 calling threads; --busy N adds a second
pass with N busy processes spinning on the cores meanwhile.

--example (comparison mode) runs the JSON rows instead: the kel rows call
Echo of the example server (examples/kel_example_server, its
kel.example.EchoService) with a JSON request of one string member "text"
holding hex text of --size characters (--payload hex), the gRPC rows send
a message of the same size. --sizes 1024,1048576 runs every row at each
size; --server-cpus 0-2 --client-cpus 3-5 pin the servers and the callers
(taskset):

    python3 bench/python_bench.py --compare build-main build --example \
        --sizes 1024,1048576 --server-cpus 0-2 --client-cpus 3-5 --rounds 3

--inline (both modes) turns the worker pools off: the Python process's
server gets disable_client_multi_thread_cb and disable_service_multi_thread_cb
(through the Server setters where the module has them, else through a
configuration file), and `kel_bench server` runs with --inline 1, so calls
and replies run on the I/O threads.
"""

import argparse
import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time


def percentile(sorted_values, fraction):
    if not sorted_values:
        return 0.0
    index = min(len(sorted_values) - 1, int(fraction * len(sorted_values)))
    return sorted_values[index]


def run(call, seconds, threads=1):
    # A short warm-up connects the channel before timing.
    for _ in range(50):
        call()
    per_thread = [[] for _ in range(threads)]
    started = time.perf_counter()
    deadline = started + seconds

    def loop(latencies):
        now = time.perf_counter()
        while now < deadline:
            call()
            after = time.perf_counter()
            latencies.append(after - now)
            now = after

    workers = [threading.Thread(target=loop, args=(l,)) for l in per_thread[1:]]
    for w in workers:
        w.start()
    loop(per_thread[0])
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - started
    latencies = sorted(x for l in per_thread for x in l)
    print("calls=%d qps=%.0f p50_us=%.1f p99_us=%.1f" % (
        len(latencies), len(latencies) / elapsed, percentile(latencies, 0.50) * 1e6,
        percentile(latencies, 0.99) * 1e6))


def parse_endpoint(kel_rpc, text):
    scheme, rest = text.split("://", 1)
    host, port = rest.rsplit(":", 1)
    if scheme != "tcp":
        raise SystemExit("only tcp:// endpoints are supported here")
    ep = kel_rpc.Endpoint()
    ep.set_communication_type(kel_rpc.CommunicationType.kCommunicationTcp)
    ep.set_ip(host)
    ep.set_port(int(port))
    ep.set_protocol(kel_rpc.ProtocolType.kProtocolDefault)
    return ep


def kel_mode(args):
    import kel_rpc
    server = kel_rpc.Server("python_bench")
    client = kel_rpc.Client(args.service, need_ns=False)
    client.set_used_verbose_log(False)
    client.append_endpoint(parse_endpoint(kel_rpc, args.endpoint))
    # The server takes a relative path from the interpreter's folder: make it
    # the current folder's, as the command line means.
    conf = os.path.abspath(args.conf)
    folder = None
    if args.inline:
        if hasattr(server, "set_disable_client_multi_thread_cb"):
            server.set_disable_client_multi_thread_cb(True)
            server.set_disable_service_multi_thread_cb(True)
        else:
            # Older modules: the same through a file ("key=value", flags as numbers).
            folder = tempfile.TemporaryDirectory()
            conf = os.path.join(folder.name, "inline.ini")
            with open(conf, "w") as f:
                f.write("[rpc]\ndisable_client_multi_thread_cb=1\n"
                        "disable_service_multi_thread_cb=1\n")
    started = server.add_client(client) and server.start(conf)
    if folder is not None:
        folder.cleanup()
    if not started:
        raise SystemExit("the server did not start")
    if args.payload == "hex":
        # Hex text of exactly --size characters in a string member.
        request = json.dumps({args.field: ("0123456789abcdef" * (args.size // 16 + 1))[:args.size]})
    else:
        # The echo message's payload is a bytes field: Base64 in JSON.
        request = json.dumps({args.field: base64.b64encode(b"x" * args.size).decode()})
    option = kel_rpc.Option()
    option.set_disable_verbose_log(True)
    endpoint = kel_rpc.Endpoint()
    status, text = kel_rpc.json_call_wait(args.service, args.method, request, option, endpoint)
    if status != 0:
        raise SystemExit("echo call failed: " + text)

    def call():
        status, text = kel_rpc.json_call_wait(args.service, args.method, request, option,
                                              endpoint)
        if status != 0:
            raise SystemExit("echo call failed: " + text)

    run(call, args.seconds, args.threads)


def grpc_mode(args):
    import grpc
    if args.payload == "hex":
        payload = ("0123456789abcdef" * (args.size // 16 + 1))[:args.size].encode()
    else:
        payload = b"x" * args.size
    # Field 1, length-delimited: the payload of the echo request.
    length = len(payload)
    varint = bytearray()
    while True:
        byte = length & 0x7F
        length >>= 7
        if length:
            varint.append(byte | 0x80)
        else:
            varint.append(byte)
            break
    request = b"\x0a" + bytes(varint) + payload
    channel = grpc.insecure_channel(args.grpc)
    echo = channel.unary_unary(args.grpc_method, request_serializer=None,
                               response_deserializer=None)
    grpc.channel_ready_future(channel).result(timeout=10)

    def call():
        echo(request, timeout=10)

    run(call, args.seconds, args.threads)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kel_python_of(build):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        found = re.search(r"^Python3_EXECUTABLE:\w+=(.*)$", cache.read(), re.M)
    if not found:
        raise SystemExit("no Python3_EXECUTABLE in %s/CMakeCache.txt" % build)
    return found.group(1)


def pinned(cpus, command):
    return (["taskset", "-c", cpus] if cpus else []) + command


def start_example_server(build, port, cpus, folder):
    conf = os.path.join(folder, "example_%d.ini" % port)
    with open(conf, "w") as f:
        f.write("[rpc]\nlog_level=2\nused_verbose_log=0\n[example]\n"
                "echo_tcp=tcp://127.0.0.1:%d\n" % port)
    return subprocess.Popen(pinned(cpus, [os.path.join(build, "examples", "kel_example_server"),
                                          conf]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def compare_mode(args):
    builds = [os.path.abspath(b) for b in args.compare]
    grpc_build = builds[-1]
    servers = []
    rows = []
    me = os.path.abspath(__file__)
    sizes = [int(x) for x in args.sizes.split(",")] if args.sizes else [args.size]
    inline = ["--inline"] if args.inline else []
    folder = tempfile.TemporaryDirectory()
    try:
        ports = []
        for build in builds:
            port = free_port()
            ports.append(port)
            if args.example:
                servers.append(start_example_server(build, port, args.server_cpus, folder.name))
            else:
                servers.append(subprocess.Popen(
                    pinned(args.server_cpus,
                           [os.path.join(build, "bench", "kel_bench"), "server", "--endpoint",
                            "tcp://127.0.0.1:%d" % port, "--inline",
                            "1" if args.inline else "0"]),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        grpc_port = free_port()
        servers.append(subprocess.Popen(
            pinned(args.server_cpus, [os.path.join(grpc_build, "bench", "kel_bench_grpc"),
                                      "server", "--port", str(grpc_port)]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        example = (["--service", "kel.example.EchoService", "--method", "Echo", "--field",
                    "text", "--payload", "hex"] if args.example else [])
        for size in sizes:
            common = ["--seconds", str(args.seconds), "--size", str(size)]
            for build, port in zip(builds, ports):
                label = ("kel  json_call_wait" + (" inline" if args.inline else "") +
                         " size=%d" % size +
                         ("" if len(builds) == 1 else " [%s]" % build))
                rows.append((label, pinned(args.client_cpus,
                                           [kel_python_of(build), me, "--endpoint",
                                            "tcp://127.0.0.1:%d" % port] + common + inline +
                                           example),
                             dict(os.environ, PYTHONPATH=os.path.join(build, "pykel"))))
            rows.append(("grpc python3-grpcio size=%d" % size,
                         pinned(args.client_cpus,
                                ["/usr/bin/python3", me, "--grpc", "127.0.0.1:%d" % grpc_port] +
                                common + (["--payload", "hex"] if args.example else [])), None))
        time.sleep(1.0)
        threads_list = [int(t) for t in args.threads_list.split(",")]
        passes = [0] + ([args.busy] if args.busy > 0 else [])
        for busy in passes:
            spinners = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
                        for _ in range(busy)]
            try:
                for _ in range(args.rounds):
                    for threads in threads_list:
                        for label, command, env in rows:
                            out = subprocess.run(command + ["--threads", str(threads)], env=env,
                                                 stdout=subprocess.PIPE,
                                                 stderr=subprocess.DEVNULL,
                                                 universal_newlines=True).stdout
                            lines = [l for l in re.sub(r"\x1b\[[0-9;]*m", "", out).splitlines()
                                     if l.startswith("calls=")]
                            print("busy=%d threads=%d %s %s" % (
                                busy, threads, label, lines[-1] if lines else "failed"),
                                flush=True)
            finally:
                for spinner in spinners:
                    spinner.kill()
                    spinner.wait()
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        folder.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--endpoint", help="kel echo server, tcp://HOST:PORT")
    parser.add_argument("--service", default="kel.bench.EchoService")
    parser.add_argument("--method", default="Echo")
    parser.add_argument("--field", default="payload",
                        help="JSON field of the echo request that carries the payload")
    parser.add_argument("--conf", default="/nonexistent/python_bench.ini",
                        help="server configuration (a missing file means defaults)")
    parser.add_argument("--inline", action="store_true",
                        help="worker pools off in the Python process and the kel server")
    parser.add_argument("--grpc", help="gRPC echo server, HOST:PORT")
    parser.add_argument("--grpc-method", default="/kel.bench.Echo/Call")
    parser.add_argument("--compare", metavar="BUILD_DIR", nargs="+",
                        help="run both modes against servers from these build folders")
    parser.add_argument("--threads", type=int, default=1,
                        help="Python threads calling at once")
    parser.add_argument("--threads-list", default="1",
                        help="comparison: the thread counts to run, comma-separated")
    parser.add_argument("--busy", type=int, default=0,
                        help="comparison: also run with this many busy processes")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--size", type=int, default=16, help="payload bytes")
    parser.add_argument("--payload", choices=("base64", "hex"), default="base64",
                        help="the request's payload: Base64 of --size bytes, or hex text of "
                             "--size characters (kel) / --size bytes of it (gRPC)")
    parser.add_argument("--example", action="store_true",
                        help="comparison: the JSON rows against the example server's Echo")
    parser.add_argument("--sizes", help="comparison: payload sizes to run, comma-separated")
    parser.add_argument("--server-cpus", help="comparison: taskset CPU list of the servers")
    parser.add_argument("--client-cpus", help="comparison: taskset CPU list of the callers")
    args = parser.parse_args()
    if sum(bool(x) for x in (args.endpoint, args.grpc, args.compare)) != 1:
        parser.error("give exactly one of --endpoint, --grpc and --compare")
    if args.compare:
        compare_mode(args)
    elif args.grpc:
        grpc_mode(args)
    else:
        kel_mode(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
