#pragma once

// Helpers of the TLS, proxy, UDP and mail tests: a temporary folder, the test
// CA, free loopback ports, waiting for a peer's port and running a command to
// its end.

#include <stdlib.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/support/net_test_support.h"
#include "support/temp_root.h"

namespace kel {
namespace net {
namespace test {

// A folder in the temporary folder, removed with its content on destruction.
class temp_dir {
public:
    temp_dir() : m_path(kel_test::make_temp_dir("kel-netx-")) {
        if (m_path.empty()) {
            throw std::runtime_error("mkdtemp failed");
        }
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs argv to its end; its exit status (or -1) and everything it printed.
inline int run_command(const std::vector<std::string>& argv, std::string* output = nullptr, int timeout_ms = 30000) {
    peer_process process(argv);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!process.at_end() && std::chrono::steady_clock::now() < deadline) {
        std::string line = process.read_line(200);
        if (!line.empty() || !process.at_end()) {
            text += line;
            text += '\n';
        }
    }
    if (output != nullptr) {
        *output = text;
    }
    return process.wait_exit(5000);
}

inline std::string peer_dir() { return std::string(KEL_SOURCE_DIR) + "/tests/net/ssl/peers"; }

// The test CA and certificates (see peers/make_test_ca.sh) in `dir`.
inline void make_test_ca(const temp_dir& dir) {
    int rc = run_command({"/bin/sh", peer_dir() + "/make_test_ca.sh", dir.path()});
    if (rc != 0) {
        throw std::runtime_error("make_test_ca.sh failed: " + std::to_string(rc));
    }
}

// A loopback port that was free a moment ago.
inline unsigned short free_tcp_port() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}
inline unsigned short free_udp_port() {
    asio::io_context context;
    asio::ip::udp::socket socket(context, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

// Waits until a TCP connect to 127.0.0.1:port succeeds.
inline bool wait_tcp_port(unsigned short port, int timeout_ms) {
    return wait_until(
        [port]() {
            asio::io_context context;
            asio::ip::tcp::socket socket(context);
            std::error_code ec;
            socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            return !ec;
        },
        timeout_ms);
}

// A peer that writes "READY <port>" once it listens (tls_peer.py, smtp peers).
class ready_peer {
public:
    explicit ready_peer(const std::vector<std::string>& argv) : m_process(new peer_process(argv)) {
        std::string line = m_process->read_line(15000);
        if (line.rfind("READY ", 0) != 0) {
            throw std::runtime_error("peer did not start: '" + line + "' (" + argv[1] + ")");
        }
        m_port = static_cast<unsigned short>(std::stoi(line.substr(6)));
    }
    unsigned short port() const { return m_port; }
    peer_process& process() { return *m_process; }

private:
    std::unique_ptr<peer_process> m_process;
    unsigned short m_port = 0;
};

}  // namespace test
}  // namespace net
}  // namespace kel
