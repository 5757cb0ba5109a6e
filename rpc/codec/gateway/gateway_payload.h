#pragma once

// The data section of a gateway frame: the protobuf layout of a message
// (4-byte little-endian length n, the type name and one zero byte (n bytes),
// the serialized message) and the transformation of the plain data into the
// wire form and back (snappy, then RSA, DES or AES, then Base64). Plain
// functions without state: any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

namespace kel {
namespace rpc {
namespace gw {

// The protobuf layout of `serialized` under `type_name`; empty for an empty
// type name.
std::string build_layout(const std::string& type_name, const std::string& serialized);

// The protobuf layout of `msg` under `type_name` (build_layout's bytes),
// the message serialized straight into it; storage from the block cache
// when large. False, `out` unchanged, when `msg` cannot be serialized.
bool write_layout(const std::string& type_name, const google::protobuf::MessageLite& msg, std::string& out);

// The bytes in front of the serialized message in a protobuf layout under
// `type_name` (not empty): their count, and writing them to `out`, which
// has room for that many.
std::size_t layout_head_size(const std::string& type_name);
void write_layout_head(const std::string& type_name, char* out);

// Splits a protobuf layout. False (both outputs cleared) when the data is
// shorter than 4 bytes, n is below 1 or the data holds no byte after the
// name: the payload is then empty.
bool split_layout(const std::string& data, std::string& type_name, std::string& payload);

// True for an empty data section and for a well-formed protobuf layout
// (n at least 1, the name and its zero byte inside the data).
bool is_layout(const std::string& data);

// The wire form of a plain data section. Empty data stays empty. Throws
// kel_exception EncodeFail when a cipher cannot be applied (an unusable RSA
// key or data too long for it, an AES key of another length than 16, 24 or
// 32 bytes): nothing is ever sent as if it were enciphered.
std::string encode_data(const std::string& plain, uint32_t compress_type, uint32_t encryption_type,
                        const std::string& symmetric_key, const std::string& rsa_public_key);

// Whether encode_data gives the plain data back unchanged (no compression,
// no cipher): the plain data is then the wire form as it is.
bool encodes_unchanged(uint32_t compress_type, uint32_t encryption_type);

// The plain form of a received data section, with the cipher's padding
// removed: DES's final block of eight 0x08 bytes, and the zero bytes DES (up
// to 7) or AES (up to 15) appended, as far as the content shows where it
// ends (the snappy block, the protobuf message of the layout, JSON text).
// False, with `error` set, when the section cannot be deciphered or
// uncompressed; `plain` then holds what could be recovered.
bool decode_data(const std::string& wire, uint32_t compress_type, uint32_t encryption_type,
                 uint32_t protocol_type, const std::string& symmetric_key, const std::string& rsa_private_key,
                 std::string& plain, std::string& error);

}  // namespace gw
}  // namespace rpc
}  // namespace kel
