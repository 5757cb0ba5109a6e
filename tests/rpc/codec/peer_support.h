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
#include "support/peer_process.h"

namespace kel {
namespace rpc {
namespace test {

using kel_test::PeerProcess;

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
