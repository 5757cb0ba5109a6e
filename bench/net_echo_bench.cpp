// Echo throughput and latency of the network layer over loopback TCP.
//
// N connections each keep K messages of a 32-byte payload (default length
// frame, 36 bytes on the wire) in flight against an echo server; every echo
// is timed from the stamp it carries and answered with the next message. The
// same load then runs over plain blocking sockets (one thread per connection
// on each side) as the baseline. Prints messages per second and p50/p99 for
// both and the ratio.
//
// Usage: kel_net_echo_bench [connections=4] [in_flight=16] [seconds=3] [io_threads=2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "net/base/i_matrix.h"
#include "net/base/packer.h"
#include "net/base/service_pump.h"
#include "net/base/session_pool.h"
#include "net/base/unpacker.h"
#include "net/tcp/client_session.h"
#include "net/tcp/generic_server_session.h"
#include "net/tcp/i_server.h"
#include "net/tcp/server_tcp.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr std::size_t kPayload = 32;

// Both sides run in this process, so a stamp taken when a message is sent can be subtracted
// directly from the steady clock when its echo returns.
uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count());
}

// The load and what it measured.
struct result {
    // Echoes counted while the window was open; divided by `seconds` for the rate.
    uint64_t messages = 0;
    double seconds = 0;
    // One sample per counted echo, in microseconds; reordered by `percentile`.
    std::vector<uint32_t> latencies_us;
};

// Per-connection accounting while the measurement window is open.
struct meter {
    // Set only for the measured window; echoes outside it are neither counted nor timed.
    std::atomic<bool> measuring{false};
    // Once set, each echo that comes back is answered with nothing, so the connection drains.
    std::atomic<bool> stopping{false};
    // Guards `latencies_us`, which the I/O threads fill while the main thread reads it.
    std::mutex mutex;
    std::vector<uint32_t> latencies_us;
    std::atomic<uint64_t> messages{0};

    // Computes the latency of one echo from the send stamp it carried, e.g. sent at 1,000,000 ns
    // and back at 1,250,000 ns gives 250 us; samples above UINT32_MAX us are clamped.
    void record(uint64_t sent_ns) {
        if (!measuring.load(std::memory_order_relaxed)) {
            return;
        }
        const uint64_t us = (now_ns() - sent_ns) / 1000;
        messages.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex);
        latencies_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)));
    }
};

// Fills the payload with 'k' and writes the send time into its first 8 bytes in host order; only
// `stamp_of` in this process reads it back.
void stamp(char* payload) {
    const uint64_t t = now_ns();
    std::memset(payload, 'k', kPayload);
    std::memcpy(payload, &t, sizeof(t));
}

uint64_t stamp_of(const char* payload) {
    uint64_t t = 0;
    std::memcpy(&t, payload, sizeof(t));
    return t;
}

// --- the network layer -------------------------------------------------------

class echo_session : public kel::net::tcp::generic_server_session<kel::net::packer, kel::net::unpacker,
                                                                  kel::net::tcp::i_server> {
public:
    using generic_server_session::generic_server_session;

protected:
    // As the RPC sessions do.
    void on_connect() override { lowest_layer().set_option(asio::ip::tcp::no_delay(true)); }
    // Each frame in `msgs` still starts with its 4-byte length header; only the payload after it
    // is sent back. Returns how many frames were handled and empties the list.
    std::size_t on_msg_sync_handle(std::list<std::string>& msgs) override {
        for (auto& frame : msgs) {
            send_msg(frame.data() + 4, frame.size() - 4, true);
        }
        std::size_t n = msgs.size();
        msgs.clear();
        return n;
    }
};

using echo_listener = kel::net::tcp::server_tcp<echo_session, kel::net::session_pool<echo_session>,
                                                kel::net::tcp::i_server>;

