// The same echo over Cap'n Proto RPC (two-party, over TCP), for comparison
// with kel_bench and kel_bench_grpc.
//
//   kel_bench_capnp server --port PORT [--loops N]
//       N event loops (default 4), each in its own thread with its own
//       listening socket on the shared port (SO_REUSEPORT): the kernel
//       spreads the connections over them.
//   kel_bench_capnp client --port PORT --connections C --inflight K --seconds S --size B
//       one thread and event loop per connection, K calls in flight on each;
//       prints: calls=N errors=E qps=Q p50_us=X p99_us=Y

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/debug.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capnp_echo.capnp.h"

namespace {

using kel_bench::Clock;

// The echo itself; one instance per server loop, called on that loop's thread.
class EchoImpl final : public Echo::Server {
protected:
    // The reply's payload is set straight from the request's payload, so the echo returns the same
    // bytes. Returning READY_NOW completes the call at once, with no further work on the event
    // loop.
    kj::Promise<void> call(CallContext context) override {
        context.getResults().setPayload(context.getParams().getPayload());
        return kj::READY_NOW;
    }
};

int listen_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // SO_REUSEPORT lets every server loop bind its own socket to the same port. Without it, the
    // second listen_socket call in run_server would fail and the server would exit with 1.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// With --loops 0 or a negative value, the server still runs one loop. All sockets are bound before
// any thread starts, so once "listening" is printed, connections to the port are accepted by the
// kernel.
int run_server(const kel_bench::Args& args) {
    const int port = args.number("port", 9303);
    const int loops = std::max(1, args.number("loops", 4));
    // Every socket is bound before "listening" is printed.
    std::vector<int> fds;
    for (int i = 0; i < loops; ++i) {
        const int fd = listen_socket(port);
        if (fd < 0) {
            std::fprintf(stderr, "capnp server: cannot listen on 127.0.0.1:%d\n", port);
            return 1;
        }
        fds.push_back(fd);
    }
    std::vector<std::thread> threads;
    for (int fd : fds) {
        threads.emplace_back([fd] {
            // Each thread builds its own kj event loop. The listener takes ownership of fd, so the
            // descriptor is closed together with the listener.
            kj::AsyncIoContext io = kj::setupAsyncIo();
            kj::Own<kj::ConnectionReceiver> listener =
                io.lowLevelProvider->wrapListenSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
            capnp::TwoPartyServer server(kj::heap<EchoImpl>());
            // This thread blocks on the listen promise. The joins below therefore return only
            // after every loop's promise has ended.
            server.listen(*listener).wait(io.waitScope);
        });
    }
    std::printf("listening 127.0.0.1:%d loops=%d\n", port, loops);
    std::fflush(stdout);
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}

// What the client threads share.
struct Load {
    // running stops every call chain from issuing another call. It is cleared by the main thread
    // after the measured window, or by any call or connection failure. counting is true only
    // during the measured window, so warm-up and drain calls are not recorded.
    std::atomic<bool> running{true};
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> errors{0};
    kel_bench::Histogram histogram;
};

// One call in flight: re-issued on its completion until the load stops.
kj::Promise<void> call_loop(Echo::Client echo, capnp::Data::Reader payload, Load& load) {
    // When running is false the chain resolves instead of issuing a call. That lets joinPromises
    // in run_connection finish.
    if (!load.running.load(std::memory_order_relaxed)) {
        return kj::READY_NOW;
    }
    auto request = echo.callRequest();
    request.setPayload(payload);
    // The start time is taken after the request is built, so the latency covers send through
    // response.
    const Clock::time_point start = Clock::now();
    return request.send().then(
        [echo, payload, &load, start](capnp::Response<Echo::CallResults>&& response) mutable {
            if (load.counting.load(std::memory_order_relaxed)) {
                // Only the length is compared. A reply of a different length counts as an error
                // rather than a call.
                if (response.getPayload().size() == payload.size()) {
                    load.calls.fetch_add(1, std::memory_order_relaxed);
                    load.histogram.add(kel_bench::micros_since(start));
                } else {
                    load.errors.fetch_add(1, std::memory_order_relaxed);
                }
            }
            // Each completion chains the next call on this event loop's thread, so one slot always
            // keeps exactly one call in flight.
            return call_loop(kj::mv(echo), payload, load);
        },
        [&load](kj::Exception&& e) -> kj::Promise<void> {
            load.errors.fetch_add(1, std::memory_order_relaxed);
            std::fprintf(stderr, "capnp call failed: %s\n", e.getDescription().cStr());
            load.running.store(false);
            return kj::READY_NOW;
        });
}

// One connection with its own event loop; returns when the load stops.
void run_connection(int port, int inflight, const std::vector<kj::byte>& bytes, Load& load) {
    // One event loop per connection thread. The connect and calls below all wait on it.
    kj::AsyncIoContext io = kj::setupAsyncIo();
    try {
        kj::Own<kj::NetworkAddress> address =
            io.provider->getNetwork().parseAddress("127.0.0.1", static_cast<uint>(port)).wait(io.waitScope);
        kj::Own<kj::AsyncIoStream> stream = address->connect().wait(io.waitScope);
        capnp::TwoPartyClient client(*stream);
        Echo::Client echo = client.bootstrap().castAs<Echo>();
        const capnp::Data::Reader payload(bytes.data(), bytes.size());
        // inflight chains share one connection. joinPromises waits until every chain has seen
        // running go false.
        auto calls = kj::heapArrayBuilder<kj::Promise<void>>(static_cast<size_t>(inflight));
        for (int k = 0; k < inflight; ++k) {
            calls.add(call_loop(echo, payload, load));
        }
        kj::joinPromises(calls.finish()).wait(io.waitScope);
    } catch (const kj::Exception& e) {
        load.errors.fetch_add(1, std::memory_order_relaxed);
        load.running.store(false);
        std::fprintf(stderr, "capnp connection failed: %s\n", e.getDescription().cStr());
    }
}

int run_client(const kel_bench::Args& args) {
    const int port = args.number("port", 9303);
    const int connections = std::max(1, args.number("connections", 1));
    const int inflight = std::max(1, args.number("inflight", 1));
    const int seconds = std::max(1, args.number("seconds", 5));
    const int size = std::max(0, args.number("size", 32));

    // Unlike the other two clients, the payload here is always 'x' repeated; this mode has no
    // --random option.
    const std::vector<kj::byte> bytes(static_cast<size_t>(size), 'x');
    Load load;
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        // The lambda captures by reference. bytes and load stay valid because every thread is
        // joined before this function returns.
        threads.emplace_back([&] { run_connection(port, inflight, bytes, load); });
    }
    // The warm-up is a fifth of the measured time, capped at 1000 ms. For example, --seconds 3
    // gives 600 ms and --seconds 10 gives 1000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000, seconds * 200)));
    load.counting.store(true);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    load.counting.store(false);
    // elapsed is measured, not taken from seconds, so qps = calls / elapsed accounts for
    // oversleeping.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // running is cleared only after counting stops. The joins then wait for each connection's
    // in-flight calls to come back.
    load.running.store(false);
    for (auto& thread : threads) {
        thread.join();
    }
    kel_bench::report(load.calls.load(), load.errors.load(), elapsed, load.histogram);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1] is the mode word, and the --name value pairs start at argv[2]. An unknown or missing
    // mode prints usage and exits with 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    const kel_bench::Args args(argc, argv, 2);
    if (mode == "server") {
        return run_server(args);
    }
    if (mode == "client") {
        return run_client(args);
    }
    std::fprintf(stderr,
                 "usage: kel_bench_capnp server --port PORT [--loops N]\n"
                 "       kel_bench_capnp client --port PORT --connections C --inflight K "
                 "--seconds S --size B\n");
    return 2;
}
