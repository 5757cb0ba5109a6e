#pragma once

// What the name-service tests share: a helper process with its output in a
// file, waiting with a bound, and reading what a helper printed.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/piped_process.h"

namespace kel_test {

// Polls `done` every 10 ms for up to `ms` milliseconds.
template <typename Pred>
bool eventually(Pred done, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Occurrences of `part` in the file.
inline int count_in_file(const std::string& path, const std::string& part) {
    const std::string text = read_file(path);
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// One helper process with its output (standard output and error) in a
// file. Used from the test's thread only.
class HelperProcess : public PipedProcess {
public:
    bool start(const std::vector<std::string>& argv, const std::string& output) {
        m_output = output;
        return PipedProcess::start(argv, output);
    }

    std::string output() const { return read_file(m_output); }
    const std::string& output_path() const { return m_output; }

private:
    std::string m_output;
};

}  // namespace kel_test