// Keeps `m_in_flight` messages outstanding: `fire` sends the first batch and each echo is answered
// by one new message until the meter says stop. Reconnect is off, so a closed connection stays
// closed at shutdown.
class load_session
    : public kel::net::tcp::client_session<kel::net::packer, kel::net::unpacker, kel::net::i_matrix> {
public:
    load_session(std::shared_ptr<asio::io_context> context, meter& m, int in_flight)
        : client_session(std::move(context)), m_meter(m), m_in_flight(in_flight) {
        set_reconnect(false);
    }
    // Set on the I/O thread by `on_connect`; `run_kel` polls it before firing.
    std::atomic<bool> connected{false};

    void fire() {
        char payload[kPayload];
        for (int i = 0; i < m_in_flight; ++i) {
            stamp(payload);
            send_msg(payload, kPayload, true);
        }
    }

protected:
    void on_connect() override {
        lowest_layer().set_option(asio::ip::tcp::no_delay(true));
        connected = true;
    }
    // Frames of any other length than header plus payload are skipped. After `stopping`, echoes
    // are still passed to `record`, which drops them, but none is answered.
    std::size_t on_msg_sync_handle(std::list<std::string>& msgs) override {
        char payload[kPayload];
        for (auto& frame : msgs) {
            if (frame.size() != kPayload + 4) {
                continue;
            }
            m_meter.record(stamp_of(frame.data() + 4));
            if (!m_meter.stopping.load(std::memory_order_relaxed)) {
                stamp(payload);
                send_msg(payload, kPayload, true);
            }
        }
        std::size_t n = msgs.size();
        msgs.clear();
        return n;
    }

private:
    meter& m_meter;
    int m_in_flight;
};

// Runs the echo server and the load on separate pumps with `io_threads` threads each, warms up,
// measures for `seconds`, then drains and tears down the sessions before the pumps stop.
result run_kel(int connections, int in_flight, double seconds, int io_threads) {
    auto server_pump = std::make_shared<kel::net::service_pump>(io_threads, false);
    auto client_pump = std::make_shared<kel::net::service_pump>(io_threads, false);
    result r;
    {
        echo_listener listener(server_pump);
        // Port 0 lets the system pick a free port; `get_listen_port` reads it back.
        listener.set_server_addr(0, "127.0.0.1");
        listener.disable_log();
        if (!server_pump->start() || !listener.is_started()) {
            std::fprintf(stderr, "listener did not start\n");
            std::exit(1);
        }
        client_pump->start();
        const unsigned short port = listener.get_listen_port();

        std::vector<std::unique_ptr<meter>> meters;
        std::vector<std::shared_ptr<load_session>> sessions;
        for (int i = 0; i < connections; ++i) {
            meters.emplace_back(new meter());
            auto s = std::make_shared<load_session>(client_pump->get_io_context(), *meters.back(), in_flight);
            s->disable_log();
            s->set_addr(port, "127.0.0.1");
            s->start();
            sessions.push_back(s);
        }
        // Waits without a timeout for each connection before its first batch, so no message is
        // sent on a session that is not yet connected.
        for (auto& s : sessions) {
            while (!s->connected.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            s->fire();
        }
        // Load runs for 300 ms unrecorded, so connection setup and first allocations stay out of
        // the window.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
        const auto begin = steady::now();
        for (auto& m : meters) {
            m->measuring = true;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        for (auto& m : meters) {
            m->measuring = false;
            m->stopping = true;
        }
        // The window is closed before it is timed, so `seconds` covers the whole span in which
        // echoes could be counted.
        r.seconds = std::chrono::duration<double>(steady::now() - begin).count();
        for (auto& m : meters) {
            r.messages += m->messages.load();
            // The lock is still needed: an I/O thread may be inside `record` past the `measuring`
            // check.
            std::lock_guard<std::mutex> lock(m->mutex);
            r.latencies_us.insert(r.latencies_us.end(), m->latencies_us.begin(), m->latencies_us.end());
        }
        // Gives the echoes still in flight 100 ms to come back before the sessions are closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& s : sessions) {
            s->force_shutdown(false, 0);
        }
        for (auto& s : sessions) {
            // Waits up to about 2 s per session for it to become obsoleted before the pumps are
            // stopped.
            for (int i = 0; i < 2000 && !s->obsoleted(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        client_pump->stop();
        server_pump->stop();
    }
    return r;
}

// --- plain blocking sockets ---------------------------------------------------

bool read_full(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_full(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Turns off Nagle's algorithm, matching the sessions; a failure is ignored.
void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Same load as `run_kel`, but each connection has one blocking client thread and one blocking echo
// thread, with the same framing.
result run_blocking(int connections, int in_flight, double seconds) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    // `getsockname` writes the chosen port into `addr`, which the clients then connect to.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("baseline listener");
        std::exit(1);
    }

    std::vector<std::thread> servers;
    // Accepts exactly `connections` sockets; only this thread touches `servers` until it is
    // joined.
    std::thread acceptor([&] {
        for (int i = 0; i < connections; ++i) {
            int fd = ::accept(listener, nullptr, nullptr);
            no_delay(fd);
            servers.emplace_back([fd] {
                char frame[4 + kPayload];
                // Echoes the whole 36-byte frame, header included, and ends when a read or write
                // fails, which the client's shutdown causes.
                while (read_full(fd, frame, sizeof(frame)) && write_full(fd, frame, sizeof(frame))) {
                }
                ::close(fd);
            });
        }
    });

    std::vector<std::unique_ptr<meter>> meters;
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        meters.emplace_back(new meter());
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            std::perror("baseline connect");
            std::exit(1);
        }
        no_delay(fd);
        fds.push_back(fd);
    }
    // Joined before any client thread starts, so every echo thread exists and `servers` is
    // complete.
    acceptor.join();

    kel::net::packer framer;
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            const int fd = fds[static_cast<std::size_t>(i)];
            meter& m = *meters[static_cast<std::size_t>(i)];
            char payload[kPayload];
            char frame[4 + kPayload];
            for (int k = 0; k < in_flight; ++k) {
                stamp(payload);
                std::string out = framer.pack_msg(payload, kPayload);
                write_full(fd, out.data(), out.size());
            }
            // After `stopping`, each echo lowers the count instead of being answered, so the
            // thread leaves once its last message is back; the shutdown then ends the echo
            // thread's read.
            int outstanding = in_flight;
            while (outstanding > 0 && read_full(fd, frame, sizeof(frame))) {
                m.record(stamp_of(frame + 4));
                if (m.stopping.load(std::memory_order_relaxed)) {
                    --outstanding;
                    continue;
                }
                stamp(payload);
                std::string out = framer.pack_msg(payload, kPayload);
                if (!write_full(fd, out.data(), out.size())) {
                    break;
                }
            }
            ::shutdown(fd, SHUT_RDWR);
        });
    }

    // Warm-up as in `run_kel`.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = steady::now();
    for (auto& m : meters) {
        m->measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (auto& m : meters) {
        m->measuring = false;
        m->stopping = true;
    }
    result r;
    r.seconds = std::chrono::duration<double>(steady::now() - begin).count();
    // Clients first: their shutdowns are what let the echo threads return.
    for (auto& t : clients) {
        t.join();
    }
    for (auto& t : servers) {
        t.join();
    }
    for (int fd : fds) {
        ::close(fd);
    }
    ::close(listener);
    // Every thread has been joined, so the meters are read without their locks.
    for (auto& m : meters) {
        r.messages += m->messages.load();
        r.latencies_us.insert(r.latencies_us.end(), m->latencies_us.begin(), m->latencies_us.end());
    }
    return r;
}

