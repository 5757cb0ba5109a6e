#!/usr/bin/env bash
# The store benchmark: one redis-server on a free loopback port in a
# scratch folder, measured in one run by redis-benchmark (-c 4 -P 64, SET
# and GET) and by kel_store_bench with the same 4 connections x 64 commands
# in flight, in both shapes: 64 commands pipelined in one request frame per
# call (redis-benchmark's own wire pattern) and 64 separate one-command
# calls in flight per connection. Prints all and kel's share of
# redis-benchmark's rate.
# Usage: bench/run_store_bench.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
seconds=${2:-5}
bench=$build/bench/kel_store_bench
dir=$(mktemp -d /tmp/kel_store_bench_XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --save "" --appendonly no --daemonize no \
  >"$dir/redis.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 1 200); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done

# redis-benchmark counts requests; about 1.5 M of each keeps it near the
# same duration as kel's timed phases on this machine.
requests=${KEL_STORE_BENCH_REQUESTS:-1500000}
rb=$(redis-benchmark -h 127.0.0.1 -p "$port" -c 4 -P 64 -n "$requests" -t set,get -q 2>/dev/null | tr '\r' '\n' \
     | grep -aoE '^(SET|GET): [0-9.]+ requests per second')
echo "$rb" | sed 's/^/redis-benchmark /'
batch=$("$bench" --port "$port" --connections 4 --inflight 1 --pipeline 64 --seconds "$seconds" 2>/dev/null \
        | grep -ao 'kel [SG]ET:.*')
calls=$("$bench" --port "$port" --connections 4 --inflight 64 --pipeline 1 --seconds "$seconds" 2>/dev/null \
        | grep -ao 'kel [SG]ET:.*')
echo "$batch" | sed 's/^/pipelined /'
echo "$calls" | sed 's/^/separate  /'

rate() { echo "$1" | grep -aE "$2: [0-9.]+ requests" | head -1 | sed -E 's/.*'"$2"': ([0-9.]+) requests.*/\1/'; }
for op in SET GET; do
  r=$(rate "$rb" "$op")
  for shape in batch calls; do
    k=$(rate "${!shape}" "$op")
    python3 -c "print('$op %-5s: kel %.0f / redis-benchmark %.0f = %.1f%%' % ('$shape', $k, $r, 100.0 * $k / $r))"
  done
done
