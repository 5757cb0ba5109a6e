#pragma once

// One who_server process (helpers/who_server.cpp) of the route tests, its
// standard input a pipe from the test and its output in DIR/NAME.log.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
// its output in DIR/NAME.log. Closing the pipe ends it; one that does not end
// in time is killed by its own pid.
class WhoServer {
public:
    WhoServer() = default;
    WhoServer(const WhoServer&) = delete;
    WhoServer& operator=(const WhoServer&) = delete;
    ~WhoServer() { stop(); }

    // Starts it and waits for its port; 0 when it did not come up.
    int start(const std::string& name, const std::string& dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return 0;
        }
        const std::string log = dir + "/" + name + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> argv{KEL_WHO_SERVER, name, dir};
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(&a[0]);
        }
        args.push_back(nullptr);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        m_stdin = fds[1];
        if (m_pid <= 0) {
            return 0;
        }
        int port = 0;
        const std::string port_file = dir + "/" + name + ".port";
        // A server start takes seconds in an instrumented build on a busy
        // machine; the wait ends as soon as the port is there.
        eventually(
            [&] {
                std::ifstream in(port_file);
                return static_cast<bool>(in >> port) || ended();
            },
            30);
        return port;
    }

    void stop() {
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid <= 0) {
            return;
        }
        if (!eventually([&] { return ended(); })) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    // The server object of this process ignores SIGCHLD, so an ended child
    // may already be reaped: waitpid then fails with ECHILD.
    bool ended() const {
        const pid_t r = ::waitpid(m_pid, nullptr, WNOHANG);
        return r == m_pid || (r == -1 && errno == ECHILD);
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
};

}  // namespace kel_test
