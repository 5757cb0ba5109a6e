// The framework's call path under load, over the default protocol.
//
//   kel_bench server --endpoint tcp://127.0.0.1:PORT [--io N]
//       (any scheme the framework serves: tcp, udp, kcp, uds, ssl ...)
//       hosts the echo service "kel.bench.EchoService" (method "Echo") until
//       SIGINT or SIGTERM. --io sets the server's thread count (I/O threads
//       and the worker pool that follows it); the client takes it too (its
//       reply pool). --inline 1 (both modes) runs calls and replies on the
//       I/O threads, without the worker pools.
//   kel_bench client --endpoint tcp://127.0.0.1:PORT --connections C
//                    --inflight K --seconds S --size B [--io N]
//       keeps K calls in flight on each of C connections with a B-byte
//       payload for S seconds (after a warm-up of a fifth of that, at most
//       one second, which is not counted) and prints one line:
//       calls=N errors=E qps=Q p50_us=X p99_us=Y
//       --random 1 sends random (incompressible) payload bytes instead of
//       one repeated letter.
//   kel_bench plain-server --port PORT
//   kel_bench plain-client --port PORT --seconds S --size B
//                          [--connections C --inflight K] [--random 1]
//       the baseline: a blocking-socket echo (4-byte length, then the
//       payload) on C connections with K messages in flight on each (one
//       writer and one reader thread per connection), the same line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_echo.pb.h"
#include "bench_support.h"
#include "core/log/log.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/global_conf.h"
#include "rpc/server.h"
#include "rpc/service/service.h"

