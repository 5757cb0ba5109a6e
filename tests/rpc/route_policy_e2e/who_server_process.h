#pragma once

// One who_server process (helpers/who_server.cpp) of the route tests, its
// standard input a pipe from the test and its output in DIR/NAME.log.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/piped_process.h"

namespace kel_test {

// Polls `done` every millisecond for up to `seconds`.
template <typename Pred>
bool eventually(Pred done, int seconds = 3) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// One who_server process, its standard input a pipe from this process and
// its output in DIR/NAME.log.
class WhoServer {
public:
    // Starts it and waits for its port; 0 when it did not come up.
    int start(const std::string& name, const std::string& dir) {
        if (!m_process.start({KEL_WHO_SERVER, name, dir}, dir + "/" + name + ".log")) {
            return 0;
        }
        int port = 0;
        const std::string port_file = dir + "/" + name + ".port";
        // A server start takes seconds in an instrumented build on a busy
        // machine; the wait ends as soon as the port is there.
        eventually(
            [&] {
                std::ifstream in(port_file);
                return static_cast<bool>(in >> port) || m_process.ended();
            },
            30);
        return port;
    }

    void stop() { m_process.stop(); }

private:
    PipedProcess m_process;
};

}  // namespace kel_test
