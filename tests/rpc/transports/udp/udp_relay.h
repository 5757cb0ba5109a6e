/*
 * Relays datagrams on loopback between one client and one server port. The constructor binds two
 * sockets to ports the system picks, then starts a thread that runs run(). run() polls both
 * sockets every 5 ms and hands each datagram to pass(). pass() records control datagrams under the
 * mutex, counts payloads, then drops, duplicates, holds back or forwards each datagram;
 * release_stale() sends a held datagram once it has waited 15 ms. The test thread may read the
 * counters and call records() at any time; every other member is touched only by the relay thread.
 */
#pragma once

// A UDP relay for the datagram transport tests: clients send to its front
// port, it forwards to the server from its back socket and sends the
// server's datagrams back to the last client address. It records every
// control datagram and, when asked, drops, duplicates and reorders payload
// datagrams, deterministically from a seed (control datagrams, which start
// with "udp_", pass untouched unless asked otherwise). One thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kel_test {

class UdpRelay {
public:
    // Each rate is compared with a uniform draw in [0, 1): 0 never fires and 1 always fires. The
    // same seed and the same datagram order give the same decisions. When spare_control is set,
    // control datagrams skip the dice.
    struct Faults {
        double drop = 0;
        double duplicate = 0;
        double reorder = 0;
        uint32_t seed = 1;
        bool spare_control = true;
    };
    // One control datagram as it passed: direction (true: toward the
    // server) and bytes. Payload datagrams are only counted.
    struct Record {
        bool to_server;
        std::string bytes;
    };

    // No faults: every datagram is forwarded once and in order, but control datagrams are still
    // recorded.
    explicit UdpRelay(uint16_t server_port) : UdpRelay(server_port, Faults{0, 0, 0, 1, true}) {}
    // Everything run() reads is set before the thread starts. m_client stays zeroed and
    // m_has_client false until the first client datagram arrives.
    UdpRelay(uint16_t server_port, Faults faults) : m_faults(faults), m_rng(faults.seed) {
        m_front = open_socket();
        m_back = open_socket();
        std::memset(&m_server, 0, sizeof(m_server));
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(server_port);
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memset(&m_client, 0, sizeof(m_client));
        m_thread = std::thread([this] { run(); });
    }
    // run() sees the flag within one 5 ms poll. The sockets are closed only after join, so the
    // thread never uses a closed descriptor.
    ~UdpRelay() {
        m_stop.store(true);
        m_thread.join();
        ::close(m_front);
        ::close(m_back);
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // The front socket was bound to port 0, so this is the port the system picked.
    uint16_t port() const { return port_of(m_front); }
    // Returns a copy taken under the mutex, so the caller can walk it while the relay thread keeps
    // appending.
    std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    uint64_t payloads() const { return m_payloads.load(); }
    uint64_t dropped() const { return m_dropped.load(); }
    uint64_t duplicated() const { return m_duplicated.load(); }
    uint64_t reordered() const { return m_reordered.load(); }

private:
    // One slot per direction: index 0 holds a datagram toward the server, index 1 one toward the
    // client.
    struct Held {
        bool valid = false;
        std::string bytes;
        std::chrono::steady_clock::time_point since;
    };

    // Binds loopback port 0. The 4 MiB buffers (4 << 20 = 4194304 bytes) let bursts queue in the
    // kernel instead of overflowing. Failures of these calls are not checked.
    static int open_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        return fd;
    }
    static uint16_t port_of(int fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    void run() {
        // 70000 bytes is more than the largest UDP payload (65507), so no datagram is cut.
        std::vector<char> buffer(70000);
        while (!m_stop.load()) {
            pollfd fds[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            ::poll(fds, 2, 5);
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(m_front, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) {
                    // Every client datagram moves the reply address to its sender, so replies go
                    // to whoever spoke last. This is why one relay serves one client.
                    m_client = from;
                    m_has_client = true;
                    pass(true, std::string(buffer.data(), static_cast<size_t>(n)));
                }
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::recv(m_back, buffer.data(), buffer.size(), 0);
                // Server datagrams that arrive before any client has spoken are discarded: there
                // is no address to send them to.
                if (n >= 0 && m_has_client) {
                    pass(false, std::string(buffer.data(), static_cast<size_t>(n)));
                }
            }
            release_stale(true);
            release_stale(false);
        }
    }

    void send(bool to_server, const std::string& bytes) {
        if (to_server) {
            ::sendto(m_back, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_server),
                     sizeof(m_server));
        } else {
            ::sendto(m_front, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_client),
                     sizeof(m_client));
        }
    }

    void release_stale(bool to_server) {
        Held& held = m_held[to_server ? 0 : 1];
        if (held.valid && std::chrono::steady_clock::now() - held.since > std::chrono::milliseconds(15)) {
            held.valid = false;
            send(to_server, held.bytes);
        }
    }

    void pass(bool to_server, std::string bytes) {
        // For a datagram shorter than four bytes, compare() compares the whole string. For
        // example, "udp" differs from "udp_", so the datagram counts as a payload.
        const bool control = bytes.compare(0, 4, "udp_") == 0;
        if (control) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back({to_server, bytes});
        } else {
            ++m_payloads;
        }
        if (control && m_faults.spare_control) {
            send(to_server, bytes);
            return;
        }
        // Three numbers are drawn even when the drop wins. Each faulted datagram therefore
        // consumes exactly three draws, which keeps the sequence reproducible from the seed.
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        const double drop = chance(m_rng);
        const double duplicate = chance(m_rng);
        const double reorder = chance(m_rng);
        // A dropped datagram is neither duplicated nor held, and a datagram already held stays
        // held.
        if (drop < m_faults.drop) {
            ++m_dropped;
            return;
        }
        Held& held = m_held[to_server ? 0 : 1];
        // There is only one slot per direction. While it is full, the next datagram goes out first
        // and the held one follows it, swapping their order. A datagram that gets held ignores its
        // duplicate draw.
        if (reorder < m_faults.reorder && !held.valid) {
            // Held back and sent after the next datagram of this direction.
            ++m_reordered;
            held.valid = true;
            held.bytes = bytes;
            held.since = std::chrono::steady_clock::now();
            return;
        }
        send(to_server, bytes);
        if (duplicate < m_faults.duplicate) {
            ++m_duplicated;
            send(to_server, bytes);
        }
        if (held.valid) {
            held.valid = false;
            send(to_server, held.bytes);
        }
    }

    Faults m_faults;
    std::mt19937 m_rng;
    int m_front = -1;
    int m_back = -1;
    sockaddr_in m_server;
    sockaddr_in m_client;
    bool m_has_client = false;
    // Touched only by the relay thread, so it needs no lock.
    Held m_held[2];
    std::atomic<bool> m_stop{false};
    // Guards m_records only; the counters are atomics.
    std::mutex m_mutex;
    std::vector<Record> m_records;
    std::atomic<uint64_t> m_payloads{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_duplicated{0};
    std::atomic<uint64_t> m_reordered{0};
    std::thread m_thread;
};

}  // namespace kel_test
