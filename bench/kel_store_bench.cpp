// The store benchmark: SET, then GET, through the Redis client codec of an
// ordinary Client against a running redis-server, with a fixed number of
// connections and commands in flight on each. Two shapes of the same load:
// --pipeline P --inflight 1 sends P commands in one request frame per call
// and waits for their P replies, exactly what `redis-benchmark -c C -P P`
// puts on the wire; --pipeline 1 --inflight P keeps P separate calls of one
// command in flight per connection. Run bench/run_store_bench.sh, which
// starts the server and every load.
//
//   kel_store_bench --port N [--connections 4] [--inflight 64] [--pipeline 1]
//                   [--seconds 5] [--size 3] [--server 0|1]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <condition_variable>

#include "bench_support.h"
#include "rpc/client/client.h"
#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_response.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::Option;
using kel::rpc::redis::RedisRequest;
using kel::rpc::redis::RedisResponse;
using Clock = std::chrono::steady_clock;

// One phase: `slots` chains of calls, each issuing its next call from the
// completion of the previous one, until the deadline.
class Phase {
public:
    Phase(Client& client, const Endpoint& ep, bool set, std::string value, int connections, int inflight,
          int pipeline, double seconds)
        : m_client(client),
          m_ep(ep),
          m_set(set),
          m_value(std::move(value)),
          m_connections(connections),
          m_slots(connections * inflight),
          m_pipeline(pipeline),
          m_seconds(seconds) {}

    void run() {
        m_start = Clock::now();
        m_deadline = m_start + std::chrono::microseconds(static_cast<int64_t>(m_seconds * 1e6));
        for (int i = 0; i < m_slots; ++i) {
            issue(i % m_connections + 1);
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_finished == m_slots; });
        const double elapsed = std::chrono::duration<double>(m_end - m_start).count();
        const uint64_t requests = m_calls.load() * static_cast<uint64_t>(m_pipeline);
        std::printf("kel %s: %.2f requests per second (%llu calls of %d commands, %llu errors, %.2f s)\n",
                    m_set ? "SET" : "GET", static_cast<double>(requests) / elapsed,
                    static_cast<unsigned long long>(m_calls.load()), m_pipeline,
                    static_cast<unsigned long long>(m_errors.load()), elapsed);
        std::fflush(stdout);
    }

private:
    // One chain on connection `channel` (1-based). Runs on the caller for
    // the first calls, then where replies complete.
    void issue(int channel) {
        auto request = std::make_shared<RedisRequest>();
        for (int i = 0; i < m_pipeline; ++i) {
            if (m_set) {
                request->set("key:__rand_int__", m_value);
            } else {
                request->get("key:__rand_int__");
            }
        }
        Option option;
        option.set_disable_verbose_log(true);
        option.set_channel_index(channel);
        m_client.call<RedisResponse, RedisRequest>("default_method", request, m_ep, option)
            .then([this, channel](kel::Try<RedisResponse>&& result) {
                if (result.has_exception() || result.value().reply(0).is_error()) {
                    m_errors.fetch_add(1, std::memory_order_relaxed);
                }
                m_calls.fetch_add(1, std::memory_order_relaxed);
                if (Clock::now() < m_deadline) {
                    issue(channel);
                    return;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                m_end = Clock::now();
                if (++m_finished == m_slots) {
                    m_done.notify_all();
                }
            });
    }

    Client& m_client;
    Endpoint m_ep;
    bool m_set;
    std::string m_value;
    int m_connections;
    int m_slots;
    int m_pipeline;
    double m_seconds;
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    Clock::time_point m_end;
    std::atomic<uint64_t> m_calls{0};
    std::atomic<uint64_t> m_errors{0};
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_finished = 0;
};

}  // namespace

int main(int argc, char** argv) {
    kel_bench::Args args(argc, argv, 1);
    const int port = args.number("port", 6379);
    const int connections = args.number("connections", 4);
    const int inflight = args.number("inflight", 64);
    const int pipeline = args.number("pipeline", 1);
    const double seconds = args.number("seconds", 5);
    const std::string value(static_cast<size_t>(args.number("size", 3)), 'x');

    // With --server 1 the process's server object is started, and replies
    // complete on its worker pool; without it they complete on the
    // connection's I/O thread, as in a process that only acts as a client.
    kel::rpc::Server* server = kel::rpc::Server::instance("kel_store_bench");
    if (args.number("server", 0) != 0 && !server->start("kel_store_bench.missing.ini")) {
        std::fprintf(stderr, "server object did not start\n");
        return 1;
    }
    const Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(port) + "|redis");
    Client client("kel.store.bench", false, connections, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    client.set_used_verbose_log(false);
    client.disable_session_log();
    client.start(10000, 3000);
    {
        // Opens every connection before the clock starts.
        auto ping = std::make_shared<RedisRequest>();
        ping->ping();
        for (int i = 0; i < connections * 2; ++i) {
            client.call<RedisResponse, RedisRequest>("default_method", ping, ep, Option())
                .wait(std::chrono::milliseconds(5000));
        }
    }
    Phase(client, ep, true, value, connections, inflight, pipeline, seconds).run();
    Phase(client, ep, false, value, connections, inflight, pipeline, seconds).run();
    return 0;
}
