#pragma once

// A raw TCP server on a free loopback port whose every accepted connection
// runs a script written by the test (on a thread of its own): the stand-in
// for a peer that misbehaves where the real one cannot. The object owns its
// threads and sockets; destroying it closes the listener and every
// connection and joins the threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel_test {

// One accepted connection as a script sees it.
class ScriptedConnection {
public:
    // A write that makes no progress for 2 s fails: a peer that stopped
    // reading without closing never blocks a script for good.
    explicit ScriptedConnection(int fd) : m_fd(fd) {
        timeval limit{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }

    // Writes all of `bytes`; false once the peer is gone or stopped reading.
    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads `count` bytes, fewer when the peer closes or `limit` passes
    // first; returns what came.
    std::string read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count) {
            if (!wait_readable(deadline)) {
                break;
            }
            char buf[4096];
            const std::size_t want = std::min(sizeof(buf), count - got.size());
            const ssize_t n = ::recv(m_fd, buf, want, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // True when the peer closes the connection within `limit`; bytes that
    // come before are counted into `discarded` and dropped.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10), std::size_t* discarded = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!wait_readable(deadline)) {
                return false;
            }
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return true;
            }
            if (discarded != nullptr) {
                *discarded += static_cast<std::size_t>(n);
            }
        }
    }

    int fd() const { return m_fd; }

private:
    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) {
                return true;
            }
            if (r == 0) {
                return false;
            }
        }
    }

    int m_fd;
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedConnection&, int index)>;

    // Listens at once; the script runs for each connection, with its
    // 0-based index in accept order.
    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen, 16) != 0) {
            return;
        }
        socklen_t len = sizeof(addr);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~ScriptedServer() {
        m_stopping.store(true);
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_fds) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (std::thread& t : m_scripts) {
            t.join();
        }
        for (int fd : m_fds) {
            ::close(fd);
        }
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0 || m_stopping.load()) {
                if (fd >= 0) {
                    ::close(fd);
                }
                return;
            }
            const int index = m_accepted.fetch_add(1);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fds.push_back(fd);
            m_scripts.emplace_back([this, fd, index] {
                ScriptedConnection connection(fd);
                m_script(connection, index);
            });
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::vector<std::thread> m_scripts;
};

}  // namespace kel_test
