#!/usr/bin/env python3
"""Server memory per idle connection.

Starts `kel_bench server` from each build folder given (on a free loopback
port), reads its resident memory (VmRSS), opens N TCP connections to it that
send nothing, waits until the server's descriptor count and memory have
settled, reads VmRSS again and prints one line per build (held: the
connections the server holds then; the per-connection figure divides by it).
The measurement ends within seconds, well before the server's heartbeat
check would close connections that stay silent:

    build=DIR connections=N rss_before_kib=A rss_after_kib=B per_connection_kib=C

    python3 bench/idle_connections.py --connections 10000 build [OLD_BUILD ...]

Needs a file-descriptor limit above N (the hard limit is raised to N + 1024
when it allows; both processes inherit it).
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settle(pid, limit_s):
    """Waits until the server's descriptor count and RSS stop changing."""
    deadline = time.time() + limit_s
    last = (-1, -1)
    while time.time() < deadline:
        now = (open_fds(pid), rss_kib(pid))
        if now == last:
            break
        last = now
        time.sleep(0.5)
    return rss_kib(pid)


def measure(build, count, io):
    port = free_port()
    command = [os.path.join(build, "bench", "kel_bench"), "server", "--endpoint",
               "tcp://127.0.0.1:%d" % port]
    if io > 0:
        command += ["--io", str(io)]
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=None if os.environ.get("KEL_BENCH_VERBOSE") else subprocess.DEVNULL,
                              universal_newlines=True)
    sockets = []
    try:
        if "listening" not in server.stdout.readline():
            raise SystemExit("%s: the server did not start" % build)
        # One warm-up connection, so that lazily made state is counted before.
        warm = socket.create_connection(("127.0.0.1", port))
        base_fds = open_fds(server.pid)
        before = settle(server.pid, 5)
        # The server accepts at its own pace; a connection its backlog cannot
        # take in time is counted as refused, and opening stops after a
        # minute (the line then shows how many the server held).
        refused = 0
        stop_at = time.time() + 60
        for _ in range(count):
            if time.time() > stop_at:
                break
            s = socket.socket()
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", port))
                sockets.append(s)
            except OSError:
                s.close()
                refused += 1
        after = settle(server.pid, 10)
        held = open_fds(server.pid) - base_fds
        warm.close()
        print("build=%s opened=%d refused=%d held=%d rss_before_kib=%d rss_after_kib=%d "
              "per_connection_kib=%.1f" % (build, len(sockets), refused, held, before, after,
                                           (after - before) / max(1, held)), flush=True)
    finally:
        for s in sockets:
            s.close()
        server.terminate()
        server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="build folders holding bench/kel_bench")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--io", type=int, default=0, help="server --io (0: its default)")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.connections + 1024
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            raise SystemExit("the descriptor limit %d is too low for %d connections"
                             % (hard, args.connections))
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    for build in args.builds:
        measure(os.path.abspath(build), args.connections, args.io)
    return 0


if __name__ == "__main__":
    sys.exit(main())
