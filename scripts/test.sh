#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$build"
# Many tests run real peers over loopback with time-outs; on a small, busy
# machine a test that fails is run once more before it counts as failed.
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 --repeat until-pass:2 ${CTEST_ARGS:-}
