#pragma once

// A scratch folder below /tmp for one test's files and peer input/output,
// removed with everything in it when the object goes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kel_test {

class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/kel_test_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_dir = made != nullptr ? made : "/tmp";
    }
    ~Scratch() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // Writes `data` to the file `name`; returns its path.
    std::string write(const std::string& name, const std::string& data) const {
        std::ofstream(path(name), std::ios::binary) << data;
        return path(name);
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    // Runs a shell command with `input` on stdin and returns its stdout; a
    // failing command (a missing peer included) fails the test.
    std::string run(const std::string& command, const std::string& input = std::string()) const {
        write("stdin", input);
        const std::string cmd = command + " < '" + path("stdin") + "' > '" + path("stdout") +
                                "' 2> '" + path("stderr") + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << ": " << read("stderr");
        return read("stdout");
    }

private:
    std::string m_dir;
};

}  // namespace kel_test
