/*
 * Gives socket-level tests a small blocking TCP helper on the loopback address, plus path helpers
 * built from KEL_SOURCE_DIR and KEL_BINARY_DIR. Socket owns one descriptor (-1 when empty), moves
 * through its move members and closes on destruction; listen_on, connect_to and accept return an
 * empty Socket on failure, so callers check valid(). Waits use poll with a time-out in
 * milliseconds, and connect_to keeps retrying until a peer process starts listening or the
 * deadline passes.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"

namespace kel {
namespace http {
namespace testing {

// True when `path` names an executable file: a missing peer fails the test.
inline bool peer_exists(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

using kel_test::free_port;
using kel_test::PeerProcess;

// Blocking loopback sockets with time-outs, for small test harnesses.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    // The moved-from socket is left at -1 so only one object closes the descriptor.
    Socket(Socket&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            // Closes any descriptor this object already holds before taking the other one.
            close();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    ~Socket() { close(); }

    static Socket listen_on(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // Only the loopback address is bound, with a backlog of 16; on failure the descriptor is
        // closed and an empty Socket returned.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return Socket();
        }
        return Socket(fd);
    }

    static Socket connect_to(int port, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Each try uses a new socket, since a failed connect leaves the old one unusable; tries
        // repeat every 20 ms until the deadline has passed.
        for (;;) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                return Socket(fd);
            }
            ::close(fd);
            if (std::chrono::steady_clock::now() > deadline) {
                return Socket();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Socket accept(int timeout_ms) {
        pollfd p{m_fd, POLLIN, 0};
        // A time-out or a poll error both give an empty Socket without calling accept.
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return Socket();
        }
        int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        // A failed accept yields a negative descriptor, so the result reads as not valid.
        return Socket(fd);
    }

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    bool send_all(const void* data, size_t len) {
        const char* p = static_cast<const char*>(data);
        while (len > 0) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE; partial sends advance p until all len bytes are out.
            const ssize_t n = ::send(m_fd, p, len, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    bool send_all(const std::string& s) { return send_all(s.data(), s.size()); }

    // Up to `cap` bytes once any arrive; 0 on end of stream; -1 on time-out or error.
    ssize_t recv_some(char* buf, size_t cap, int timeout_ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return -1;
        }
        return ::recv(m_fd, buf, cap, 0);
    }

    // Half-closes: the peer sees end of stream while this side can still read its reply.
    void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }

    // A second call does nothing, since m_fd is reset to -1.
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

inline std::string source_path(const std::string& rel) {
    return std::string(KEL_SOURCE_DIR) + "/" + rel;
}

inline std::string temp_path(const std::string& name) {
    return std::string(KEL_BINARY_DIR) + "/tests_http_" + name;
}

}  // namespace testing
}  // namespace http
}  // namespace kel
