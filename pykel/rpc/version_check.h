#pragma once

#include <cstring>

namespace pykel {
namespace rpc {

// True when the interpreter's version text `running` belongs to the release
// `compiled` ("3.9"): it starts with that text and the next character is not
// a decimal digit, so "3.9.7" matches while "3.90" and "3.10.2" do not.
inline bool is_compatible_python(const char* compiled, const char* running) {
    const std::size_t length = std::strlen(compiled);
    if (std::strncmp(running, compiled, length) != 0) {
        return false;
    }
    const char next = running[length];
    return next < '0' || next > '9';
}

}  // namespace rpc
}  // namespace pykel
