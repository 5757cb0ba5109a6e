#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests through ctest.
#
#   scripts/test.sh            the normal build (./build) and the whole suite
#   SANITIZE=asan scripts/test.sh
#       AddressSanitizer + UndefinedBehaviorSanitizer build (./build-asan,
#       no benchmarks) and the whole suite, corpus replays included; any
#       report fails its test. The Python tests that import the module run
#       with the sanitizer runtime preloaded into the interpreter (leak
#       checks off there: the interpreter itself keeps memory at exit).
#   SANITIZE=tsan scripts/test.sh
#       ThreadSanitizer build (./build-tsan) of the concurrency-heavy test
#       programs (network core, transports, client, server, futures, pools,
#       authentication, the bus, HTTP/2-gRPC and the Redis client),
#       each test in a process of its own; any report fails. TSAN_ALL=1 runs
#       every C++ test program instead.
# JOBS sets build and test parallelism; CTEST_ARGS is passed on to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${SANITIZE:-}
"$root/scripts/install-deps.sh"

case "$mode" in
  "")
    build=${BUILD_DIR:-$root/build}
    started=$(date +%s)
    # The library is built for speed (Release); the test programs only drive
    # it and are built at -O1, which compiles them much faster.
    BUILD_DIR=$build CMAKE_ARGS="-DKEL_TESTS=ON -DKEL_BENCH=ON -DKEL_TEST_OPTIMIZE=-O1 ${CMAKE_ARGS:-}" "$root/scripts/build.sh"
    echo "build: $(( $(date +%s) - started )) s"
    started=$(date +%s)
    cd "$build"
    # Many tests run real peers over loopback with time-outs; on a small, busy
    # machine a test that fails is run once more before it counts as failed.
    status=0
    ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 --repeat until-pass:2 ${CTEST_ARGS:-} || status=1
    echo "tests: $(( $(date +%s) - started )) s"
    exit $status
    ;;
  asan)
    build=${BUILD_DIR:-$root/build-asan}
    # Kept lean for CI: library code at -O1, the test programs at -O0, debug
    # information as line tables only (-g1), no benchmarks.
    started=$(date +%s)
    BUILD_DIR=$build CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DKEL_SANITIZE_DEBUG=-g1 -DKEL_TEST_OPTIMIZE=-O0 \
      -DKEL_SANITIZE=address,undefined -DKEL_BENCH=OFF -DKEL_TESTS=ON ${CMAKE_ARGS:-}" \
      "$root/scripts/build.sh"
    echo "asan build: $(( $(date +%s) - started )) s"
    started=$(date +%s)
    cd "$build"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # A test that failed is run once more (time-outs on a busy machine), but
    # a sanitizer report in any run fails the stage: ctest's log keeps the
    # output of every run.
    reports() {
      if grep -E '^SUMMARY: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)' \
          Testing/Temporary/LastTest.log >/dev/null; then
        echo "sanitizer reports (see $build/Testing/Temporary/LastTest.log):"
        grep -E '^SUMMARY: |^[0-9]+/[0-9]+ Test: ' Testing/Temporary/LastTest.log |
          grep -B1 '^SUMMARY: ' | grep -v '^--$'
        return 1
      fi
    }
    status=0
    ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2 \
      -E '^py\.pykel\.' ${CTEST_ARGS:-} || status=1
    reports || status=1
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="${ASAN_OPTIONS//detect_leaks=1/detect_leaks=0}" \
      ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --repeat until-pass:2 \
      -R '^py\.pykel\.' ${CTEST_ARGS:-} || status=1
    reports || status=1
    echo "asan tests: $(( $(date +%s) - started )) s"
    exit $status
    ;;
  tsan)
    build=${BUILD_DIR:-$root/build-tsan}
    programs="test_net_base test_net_tcp test_net_udp test_net_ssl test_net_proxy test_rpc_transports
              test_rpc_client test_rpc_server test_rpc_service test_core_future test_core_threadpool
              test_core_timer test_rpc_authenticator test_mq_zmq test_rpc_codec_http_v2
              test_rpc_codec_redis"
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
    # -O1 everywhere (instrumented code runs slowly), line tables only.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DKEL_SANITIZE_DEBUG=-g1 \
      -DKEL_SANITIZE=thread -DKEL_BENCH=OFF -DKEL_TESTS=ON ${CMAKE_ARGS:-} >/dev/null
    if [ -n "${TSAN_ALL:-}" ]; then
      cmake --build "$build" -j "${JOBS:-$(nproc)}"
      programs=$(cd "$build/tests" && ls test_* | grep -v '\.')
    else
      cmake --build "$build" -j "${JOBS:-$(nproc)}" --target $programs
    fi
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
    cd "$build"
    # Each test runs in a process of its own, as under ctest: a test that
    # changes process-wide state (the server singleton ignores SIGCHLD, for
    # one) must not change what the next one sees.
    # A test that fails without a report is run once more (time-outs on a
    # busy machine); a report fails it at once.
    tsan_one() {
      local p=$1 t=$2 log try
      log=$(mktemp)
      for try in 1 2; do
        if timeout 600 "tests/$p" --gtest_filter="$t" >"$log" 2>&1; then
          rm -f "$log"
          return 0
        fi
        { echo "==== $t (run $try)"; cat "$log"; } >>"tests/$p.tsan.log"
        if grep -q '^WARNING: ThreadSanitizer\|^SUMMARY: ThreadSanitizer' "$log"; then
          break
        fi
      done
      rm -f "$log"
      echo "tsan $p: FAILED $t"
      return 1
    }
    export -f tsan_one
    status=0
    for p in $programs; do
      started=$(date +%s)
      : >"tests/$p.tsan.log"
      tests=$("tests/$p" --gtest_list_tests | awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')
      if printf '%s\n' $tests | xargs -P "${JOBS:-$(nproc)}" -n 1 bash -c 'tsan_one "$0" "$1"' "$p"; then
        echo "tsan $p: passed $(echo $tests | wc -w) tests ($(( $(date +%s) - started )) s)"
      else
        echo "tsan $p: FAILED ($(( $(date +%s) - started )) s), see $build/tests/$p.tsan.log"
        status=1
      fi
    done
    exit $status
    ;;
  *)
    echo "SANITIZE must be asan or tsan" >&2
    exit 2
    ;;
esac
