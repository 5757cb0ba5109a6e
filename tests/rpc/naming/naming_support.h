#pragma once

// What the name-service tests share: a helper process whose standard input
// is a pipe from the test (closing it ends the helper; one that does not end
// in time is killed by its own pid), waiting with a bound, and reading what
// a helper printed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
class HelperProcess {
public:
    HelperProcess() = default;
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() { stop(); }

    bool start(const std::vector<std::string>& argv, const std::string& output) {
        m_output = output;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        m_stdin = fds[1];
        return m_pid > 0;
    }

    // Ends it the gentle way: its standard input closes.
    void stop() {
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid <= 0) {
            return;
        }
        if (!eventually([&] { return ended(); }, 5000)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    // Ends it at once, as a crash would.
    void kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            eventually([&] { return ended(); }, 5000);
            m_pid = -1;
        }
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
    }

    bool running() const { return m_pid > 0 && !ended(); }
    std::string output() const { return read_file(m_output); }
    const std::string& output_path() const { return m_output; }

private:
    // A process whose server object ignores SIGCHLD may find its children
    // reaped already: waitpid then fails with ECHILD.
    bool ended() const {
        const pid_t r = ::waitpid(m_pid, nullptr, WNOHANG);
        return r == m_pid || (r == -1 && errno == ECHILD);
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_output;
};

}  // namespace kel_test
