#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <rapidjson/document.h>

// Protobuf messages to JSON and back by reflection, in this system's own
// mapping (not protobuf's canonical JSON): keys are the fields' declared names,
// 64-bit integers are JSON numbers, enums are their numbers, bytes are Base64
// (or raw with `bytes_raw`), maps are arrays of {"key", "value"} objects.
// Doubles and floats that are NaN or infinite are written as null.
//
// The functions keep no state: converting one message from several threads is
// safe for reading; `json2pb` writes the message and must own it. A pool given
// to `pb2jsonobject` belongs to one thread at a time.
namespace kel::util::pbjson {

// Appends the compact JSON of `msg` to `out` (not cleared first); a null
// message appends nothing. `print_unset` also writes optional fields that are
// not present, at their default values.
void pb2json(const google::protobuf::Message* msg, std::string& out, bool bytes_raw,
             bool print_unset);

// The JSON object of `msg`, its members and strings allocated in `allocator`.
// The returned value itself is heap-allocated and owned by the caller, who
// deletes it (its contents go with the pool). Null for a null message.
rapidjson::Value* pb2jsonobject(const google::protobuf::Message* msg,
                                rapidjson::Value::AllocatorType& allocator, bool bytes_raw,
                                bool print_unset);

// Fills `msg` from JSON text by field name (members that name no field are
// skipped). 0 on success; otherwise a negative code and, for most codes, a text
// in `error`:
//   -1  null message, JSON syntax error (the parser's code is appended to
//       `error`), root or message value not an object (no text);
//   -2  message without descriptor or reflection: "invalid pb object";
//   -4  type mismatch, array expected, enum value not found (text assigned).
// A failed conversion leaves the message partly filled. Throws
// std::runtime_error only for bad Base64 when `bytes_raw` is false.
int json2pb(const std::string& json, google::protobuf::Message* msg, std::string& error,
            bool bytes_raw);

// The same from an already parsed value; -1 (error untouched) for a null value
// or message.
int jsonobject2pb(const rapidjson::Value* json, google::protobuf::Message* msg,
                  std::string& error, bool bytes_raw);

// Appends the compact JSON text of `json` to `out`.
void json2string(const rapidjson::Value* json, std::string& out);

// Stores a JSON number in `target` (low bits kept for integers, doubles
// truncated toward zero) and returns true; any other value: false, target
// untouched. Provided for int, unsigned int, long long and unsigned long long.
template <typename T>
bool get_json_field(T& target, const rapidjson::Value& value);

}  // namespace kel::util::pbjson

// Base64 of bytes fields: standard alphabet, "=" padding, no line breaks.
std::string b64_encode(const std::string& data);
// Strict decoder: throws std::runtime_error "Invalid base64 data size" for a
// length that is not a multiple of 4, and "Invalid hex data: " + the group for
// a group with a character outside the alphabet.
std::string b64_decode(const std::string& text);
