#pragma once

// A scratch folder in the temporary folder for one test's files and peer
// input/output, removed with everything in it when the object goes (or at
// the process's end when it lives as long as the process).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_root.h"

namespace kel_test {

class Scratch {
public:
    Scratch() : m_dir(make_temp_dir("kel_test_")) {
        EXPECT_FALSE(m_dir.empty()) << "no folder made in " << temp_root();
        if (m_dir.empty()) {
            m_dir = temp_root();  // the test has failed; nothing is removed
        } else {
            m_owned = true;
            TempFolders::instance().add(m_dir);
        }
    }
    ~Scratch() {
        if (m_owned) {
            TempFolders::remove_tree(m_dir);
            TempFolders::instance().forget(m_dir);
        }
    }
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
    bool m_owned = false;
};

}  // namespace kel_test
