# The wire schemas, compiled by protoc at build time. They import each other
# by bare file name, so each schema's own folder is on protoc's include path.
file(GLOB KEL_PROTOS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/rpc/protocol/*.proto
     ${CMAKE_SOURCE_DIR}/rpc/multicast/*.proto)

set(generated)
set(out_dirs)
foreach(proto ${KEL_PROTOS})
  get_filename_component(src_dir ${proto} DIRECTORY)
  get_filename_component(stem ${proto} NAME_WE)
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${src_dir})
  set(out_dir ${CMAKE_BINARY_DIR}/${rel_dir})
  file(MAKE_DIRECTORY ${out_dir})
  list(APPEND out_dirs ${out_dir})
  add_custom_command(
    OUTPUT ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h
    COMMAND protobuf::protoc
            --cpp_out=${out_dir}
            -I ${CMAKE_SOURCE_DIR}/rpc/protocol
            -I ${src_dir}
            ${proto}
    DEPENDS ${proto} ${KEL_PROTOS}
    COMMENT "protoc ${rel_dir}/${stem}.proto"
    VERBATIM)
  list(APPEND generated ${out_dir}/${stem}.pb.cc)
endforeach()
list(REMOVE_DUPLICATES out_dirs)

if(generated)
  # Linked whole (see kel_protocol_whole): every descriptor is registered in
  # the generated pool even when no code names its class.
  add_library(kel_protocol STATIC ${generated})
  target_compile_options(kel_protocol PRIVATE -Wno-unused-parameter)
  target_include_directories(kel_protocol SYSTEM PUBLIC ${CMAKE_BINARY_DIR} ${out_dirs})
  target_link_libraries(kel_protocol PUBLIC protobuf::libprotobuf)
else()
  add_library(kel_protocol INTERFACE)
endif()
add_library(kel_protocol_whole INTERFACE)
target_link_libraries(kel_protocol_whole INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kel_protocol>")
