#pragma once

// A peer program run for a test and a framed loopback link to it: the test
// listens on a free 127.0.0.1 port, the peer connects, and frames go both
// ways through the framework's own packer and unpacker.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/buffer.h"
#include "net/base/packer.h"
#include "net/base/unpacker.h"

extern char** environ;

namespace kel {
namespace rpc {
namespace test {

// Started in the constructor with its output in a file; killed (by its own
// pid) when the object goes away.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& output_path) : m_output(output_path) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PeerProcess() { stop(); }

    bool started() const { return m_pid > 0; }

    // The exit status once the process ended by itself, or -1.
    int wait(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (wait(2000) == -1 && m_pid > 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
        }
    }

    std::string output() const {
        std::string text;
        if (FILE* f = std::fopen(m_output.c_str(), "rb")) {
            char buf[4096];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
                text.append(buf, n);
            }
            std::fclose(f);
        }
        return text;
    }

private:
    pid_t m_pid = -1;
    std::string m_output;
};

// One loopback connection carrying default-protocol frames.
class FrameLink {
public:
    FrameLink() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(m_listener, 1) == 0) {
            socklen_t len = sizeof(addr);
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
            m_port = ntohs(addr.sin_port);
        }
    }
    ~FrameLink() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }

    int port() const { return m_port; }

    bool accept(int timeout_ms) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        m_fd = ::accept(m_listener, nullptr, nullptr);
        return m_fd >= 0;
    }

    bool send(const kel::util::Buffer& body) {
        const std::string frame = m_packer.pack_msg(body.read_addr(), body.size());
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The body of the next frame (its length header removed); false on end of
    // stream, error or time-out.
    bool receive(std::string& body, int timeout_ms) {
        while (m_frames.empty()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) {
                return false;
            }
            asio::mutable_buffer area = m_unpacker.prepare_next_recv();
            const ssize_t n = ::recv(m_fd, area.data(), area.size(), 0);
            if (n <= 0 || !m_unpacker.parse_msg(static_cast<std::size_t>(n), m_frames)) {
                return false;
            }
        }
        body = m_frames.front().substr(kel::net::packer::kHeaderSize);
        m_frames.pop_front();
        return true;
    }

private:
    int m_listener = -1;
    int m_fd = -1;
    int m_port = 0;
    kel::net::packer m_packer;
    kel::net::unpacker m_unpacker;
    std::list<std::string> m_frames;
};

}  // namespace test
}  // namespace rpc
}  // namespace kel
