#!/usr/bin/env bash
# Builds every fuzz target of tests/fuzz with clang-14 and libFuzzer
# (AddressSanitizer + UndefinedBehaviorSanitizer) in its own tree and runs
# each for the given seconds (default 60), starting from its corpus.
# Findings land in build-fuzz/findings/<target>/; new inputs the fuzzer finds
# go to build-fuzz/corpus/<target>/ (the tree's corpus is only read).
#   scripts/fuzz.sh [seconds]
# FUZZ_JOBS (default 2) targets run at once; FUZZ_TARGETS limits the list.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-2}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKEL_FUZZ=ON -DKEL_SANITIZE=address,undefined -DKEL_BENCH=OFF >/dev/null
targets=${FUZZ_TARGETS:-$(cd "$root/tests/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}
ninja -C "$build" -j "${JOBS:-2}" $(for t in $targets; do echo "fuzz_$t"; done)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  local t=$1
  local work="$build/corpus/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work" "$root/tests/fuzz/corpus/$t" >"$build/fuzz_$t.log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$t.log" | grep -o '[0-9]*$' || echo 0)
  echo "$t: exit $rc, $runs executions, $(ls "$findings" | wc -l) findings"
  return $rc
}
export -f run_one
export build root seconds
status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
exit $status
