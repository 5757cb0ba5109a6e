#pragma once

// A store server (redis-server, memcached) run for a test: started on a
// free loopback port with its files in a scratch folder, killed by its own
// pid. A server that cannot be started fails the test, never skips it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"

extern char** environ;

namespace kel_test {

class StoreServer {
public:
    StoreServer() = default;
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;
    ~StoreServer() { stop(); }

    // Starts `argv` (with "{port}" replaced by the port, chosen once and
    // kept over restarts) and waits until the port accepts connections.
    bool start(std::vector<std::string> argv, const std::string& log_path) {
        if (m_port == 0) {
            m_port = free_port();
        }
        m_argv = std::move(argv);
        m_log = log_path;
        return launch();
    }
    bool restart() { return launch(); }

    // SIGKILL: the server dies with whatever it was doing.
    void kill() { end(SIGKILL); }
    void stop() { end(SIGTERM); }

    int port() const { return m_port; }
    bool running() const { return m_pid > 0; }

private:
    bool launch() {
        std::vector<std::string> args = m_argv;
        for (std::string& a : args) {
            const size_t at = a.find("{port}");
            if (at != std::string::npos) {
                a.replace(at, 6, std::to_string(m_port));
            }
        }
        std::vector<char*> raw;
        for (std::string& a : args) {
            raw.push_back(&a[0]);
        }
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawnp(&m_pid, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(m_port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
    }

    // The process may already be reaped by someone ignoring SIGCHLD: then
    // waitpid reports ECHILD.
    bool ended() const {
        const pid_t r = ::waitpid(m_pid, nullptr, WNOHANG);
        return r == m_pid || (r == -1 && errno == ECHILD);
    }

    void end(int signal) {
        if (m_pid <= 0) {
            return;
        }
        ::kill(m_pid, signal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ended()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_port = 0;
    std::vector<std::string> m_argv;
    std::string m_log;
};

// redis-server on a free port, files in `dir`, no persistence.
inline std::vector<std::string> redis_server_argv(const std::string& dir, const std::string& password = "") {
    std::vector<std::string> argv{"redis-server", "--port", "{port}", "--bind", "127.0.0.1", "--dir", dir,
                                  "--save", "", "--appendonly", "no", "--daemonize", "no"};
    if (!password.empty()) {
        argv.push_back("--requirepass");
        argv.push_back(password);
    }
    return argv;
}

// memcached speaking only the binary protocol, items of at most `item_max`.
inline std::vector<std::string> memcached_argv(const std::string& item_max) {
    std::vector<std::string> argv{"memcached", "-B", "binary", "-l", "127.0.0.1", "-p", "{port}", "-U", "0",
                                  "-m", "64", "-I", item_max, "-t", "2"};
    if (::geteuid() == 0) {
        // memcached refuses to run as root unless told which user to be.
        argv.push_back("-u");
        argv.push_back("root");
    }
    return argv;
}

}  // namespace kel_test
