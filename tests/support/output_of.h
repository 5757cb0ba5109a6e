#pragma once

// Standard output of a shell command run by a test (a peer such as curl or a
// python3 script), whatever its exit status; empty when it cannot start.

#include <stdio.h>

#include <string>

namespace kel_test {

inline std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

}  // namespace kel_test
