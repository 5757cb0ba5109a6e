#pragma once

// Runs shell commands whose output is a test's reference (a peer such as
// openssl, iconv, md5sum or a python3 script). A peer that must succeed and
// is missing or fails fails the test; it is never skipped.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_root.h"

namespace kel_test {

struct CommandResult {
    int status = -1;  // exit status; -1 when it could not run or did not exit
    std::string out;  // standard output
};

// Runs `command` under /bin/sh; its exit status and standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Standard output of a command that must exit with status 0.
inline std::string command_output(const std::string& command) {
    const CommandResult result = run_command(command);
    EXPECT_EQ(0, result.status) << command << "\n" << result.out;
    return result.out;
}

// The same, with `input` on the command's standard input.
inline std::string command_output(const std::string& command, const std::string& input) {
    std::string path;
    const int fd = make_temp_file("kel_peer_input_", path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(input.size()), ::write(fd, input.data(), input.size()));
    ::close(fd);
    std::string out = command_output(command + " < " + path);
    ::unlink(path.c_str());
    return out;
}

}  // namespace kel_test
