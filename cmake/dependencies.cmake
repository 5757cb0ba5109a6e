# Debian packages the libraries link against (scripts/install-deps.sh installs them).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
if(KEL_TESTS)
  find_package(GTest REQUIRED)
endif()

# Header-only asio, standalone.
add_library(kel::asio INTERFACE IMPORTED)
# asio decides on aligned_alloc from a libstdc++ macro that only exists once a
# standard header was included: fix the choice so that every translation unit
# (with or without a standard header before asio) allocates and frees alike.
target_compile_definitions(kel::asio INTERFACE ASIO_STANDALONE ASIO_HAS_STD_ALIGNED_ALLOC=1)

function(kel_find_lib target header lib)
  find_path(${target}_INCLUDE ${header})
  find_library(${target}_LIBRARY ${lib})
  if(NOT ${target}_INCLUDE OR NOT ${target}_LIBRARY)
    message(FATAL_ERROR "missing ${lib} (${header}): run scripts/install-deps.sh")
  endif()
  add_library(kel::${target} INTERFACE IMPORTED)
  target_include_directories(kel::${target} SYSTEM INTERFACE ${${target}_INCLUDE})
  target_link_libraries(kel::${target} INTERFACE ${${target}_LIBRARY})
endfunction()

kel_find_lib(snappy snappy.h snappy)
kel_find_lib(uuid uuid/uuid.h uuid)
kel_find_lib(http_parser http_parser.h http_parser)
kel_find_lib(zmq zmq.h zmq)

pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
add_library(kel::minizip INTERFACE IMPORTED)
target_link_libraries(kel::minizip INTERFACE PkgConfig::MINIZIP)

find_package(spdlog REQUIRED)
add_library(kel::spdlog INTERFACE IMPORTED)
target_link_libraries(kel::spdlog INTERFACE spdlog::spdlog)