namespace {

using kel::bench::EchoMessage;
using kel_bench::Clock;

const char* const kServiceName = "kel.bench.EchoService";

class BenchEcho : public kel::rpc::ServiceBase {
public:
    explicit BenchEcho(const std::string& name) {
        set_service_name(name, "");
        register_cb<EchoMessage, EchoMessage>("Echo", &BenchEcho::echo, this);
        // The method name of the gRPC comparison (/kel.bench.Echo/Call).
        register_cb<EchoMessage, EchoMessage>("Call", &BenchEcho::echo, this);
    }
    void echo(std::shared_ptr<EchoMessage> req, std::shared_ptr<EchoMessage> rsp,
              std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        rsp->mutable_payload()->swap(*req->mutable_payload());
        closure->run();
    }
};

// Quiet settings: warnings and errors only, no verbose call lines.
kel::rpc::GlobalConf quiet_conf() {
    kel::rpc::GlobalConf conf;
    conf.log_level = 2;
    conf.used_verbose_log = 0;
    conf.used_verbose_async = false;
    conf.open_tracing = false;
    return conf;
}

void block_stop_signals(sigset_t& signals) {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int run_server(const kel_bench::Args& args) {
    sigset_t signals;
    block_stop_signals(signals);
    kel::util::unified_out::instance()->get()->set_level(kel::util::logger::kWarning);
    kel::rpc::Server* server = kel::rpc::Server::instance("kel_bench_server");
    const int io = args.number("io", 0);
    if (io > 0) {
        server->set_io_thread(static_cast<unsigned>(io), true, 2, 0);
    }
    const kel::rpc::Endpoint endpoint =
        kel::rpc::endpoint_from_string(args.text("endpoint", "tcp://127.0.0.1:9300"));
    // On a grpc endpoint the service takes the gRPC comparison's name, so
    // that the gRPC C++ client's path /kel.bench.Echo/Call reaches it.
    const std::string name = endpoint.protocol() == kel::rpc::kProtocolGrpc ? "kel.bench.Echo" : kServiceName;
    auto service = std::make_unique<kel::rpc::Service>(std::make_shared<BenchEcho>(name), false);
    service->set_endpoint(endpoint);
    kel::rpc::Service* raw = service.get();
    if (!server->add_service(std::move(service))) {
        return 1;
    }
    kel::rpc::GlobalConf conf = quiet_conf();
    conf.disable_service_multi_thread_cb = args.number("inline", 0) != 0;
    if (!server->start(&conf)) {
        std::fprintf(stderr, "server start failed\n");
        return 1;
    }
    std::printf("listening %s\n", kel::rpc::endpoint_to_string(raw->get_endpoint()).c_str());
    std::fflush(stdout);
    std::thread waiter([server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server->exit();
    });
    server->wait();
    waiter.join();
    return 0;
}

// Keeps `inflight` calls going on each connection slot of one client.
class Load {
public:
    Load(kel::rpc::Client* client, const kel::rpc::Endpoint& endpoint, int size, bool random)
        : m_client(client), m_endpoint(endpoint), m_request(std::make_shared<EchoMessage>()) {
        m_request->set_payload(kel_bench::payload(static_cast<size_t>(size), random));
    }

    // Starts one call on slot `connection` (0-based).
    void issue(int connection) {
        if (!m_running.load(std::memory_order_relaxed)) {
            finished();
            return;
        }
        kel::rpc::Option option;
        option.set_channel_index(connection + 1);
        const Clock::time_point start = Clock::now();
        auto future = m_client->call<EchoMessage>("Echo", m_request, m_endpoint, option);
        // Runs on the thread that completes the call (a reply worker), or
        // here when it failed at once.
        future.then([this, connection, start](kel::Try<EchoMessage>&& result) {
            const bool ok = result.has_value();
            if (m_counting.load(std::memory_order_relaxed)) {
                if (ok) {
                    m_calls.fetch_add(1, std::memory_order_relaxed);
                    m_histogram.add(kel_bench::micros_since(start));
                } else {
                    m_errors.fetch_add(1, std::memory_order_relaxed);
                }
            }
            if (ok) {
                issue(connection);
            } else {
                // Not from inside a failed completion: retried by the driver.
                std::lock_guard<std::mutex> lock(m_retry_mutex);
                m_retry.push_back(connection);
            }
        });
    }

    void run(int connections, int inflight, int seconds) {
        m_outstanding = connections * inflight;
        for (int c = 0; c < connections; ++c) {
            for (int k = 0; k < inflight; ++k) {
                issue(c);
            }
        }
        const auto warmup = std::chrono::milliseconds(std::min(1000, seconds * 200));
        drive_for(warmup);
        m_counting.store(true);
        const Clock::time_point start = Clock::now();
        drive_for(std::chrono::seconds(seconds));
        m_counting.store(false);
        m_elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        m_running.store(false);
        // Let the calls in flight end (each one stops its slot).
        std::unique_lock<std::mutex> lock(m_done_mutex);
        m_done_cond.wait_for(lock, std::chrono::seconds(5), [this] { return m_outstanding <= 0; });
    }

    void print() const {
        kel_bench::report(m_calls.load(), m_errors.load(), m_elapsed, m_histogram);
    }

private:
    // Waits, re-issuing failed slots every millisecond.
    template <typename Duration>
    void drive_for(Duration duration) {
        const Clock::time_point end = Clock::now() + duration;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::deque<int> retry;
            {
                std::lock_guard<std::mutex> lock(m_retry_mutex);
                retry.swap(m_retry);
            }
            for (int connection : retry) {
                issue(connection);
            }
        }
    }

    void finished() {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        if (--m_outstanding <= 0) {
            m_done_cond.notify_all();
        }
    }

    kel::rpc::Client* m_client;
    kel::rpc::Endpoint m_endpoint;
    std::shared_ptr<EchoMessage> m_request;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_counting{false};
    std::atomic<uint64_t> m_calls{0};
    std::atomic<uint64_t> m_errors{0};
    kel_bench::Histogram m_histogram;
    std::mutex m_retry_mutex;
    std::deque<int> m_retry;
    std::mutex m_done_mutex;
    std::condition_variable m_done_cond;
    int m_outstanding = 0;
    double m_elapsed = 0;
};

int run_client(const kel_bench::Args& args) {
    const int connections = std::max(1, std::min(63, args.number("connections", 1)));
    const int inflight = std::max(1, args.number("inflight", 1));
    const int seconds = std::max(1, args.number("seconds", 5));
    const int size = std::max(0, args.number("size", 32));
    const kel::rpc::Endpoint endpoint =
        kel::rpc::endpoint_from_string(args.text("endpoint", "tcp://127.0.0.1:9300"));

    kel::util::unified_out::instance()->get()->set_level(kel::util::logger::kWarning);
    kel::rpc::Server* server = kel::rpc::Server::instance("kel_bench_client");
    const int io = args.number("io", 0);
    if (io > 0) {
        server->set_io_thread(static_cast<unsigned>(io), true, 2, 0);
    }
    auto* client = new kel::rpc::Client(kServiceName, false, connections, 0,
                                        kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    client->append_endpoint(endpoint, "");
    server->add_client(client, false);
    kel::rpc::GlobalConf conf = quiet_conf();
    conf.disable_client_multi_thread_cb = args.number("inline", 0) != 0;
    if (!server->start(&conf)) {
        std::fprintf(stderr, "client-side server start failed\n");
        return 1;
    }
    auto load = std::make_unique<Load>(client, endpoint, size, args.number("random", 0) != 0);
    load->run(connections, inflight, seconds);
    load->print();
    server->exit();
    return 0;
}

// --- the blocking-socket baseline ------------------------------------------------

bool read_all(int fd, char* data, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, data, n, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int run_plain_server(const kel_bench::Args& args) {
    const int port = args.number("port", 9301);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("plain-server");
        return 1;
    }
    std::printf("listening tcp://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::thread([fd] {
            no_delay(fd);
            std::string buffer;
            uint32_t length = 0;
            while (read_all(fd, reinterpret_cast<char*>(&length), sizeof(length))) {
                buffer.resize(length);
                if (!read_all(fd, &buffer[0], length) ||
                    !write_all(fd, reinterpret_cast<const char*>(&length), sizeof(length)) ||
                    !write_all(fd, buffer.data(), length)) {
                    break;
                }
            }
            ::close(fd);
        }).detach();
    }
}

