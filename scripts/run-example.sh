#!/usr/bin/env bash
# The main command: installs what is missing, builds what the example needs
# (the example server and the Python module; the tests are built by the test
# command), starts the example server (examples/example_server.cpp) on a free
# loopback port, runs the Python example examples/python/json_call_demo.py
# against it with the interpreter kel_rpc was built for (json_call_wait: a
# success, a remote error, a time-out), prints what the calls returned and
# stops the server. BUILD_DIR (default ./build), JOBS (default: all cores)
# and CMAKE_ARGS are honoured as by scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
build=$BUILD_DIR

"$root/scripts/install-deps.sh" --example
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
# The tests and benchmarks and their peers are left out (the test command
# builds them in the same tree).
cmake -S "$root" -B "$build" -G Ninja -DKEL_TESTS=OFF -DKEL_BENCH=OFF ${CMAKE_ARGS:-}
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target kel_example_server pykel_rpc

python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
server_bin=$build/examples/kel_example_server
for f in "$python" "$server_bin"; do
  if [[ ! -x $f ]]; then
    echo "run-example: $f is missing after the build" >&2
    exit 1
  fi
done

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The echo service alone, on a free TCP port of the loopback; the server
# writes the endpoints it got to the ready file once it has started.
cat >"$work/server.ini" <<INI
[rpc]
log_level=1
used_verbose_log=0

[client]
request_timeout=3
connect_timeout=3

[example]
echo_tcp=tcp://127.0.0.1:0
ready_file=$work/ready
INI

"$server_bin" "$work/server.ini" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  [[ -s $work/ready ]] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "run-example: the example server ended early:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
endpoint=$(awk '$1 == "tcp" && $2 == "kel.example.EchoService" { print $3 }' "$work/ready" 2>/dev/null || true)
if [[ -z $endpoint ]]; then
  echo "run-example: the example server did not report its endpoint:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "run-example: example server (pid $server_pid) listening on $endpoint"
echo "run-example: $("$python" -c 'import sys; print(sys.executable, sys.version.split()[0])')"

status=0
PYTHONPATH="$build/pykel${PYTHONPATH:+:$PYTHONPATH}" \
  "$python" "$root/examples/python/json_call_demo.py" \
  --endpoint "$endpoint" --service kel.example.EchoService >"$work/demo.log" 2>&1 || status=$?

# The framework logs to the console too; show the calls and what they got.
sed -e 's/\x1b\[[0-9;]*m//g' "$work/demo.log" |
  grep -E '^(success|error|time-out|unexpected) ' || true
if ((status != 0)); then
  echo "run-example: the Python example failed (status $status); its output:" >&2
  cat "$work/demo.log" >&2
  exit "$status"
fi

kill -TERM "$server_pid"
wait "$server_pid" || status=$?
server_pid=
if ((status != 0)); then
  echo "run-example: the example server ended with status $status" >&2
  exit "$status"
fi
echo "run-example: example server stopped"
