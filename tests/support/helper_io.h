#pragma once

// What a helper process started by a test does at its ends: it tells the
// test where it listens through a file, and runs until the test closes its
// standard input.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kel_test {

// Writes `text` to `path` whole: under a temporary name, then renamed, so
// that the test never reads half a line.
inline bool write_file_whole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Blocks until the test closes this process's standard input.
inline void wait_for_stdin_close() {
    char buffer[64];
    while (::read(0, buffer, sizeof(buffer)) > 0) {
    }
}

}  // namespace kel_test