// One connection of the plain client: the writer keeps `inflight` messages
// on the wire, the reader takes the replies in order and gives the writer
// room for the next.
class PlainConnection {
public:
    PlainConnection(int fd, const std::string& message, int inflight, std::atomic<bool>& counting,
                    std::atomic<bool>& running, std::atomic<uint64_t>& calls, kel_bench::Histogram& histogram)
        : m_fd(fd),
          m_message(message),
          m_credit(inflight),
          m_counting(counting),
          m_running(running),
          m_calls(calls),
          m_histogram(histogram) {}

    void start() {
        m_writer = std::thread([this] { write_loop(); });
        m_reader = std::thread([this] { read_loop(); });
    }

    // After `running` went false: the writer stops, the reader drains what
    // is in flight.
    bool join() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_writer.join();
        m_reader.join();
        ::close(m_fd);
        return !m_failed.load();
    }

private:
    void write_loop() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [this] { return m_credit > 0 || m_stop || m_failed.load(); });
                if (m_stop || m_failed.load() || !m_running.load()) {
                    break;
                }
                --m_credit;
                m_starts.push_back(Clock::now());
            }
            if (!write_all(m_fd, m_message.data(), m_message.size())) {
                m_failed.store(true);
                break;
            }
        }
        // Ends the reader once every reply is in.
        ::shutdown(m_fd, SHUT_WR);
    }

    void read_loop() {
        std::string reply(m_message.size(), '\0');
        for (;;) {
            if (!read_all(m_fd, &reply[0], reply.size())) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_starts.size() > 0) {
                    m_failed.store(true);
                }
                break;
            }
            Clock::time_point start;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                start = m_starts.front();
                m_starts.pop_front();
                ++m_credit;
            }
            m_cond.notify_all();
            if (m_counting.load(std::memory_order_relaxed)) {
                m_calls.fetch_add(1, std::memory_order_relaxed);
                m_histogram.add(kel_bench::micros_since(start));
            }
        }
        m_cond.notify_all();
    }

    int m_fd;
    const std::string& m_message;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_credit;
    bool m_stop = false;
    std::deque<Clock::time_point> m_starts;
    std::atomic<bool> m_failed{false};
    std::atomic<bool>& m_counting;
    std::atomic<bool>& m_running;
    std::atomic<uint64_t>& m_calls;
    kel_bench::Histogram& m_histogram;
    std::thread m_writer;
    std::thread m_reader;
};

int run_plain_client(const kel_bench::Args& args) {
    const int port = args.number("port", 9301);
    const int seconds = std::max(1, args.number("seconds", 5));
    const int size = std::max(0, args.number("size", 32));
    const int connections = std::max(1, args.number("connections", 1));
    const int inflight = std::max(1, args.number("inflight", 1));
    const std::string payload = kel_bench::payload(static_cast<size_t>(size), args.number("random", 0) != 0);
    std::string message(sizeof(uint32_t), '\0');
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(&message[0], &length, sizeof(length));
    message += payload;

    std::atomic<bool> counting{false};
    std::atomic<bool> running{true};
    std::atomic<uint64_t> calls{0};
    kel_bench::Histogram histogram;
    std::vector<std::unique_ptr<PlainConnection>> links;
    for (int c = 0; c < connections; ++c) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            std::perror("plain-client");
            return 1;
        }
        no_delay(fd);
        links.push_back(std::make_unique<PlainConnection>(fd, message, inflight, counting, running, calls, histogram));
    }
    for (auto& link : links) {
        link->start();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000, seconds * 200)));
    counting.store(true);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    counting.store(false);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    running.store(false);
    uint64_t errors = 0;
    for (auto& link : links) {
        errors += link->join() ? 0 : 1;
    }
    kel_bench::report(calls.load(), errors, elapsed, histogram);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const kel_bench::Args args(argc, argv, 2);
    if (mode == "server") {
        return run_server(args);
    }
    if (mode == "client") {
        return run_client(args);
    }
    if (mode == "plain-server") {
        return run_plain_server(args);
    }
    if (mode == "plain-client") {
        return run_plain_client(args);
    }
    std::fprintf(stderr,
                 "usage: kel_bench server --endpoint tcp|udp|kcp://127.0.0.1:PORT[|grpc] [--io N]\n"
                 "       kel_bench client --endpoint tcp|udp|kcp://127.0.0.1:PORT --connections C "
                 "--inflight K --seconds S --size B\n"
                 "       kel_bench plain-server --port PORT\n"
                 "       kel_bench plain-client --port PORT --seconds S --size B [--connections C "
                 "--inflight K] [--random 1]\n");
    return 2;
}
