#!/usr/bin/env bash
# Runs the call-path comparison on loopback: kel_bench against gRPC C++ at
# 1x64 and 4x64 in flight, the same gRPC C++ client against the gRPC C++
# server and against kel_bench's server on a grpc endpoint at 1x64 and 4x64,
# kel_bench against a blocking-socket echo at 1x1, and a Cap'n Proto RPC echo
# (kel_bench_capnp, server on 4 event loops) at every load. Usage: bench/run_call_bench.sh [BUILD_DIR] [SECONDS] [SIZE]
# KEL_SERVER_IO / KEL_CLIENT_IO set kel_bench's thread counts (--io; 0, the
# default: the server's own default, the hardware thread count).
# KEL_BASE_BUILD=DIR also runs the kel rows with DIR's kel_bench (an earlier
# build), server and client, in the same run: a before/after comparison.
# Then the large-message rows: 2 connections x 16 in flight for each size of
# KEL_LARGE_SIZES (default "65536 1048576"; empty: none), and one row for
# each size of KEL_RANDOM_SIZE (default "65536 1048576"; 0 or empty: none)
# with random, incompressible bytes;
# kel (and base), the gRPC C++ server, and a plain socket echo with the same
# connections and messages in flight.
# KEL_SERVER_CPUS / KEL_CLIENT_CPUS (taskset lists, e.g. 0-2 and 3-5) pin the
# servers and the clients.
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
seconds=${2:-5}
size=${3:-32}
bench=$build/bench/kel_bench
grpc=$build/bench/kel_bench_grpc
capnp=$build/bench/kel_bench_capnp
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port); plain_port=$(free_port); grpc_port=$(free_port); kel_grpc_port=$(free_port)
base_port=$(free_port); capnp_port=$(free_port)
server_io=${KEL_SERVER_IO:-0}
client_io=${KEL_CLIENT_IO:-0}
base=${KEL_BASE_BUILD:+$KEL_BASE_BUILD/bench/kel_bench}
io_args() { [ "$1" -gt 0 ] && echo "--io $1" || true; }
echo "kel_bench threads: server --io $server_io, client --io $client_io; payload $size bytes, $seconds s"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

server_pin=${KEL_SERVER_CPUS:+taskset -c $KEL_SERVER_CPUS}
client_pin=${KEL_CLIENT_CPUS:+taskset -c $KEL_CLIENT_CPUS}
large_sizes=${KEL_LARGE_SIZES-65536 1048576}
random_sizes=${KEL_RANDOM_SIZE-65536 1048576}

start() {  # start NAME COMMAND...: runs a server and waits for its "listening" line
  local log=$(mktemp)
  $server_pin "${@:2}" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do grep -q listening "$log" && return 0; sleep 0.05; done
  echo "$1 did not start:"; cat "$log"; exit 1
}

start kel "$bench" server --endpoint tcp://127.0.0.1:$port $(io_args $server_io)
[ -n "$base" ] && start kel-base "$base" server --endpoint tcp://127.0.0.1:$base_port $(io_args $server_io)
start plain "$bench" plain-server --port $plain_port
[ -x "$grpc" ] && start grpc "$grpc" server --port $grpc_port
[ -x "$capnp" ] && start capnp "$capnp" server --port $capnp_port --loops 4
# Like the gRPC C++ callback server, which runs its handlers on the threads
# that read the requests, the grpc endpoint runs the echo on its I/O threads
# (KEL_GRPC_INLINE=0 hands every call to the worker pool instead).
[ -x "$grpc" ] && start kel-grpc "$bench" server --endpoint "tcp://127.0.0.1:$kel_grpc_port|grpc" \
  $(io_args $server_io) --inline "${KEL_GRPC_INLINE:-1}"

for load in "1 64" "4 64" "1 1"; do
  set -- $load
  printf "kel   %sx%-3s " "$1" "$2"
  $client_pin "$bench" client --endpoint tcp://127.0.0.1:$port --connections $1 --inflight $2 --seconds $seconds --size $size $(io_args $client_io) | tail -1
  if [ -n "$base" ]; then
    printf "base  %sx%-3s " "$1" "$2"
    $client_pin "$base" client --endpoint tcp://127.0.0.1:$base_port --connections $1 --inflight $2 --seconds $seconds --size $size $(io_args $client_io) | tail -1
  fi
  if [ "$load" = "1 1" ]; then
    printf "plain 1x1   "
    $client_pin "$bench" plain-client --port $plain_port --seconds $seconds --size $size | tail -1
  elif [ -x "$grpc" ]; then
    printf "grpc  %sx%-3s " "$1" "$2"
    $client_pin "$grpc" client --port $grpc_port --connections $1 --inflight $2 --seconds $seconds --size $size | tail -1
    # The same gRPC C++ client, now against kel's grpc endpoint.
    printf "grpc->kel %sx%-3s " "$1" "$2"
    $client_pin "$grpc" client --port $kel_grpc_port --connections $1 --inflight $2 --seconds $seconds --size $size | tail -1
  fi
  if [ -x "$capnp" ]; then
    printf "capnp %sx%-3s " "$1" "$2"
    $client_pin "$capnp" client --port $capnp_port --connections $1 --inflight $2 --seconds $seconds --size $size | tail -1
  fi
done

large_row() {  # large_row SIZE RANDOM: 2 x 16 in flight, every server
  local size=$1 random=$2 what=$1
  [ "$random" = 1 ] && what="$1 random"
  local shape="--connections 2 --inflight 16 --seconds $seconds --size $size --random $random"
  printf "kel   2x16 %-14s " "$what"
  $client_pin "$bench" client --endpoint tcp://127.0.0.1:$port $shape $(io_args $client_io) | tail -1
  if [ -n "$base" ]; then
    printf "base  2x16 %-14s " "$what"
    $client_pin "$base" client --endpoint tcp://127.0.0.1:$base_port $shape $(io_args $client_io) | tail -1
  fi
  if [ -x "$grpc" ]; then
    printf "grpc  2x16 %-14s " "$what"
    $client_pin "$grpc" client --port $grpc_port $shape | tail -1
  fi
  printf "plain 2x16 %-14s " "$what"
  $client_pin "$bench" plain-client --port $plain_port $shape | tail -1
}
for large in $large_sizes; do
  large_row "$large" 0
done
for random_size in $random_sizes; do
  [ "$random_size" -gt 0 ] && large_row "$random_size" 1
done

# Large messages: 1 MiB gRPC echoes, 16 at once on one connection, the same
# gRPC C++ client against the gRPC C++ server and against kel's grpc endpoint
# (and against KEL_BASE_BUILD's grpc endpoint when given). The client sets no
# deadline: a server that stalls shows as few calls, and the client that
# waits for its stalled calls is stopped after the run.
grpc_large() {  # grpc_large PORT
  timeout $((seconds + 20)) "$grpc" client --port $1 --connections 1 --inflight 16 --seconds $seconds \
    --size 1048576 | tail -1 || true
}
if [ -x "$grpc" ]; then
  printf "grpc       1x16 1MiB "; grpc_large $grpc_port
  printf "grpc->kel  1x16 1MiB "; grpc_large $kel_grpc_port
  if [ -n "$base" ]; then
    base_grpc_port=$(free_port)
    start kel-base-grpc "$base" server --endpoint "tcp://127.0.0.1:$base_grpc_port|grpc" \
      $(io_args $server_io) --inline "${KEL_GRPC_INLINE:-1}"
    printf "grpc->base 1x16 1MiB "; grpc_large $base_grpc_port
  fi
fi
exit 0
