// The same echo over gRPC C++ (callback API), for comparison with kel_bench.
//
//   kel_bench_grpc server --port PORT
//   kel_bench_grpc client --port PORT --connections C --inflight K --seconds S --size B
//                         [--random 1]
//       prints: calls=N errors=E qps=Q p50_us=X p99_us=Y; --random 1 sends
//       random (incompressible) payload bytes.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_echo.grpc.pb.h"
#include "bench_echo.pb.h"
#include "bench_support.h"

namespace {

using kel::bench::EchoMessage;
using kel_bench::Clock;

class EchoImpl final : public kel::bench::Echo::CallbackService {
public:
    // This is callback-API unary handling. The payload is copied into the response, and the
    // context's default reactor is finished with OK on the calling thread before it is returned.
    grpc::ServerUnaryReactor* Call(grpc::CallbackServerContext* context, const EchoMessage* request,
                                   EchoMessage* response) override {
        response->set_payload(request->payload());
        grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

int run_server(const kel_bench::Args& args) {
    const std::string address = "127.0.0.1:" + std::to_string(args.number("port", 9302));
    EchoImpl service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "grpc server start failed\n");
        return 1;
    }
    std::printf("listening %s\n", address.c_str());
    std::fflush(stdout);
    server->Wait();
    return 0;
}

// One call in flight; re-issued on its completion.
class Caller {
public:
    // A Caller is one in-flight slot on one stub. It holds references to run_client's request,
    // flags, counters and histogram, which must outlive it and any call still pending.
    Caller(kel::bench::Echo::Stub* stub, const EchoMessage& request, std::atomic<bool>& running,
           std::atomic<bool>& counting, std::atomic<uint64_t>& calls, std::atomic<uint64_t>& errors,
           kel_bench::Histogram& histogram, std::atomic<int>& live)
        : m_stub(stub),
          m_request(request),
          m_running(running),
          m_counting(counting),
          m_calls(calls),
          m_errors(errors),
          m_histogram(histogram),
          m_live(live) {}

    void start() {
        // Once running is false, the slot ends for good by decrementing live, which run_client
        // polls to know when every slot has stopped.
        if (!m_running.load(std::memory_order_relaxed)) {
            m_live.fetch_sub(1);
            return;
        }
        // A fresh ClientContext is created per call because a gRPC ClientContext is used for one
        // call only. m_response is cleared so that no field from the previous reply carries over.
        m_context = std::make_unique<grpc::ClientContext>();
        m_response.Clear();
        m_start = Clock::now();
        // Runs on a gRPC completion thread.
        m_stub->async()->Call(m_context.get(), &m_request, &m_response, [this](grpc::Status status) {
            if (m_counting.load(std::memory_order_relaxed)) {
                if (status.ok()) {
                    m_calls.fetch_add(1, std::memory_order_relaxed);
                    m_histogram.add(kel_bench::micros_since(m_start));
                } else {
                    m_errors.fetch_add(1, std::memory_order_relaxed);
                }
            }
            // Failed calls are re-issued like successful ones, so an error here does not stop the
            // load. The capnp client does stop its load on a failed call.
            start();
        });
    }

private:
    kel::bench::Echo::Stub* m_stub;
    const EchoMessage& m_request;
    std::atomic<bool>& m_running;
    std::atomic<bool>& m_counting;
    std::atomic<uint64_t>& m_calls;
    std::atomic<uint64_t>& m_errors;
    kel_bench::Histogram& m_histogram;
    std::atomic<int>& m_live;
    std::unique_ptr<grpc::ClientContext> m_context;
    EchoMessage m_response;
    Clock::time_point m_start;
};

// The defaults are: port 9302, one connection, one call in flight, 5 seconds, and a 32-byte
// payload. Values below 1 (0 for size) are raised.
int run_client(const kel_bench::Args& args) {
    const std::string address = "127.0.0.1:" + std::to_string(args.number("port", 9302));
    const int connections = std::max(1, args.number("connections", 1));
    const int inflight = std::max(1, args.number("inflight", 1));
    const int seconds = std::max(1, args.number("seconds", 5));
    const int size = std::max(0, args.number("size", 32));

    EchoMessage request;
    request.set_payload(kel_bench::payload(static_cast<size_t>(size), args.number("random", 0) != 0));
    std::atomic<bool> running{true};
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> errors{0};
    // live holds connections × inflight. Each slot decrements it exactly once, when it sees
    // running go false.
    std::atomic<int> live{connections * inflight};
    kel_bench::Histogram histogram;

    // The channels, stubs and callers stay alive in these vectors until run_client returns.
    // Callers point at stubs, and stubs hold their channel.
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    std::vector<std::unique_ptr<kel::bench::Echo::Stub>> stubs;
    std::vector<std::unique_ptr<Caller>> callers;
    for (int c = 0; c < connections; ++c) {
        // A channel argument of its own keeps every channel on its own
        // connection.
        grpc::ChannelArguments channel_args;
        // The distinct argument value makes each channel's arguments differ. Together with the
        // local subchannel pool, this keeps gRPC from sharing one connection among the channels.
        channel_args.SetInt("kel.bench.channel", c);
        channel_args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        channels.push_back(
            grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), channel_args));
        stubs.push_back(kel::bench::Echo::NewStub(channels.back()));
        for (int k = 0; k < inflight; ++k) {
            callers.push_back(std::make_unique<Caller>(stubs.back().get(), request, running, counting,
                                                       calls, errors, histogram, live));
        }
    }
    for (auto& caller : callers) {
        caller->start();
    }
    // The warm-up is a fifth of the measured time, capped at one second, and is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000, seconds * 200)));
    counting.store(true);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    counting.store(false);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Clearing running makes each slot stop after its current call completes.
    running.store(false);
    // This waits at most 500 × 10 ms = 5 s for every slot to end, then reports regardless.
    for (int i = 0; i < 500 && live.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kel_bench::report(calls.load(), errors.load(), elapsed, histogram);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1] selects the mode, and options are read from argv[2] on. Anything else prints usage
    // and exits with 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    const kel_bench::Args args(argc, argv, 2);
    if (mode == "server") {
        return run_server(args);
    }
    if (mode == "client") {
        return run_client(args);
    }
    std::fprintf(stderr,
                 "usage: kel_bench_grpc server --port PORT\n"
                 "       kel_bench_grpc client --port PORT --connections C --inflight K "
                 "--seconds S --size B\n");
    return 2;
}
