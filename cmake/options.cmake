# Compiler settings shared by every target.

add_compile_options(-Wall -Wextra)
# Source locations (__FILE__) are written relative to the project root.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Assertions guard programming errors in every build type: never define NDEBUG.
foreach(cfg RELEASE RELWITHDEBINFO MINSIZEREL)
  foreach(lang C CXX)
    string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_${cfg} "${CMAKE_${lang}_FLAGS_${cfg}}")
  endforeach()
endforeach()

# KEL_SANITIZE=address,undefined or thread builds an instrumented tree.
set(KEL_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
# Debug information of an instrumented tree: full (-g) by default; -g1 (line
# tables only: every report frame still names its file and line) builds and
# links much faster and is what the CI stage uses.
set(KEL_SANITIZE_DEBUG "-g" CACHE STRING "Debug information option of a sanitizer build")
# Optimisation of the test programs alone (e.g. -O0: they dominate the build
# time); empty: the tree's own.
set(KEL_TEST_OPTIMIZE "" CACHE STRING "Optimisation option of the test programs")
# Every report is fatal (UBSan included), so a test that triggers one fails.
if(KEL_SANITIZE)
  add_compile_options(-fsanitize=${KEL_SANITIZE} -fno-omit-frame-pointer ${KEL_SANITIZE_DEBUG})
  add_link_options(-fsanitize=${KEL_SANITIZE})
  if(KEL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if(KEL_SANITIZE MATCHES "thread")
    # libprotobuf is not instrumented, but its headers lay out MapFieldBase
    # differently when __SANITIZE_THREAD__ is defined: compiled that way, map
    # fields would not match the library's code. libstdc++'s own adaptation
    # to the sanitizer (_GLIBCXX_TSAN: no unsynchronised fast path in
    # shared_ptr's release) is kept; our own code asks KEL_TSAN.
    add_compile_options(-U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1 -DKEL_TSAN=1)
    # asio's handlers end in std::atomic_thread_fence, which the sanitizer
    # does not model; g++ warns at every inlined handler. The fences order
    # nothing our tests rely on beyond the locks and atomics around them.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# The benchmarks are left out of instrumented trees (KEL_BENCH=OFF).
option(KEL_BENCH "Build the benchmarks in bench/" ON)
# The tests and their peers (GoogleTest, gRPC C++); the example alone
# (scripts/run-example.sh) builds without them.
option(KEL_TESTS "Build the tests in tests/" ON)

# KEL_FUZZ builds the fuzz targets of tests/fuzz as libFuzzer programs
# (clang only; scripts/fuzz.sh configures such a tree): the whole tree gets
# the coverage instrumentation libFuzzer needs.
option(KEL_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
if(KEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # RapidJSON's own undefined behaviour (see the list) is not reported.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/core/json/pbjson/pbjson.cpp
    ${CMAKE_SOURCE_DIR}/rpc/codec/common/log_mask.cpp
    ${CMAKE_SOURCE_DIR}/rpc/codec/http/inner_http_codec.cpp
    ${CMAKE_SOURCE_DIR}/rpc/compat/message_format.cpp
    ${CMAKE_SOURCE_DIR}/rpc/compat/service_stub.cpp PROPERTIES COMPILE_OPTIONS
    -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/tests/fuzz/sanitizer_ignorelist.txt)
endif()

# Python interpreter the module is built for: 3.9 when this machine has it,
# else Debian's own python3.
if(NOT Python3_EXECUTABLE)
  find_program(KEL_PYTHON39 python3.9
               HINTS /root/.pyenv/versions/3.9.18/bin /usr/local/bin /usr/bin
               NO_DEFAULT_PATH)
  if(KEL_PYTHON39)
    set(Python3_EXECUTABLE ${KEL_PYTHON39} CACHE FILEPATH "Interpreter the module is built for")
  else()
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter the module is built for")
  endif()
endif()
# Peers and helper scripts run under Debian's interpreter with its python3-* packages.
set(KEL_PEER_PYTHON /usr/bin/python3 CACHE FILEPATH "Interpreter of test peers")
