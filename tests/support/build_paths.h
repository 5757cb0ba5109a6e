#pragma once

// Where a test program finds the checkout, the build tree and its helper
// programs: paths relative to the folder of the running program, resolved
// at run time. The build passes only relative paths, so the objects are the
// same in every checkout and the compiler cache serves them to all; this
// header is included into every test program by the build.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace kel_test {

// `relative` joined to the folder of the running program, normalised.
inline std::string beside_program(const char* relative) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    const std::filesystem::path self(n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("."));
    std::string path = (self.parent_path() / relative).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace kel_test
