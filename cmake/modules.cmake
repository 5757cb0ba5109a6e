# kel_module(name DIRS d... LINK l... [EXCLUDE d...])
# A library made of every .cpp below the given folders. A module whose folders
# hold no source yet is an interface library, so dependants link it all the same.
function(kel_module name)
  cmake_parse_arguments(M "" "" "DIRS;LINK;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir ${M_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(dir ${M_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_LINK})
  endif()
endfunction()

# kel_test_dirs(): one GoogleTest binary per folder below tests/ that holds
# *_test.cpp files, named after the folder (tests/core/log -> test_core_log).
function(kel_test_dirs)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  set(dirs)
  foreach(src ${test_sources})
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  include(GoogleTest)
  foreach(lib kel_core kel_net kel_http kel)
    kel_test_pch(${lib})
  endforeach()
  foreach(dir ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
    string(REPLACE "/" "_" suffix ${rel})
    set(target test_${suffix})
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_executable(${target} ${srcs})
    # A test links only the layer it tests, so a layer under construction
    # does not hold up the tests of the layers below it.
    string(REGEX REPLACE "/.*" "" layer ${rel})
    if(layer STREQUAL "core" OR layer STREQUAL "util")
      set(lib kel_core)
    elseif(layer STREQUAL "net")
      set(lib kel_net)
    elseif(layer STREQUAL "http")
      set(lib kel_http)
    else()
      set(lib kel)
    endif()
    target_link_libraries(${target} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # The layer's precompiled headers (build_paths.h among them) come first
    # in every source of the program.
    target_precompile_headers(${target} REUSE_FROM kel_test_pch_${lib})
    kel_test_paths(${target})
    target_compile_definitions(${target} PRIVATE KEL_PEER_PYTHON="${KEL_PEER_PYTHON}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()

# kel_test_pch(lib): the precompiled headers of the test programs that link
# `lib`: GoogleTest and the standard and project headers most of them
# include. They are compiled once per layer, in the object library
# kel_test_pch_<lib>, and reused by each of the layer's test programs
# (the headers would otherwise be parsed again for every test source). The
# programs are built with the same options and differ only in definitions
# that no header uses. Headers are named as the sources include them, so no
# path of the checkout is written into the build (see kel_test_paths).
function(kel_test_pch lib)
  set(headers
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstring> <fstream> <functional>
    <map> <memory> <mutex> <set> <sstream> <string> <system_error> <thread> <vector>
    [["support/build_paths.h"]])
  if(NOT lib STREQUAL "kel_core")
    list(APPEND headers <asio.hpp>)
  endif()
  if(lib STREQUAL "kel")
    list(APPEND headers <nlohmann/json.hpp>
      [["rpc/protocol/rpc.pb.h"]] [["rpc/endpoint.h"]] [["rpc/client/client.h"]] [["rpc/server.h"]])
  endif()
  set(stub ${CMAKE_BINARY_DIR}/tests/kel_test_pch.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// The precompiled headers of the test programs are made beside this file.\n")
  endif()
  add_library(kel_test_pch_${lib} OBJECT ${stub})
  # Made for executables: compiled as position-independent executable code
  # (an object library would otherwise get -fPIC, and the header would not
  # match the programs that use it).
  set_target_properties(kel_test_pch_${lib} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kel_test_pch_${lib} PRIVATE -fPIE)
  target_link_libraries(kel_test_pch_${lib} PRIVATE ${lib} GTest::gtest GTest::gmock)
  target_include_directories(kel_test_pch_${lib} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(kel_test_pch_${lib} PRIVATE KEL_PEER_PYTHON="${KEL_PEER_PYTHON}")
  target_precompile_headers(kel_test_pch_${lib} PRIVATE ${headers})
endfunction()

# kel_test_paths(target): KEL_SOURCE_DIR and KEL_BINARY_DIR for a test program,
# as paths relative to the program, resolved when it runs
# (tests/support/build_paths.h, one of the precompiled headers). No absolute path is compiled in, so the
# compiler cache serves the objects to a checkout in any folder.
function(kel_test_paths target)
  get_target_property(out ${target} BINARY_DIR)
  file(RELATIVE_PATH to_source ${out} ${CMAKE_SOURCE_DIR})
  file(RELATIVE_PATH to_binary ${out} ${CMAKE_BINARY_DIR})
  target_compile_definitions(${target} PRIVATE
    KEL_SOURCE_DIR=kel_test::beside_program\(\"${to_source}\"\)
    KEL_BINARY_DIR=kel_test::beside_program\(\"${to_binary}\"\))
endfunction()

# kel_program_path(test_target macro program): `macro` names the path of
# `program` (a target of this build) for `test_target`, relative to the test
# program and resolved when it runs.
function(kel_program_path test_target macro program)
  get_target_property(out ${test_target} BINARY_DIR)
  get_target_property(program_dir ${program} BINARY_DIR)
  file(RELATIVE_PATH rel ${out} ${program_dir})
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  target_compile_definitions(${test_target} PRIVATE
    ${macro}=kel_test::beside_program\(\"${rel}/$<TARGET_FILE_NAME:${program}>\"\))
endfunction()

# kel_test_helper(TEST test_target NAME exe SOURCE file LINK lib DEFINE macro)
# A helper program built beside a test binary, which gets its path as `macro`.
# Nothing happens when the test binary or the source does not exist.
function(kel_test_helper)
  cmake_parse_arguments(H "" "TEST;NAME;SOURCE;LINK;DEFINE" "" ${ARGN})
  if(NOT TARGET ${H_TEST} OR NOT EXISTS ${H_SOURCE})
    return()
  endif()
  add_executable(${H_NAME} ${H_SOURCE})
  target_link_libraries(${H_NAME} PRIVATE ${H_LINK})
  target_include_directories(${H_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(${H_TEST} ${H_NAME})
  kel_program_path(${H_TEST} ${H_DEFINE} ${H_NAME})
endfunction()
