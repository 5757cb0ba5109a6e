#!/usr/bin/env bash
# Installs the Debian packages kel needs. Idempotent: only missing packages
# are installed; safe to run on every build.
#
#   scripts/install-deps.sh            everything: build, tests, test peers,
#                                      benchmarks, fuzzing
#   scripts/install-deps.sh --example  only what the library, the example
#                                      server and the Python module need
#                                      (scripts/run-example.sh)
set -euo pipefail

# The library, the example server and the Python module.
PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # libraries
  libprotobuf-dev protobuf-compiler libasio-dev libssl-dev pybind11-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev rapidjson-dev libhttp-parser-dev
  libzmq3-dev cppzmq-dev zlib1g-dev libsnappy-dev uuid-dev libminizip-dev
  # the module's fallback interpreter (python3.9 is used where the image has it)
  python3 python3-dev locales
)

if [[ ${1:-} != --example ]]; then
  PACKAGES+=(
    # test and benchmark frameworks
    libgtest-dev libgmock-dev libbenchmark-dev
    # comparison peers for the call-path benchmark
    libgrpc++-dev protobuf-compiler-grpc libcapnp-dev capnproto
    # python peers (run under Debian's /usr/bin/python3)
    python3-protobuf python3-grpcio python3-websockets python3-h2
    python3-hpack python3-zmq python3-aiosmtpd python3-yaml python3-snappy
    python3-cryptography
    # test peers and tools
    redis-server memcached mariadb-server nghttp2-client nghttp2-server curl
    openssl microsocks dante-server stunnel4 prometheus-pushgateway prometheus
    p7zip-full socat zip unzip netcat-openbsd jq iproute2 procps
    util-linux file gdb
    # store benchmark comparison (redis-benchmark); fuzzing (scripts/fuzz.sh);
    # profiling the call path (perf)
    redis-tools clang-14 libclang-rt-14-dev linux-perf
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Services installed here are started by the tests that need them, never by dpkg.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [[ -e $policy ]] && had_policy=1
  if ((!had_policy)); then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if ((!had_policy)); then rm -f "$policy"; fi
fi

# The GBK locale used by the character-set conversion.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.gbk$'; then
  localedef -i zh_CN -f GBK zh_CN.GBK
fi