// Nearest-rank by index p*(n-1), rounded down: with 1000 samples p99 is element 989. Reorders `v`;
// an empty vector gives 0.
uint32_t percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(index), v.end());
    return v[index];
}

double report(const char* name, result& r) {
    const double rate = static_cast<double>(r.messages) / r.seconds;
    const uint32_t p50 = percentile(r.latencies_us, 0.50);
    const uint32_t p99 = percentile(r.latencies_us, 0.99);
    std::printf("%-10s %12.0f msgs/s   p50 %6u us   p99 %6u us   (%llu messages in %.2f s)\n", name, rate, p50, p99,
                static_cast<unsigned long long>(r.messages), r.seconds);
    return rate;
}

// Positional argument `index`; a missing one gives `fallback`, a non-numeric one 0 (atoi).
int arg(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = arg(argc, argv, 1, 4);
    const int in_flight = arg(argc, argv, 2, 16);
    // Read as an integer, so fractional seconds are cut off.
    const double seconds = arg(argc, argv, 3, 3);
    const int io_threads = arg(argc, argv, 4, 2);

    // Only warnings and worse on the console while measuring.
    kel::util::unified_out::instance()->get()->set_level(kel::util::logger::kWarning);

    std::printf("echo over loopback: %d connection(s) x %d in flight, %zu-byte payload, %.0f s, %d I/O thread(s) per side\n",
                connections, in_flight, kPayload, seconds, io_threads);
    result kel = run_kel(connections, in_flight, seconds, io_threads);
    result plain = run_blocking(connections, in_flight, seconds);
    const double kel_rate = report("kel::net", kel);
    const double plain_rate = report("blocking", plain);
    // Throughput of the network layer as a percentage of the blocking baseline; 0 when the
    // baseline counted nothing.
    std::printf("kel::net / blocking: %.0f%%\n", plain_rate > 0 ? 100.0 * kel_rate / plain_rate : 0.0);
    return 0;
}
