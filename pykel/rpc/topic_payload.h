#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/crypto/base64.h"

namespace pykel {
namespace rpc {

// The part of a routed topic payload a Python client callback receives: the
// payload is in the typed-message encoding (a 32-bit length n in host byte
// order, n bytes of type name and NUL, then the message); the callback gets
// the standard Base64 text of every byte after the head, trailing zero bytes
// included. False, with `out` untouched, when the head is not plausible
// (n below 2, or more than the bytes after the length field).
inline bool topic_payload_base64(const std::string& data, std::string& out) {
    if (data.size() < sizeof(int32_t)) {
        return false;
    }
    int32_t n = 0;
    std::memcpy(&n, data.data(), sizeof(n));
    if (n < 2 || static_cast<std::size_t>(n) > data.size() - sizeof(int32_t)) {
        return false;
    }
    out = kel::util::Base64::encode(data.substr(sizeof(int32_t) + static_cast<std::size_t>(n)));
    return true;
}

}  // namespace rpc
}  // namespace pykel
