#pragma once

// What the client tests control in place of the process-wide server (a
// small real runtime whose hooks record what is asked of the server), a
// python3 service peer of the default protocol, and small helpers.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/threadpool/keyed_thread_pool.h"
#include "core/timer/event_pool.h"
#include "rpc/endpoint.h"
#include "rpc/metrics/metrics.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/runtime_context.h"
#include "rpc/codec/common/comm_message.h"

namespace kel {
namespace rpc {
namespace test {

inline long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

struct PushRecord {
    std::string topic;
    std::string suffix;
    std::string data;
    long tid = 0;
};

// A small real runtime for the client tests, standing where a server's
// would: its hooks record what the clients and channels ask of the server,
// and its loops (once started) run the channels' sweeps. Hand `context` to
// every client (Client::set_runtime) and channel (use_runtime) under test.
struct TestRuntime {
    std::mutex mutex;
    std::shared_ptr<RuntimeContext> context;
    std::unique_ptr<kel::util::EventPool> loops;
    bool ns_open_sub = false;
    int async_get_endpoints = 0;
    int multicast_result = 0;
    std::vector<PushRecord> pushes;

    // A fresh context (new registry, no pools, no verbose log) and empty
    // records; the loops stay as they are.
    void reset() {
        auto fresh = std::make_shared<RuntimeContext>();
        RuntimeContext::Hooks hooks;
        hooks.next_loop = [this]() -> kel::util::EventLoop* {
            std::lock_guard<std::mutex> lock(mutex);
            return loops ? loops->next() : nullptr;
        };
        hooks.on_multicast_comm = [this](const std::string& topic, std::shared_ptr<CommMessage>) {
            std::lock_guard<std::mutex> lock(mutex);
            pushes.push_back({topic, std::string(), std::string(), thread_id()});
            return multicast_result;
        };
        hooks.on_multicast_data = [this](const std::string& topic, const std::string& suffix,
                                         const std::string&, const char* data, std::size_t size,
                                         bool) {
            std::lock_guard<std::mutex> lock(mutex);
            pushes.push_back({topic, suffix, std::string(data, size), thread_id()});
            return multicast_result;
        };
        hooks.is_ns_open_sub = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return ns_open_sub;
        };
        hooks.async_get_endpoints_all = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++async_get_endpoints;
        };
        fresh->set_hooks(std::move(hooks));
        std::lock_guard<std::mutex> lock(mutex);
        context = std::move(fresh);
        ns_open_sub = false;
        async_get_endpoints = 0;
        multicast_result = 0;
        pushes.clear();
    }

    void set_reply_pools(std::shared_ptr<kel::util::special::ThreadPool> special,
                         std::shared_ptr<kel::util::special::ThreadPool> blocked) {
        context->set_pools(nullptr, std::move(special), std::move(blocked), nullptr);
    }

    // One started event loop for the channels' sweeps.
    void start_loops() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!loops) {
            loops = std::make_unique<kel::util::EventPool>(1);
            loops->start();
        }
    }
    void stop_loops() {
        std::unique_ptr<kel::util::EventPool> stopping;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = std::move(loops);
        }
        if (stopping) {
            stopping->stop();
            stopping->wait();
        }
    }
};

inline TestRuntime& runtime_state() {
    static TestRuntime state;
    return state;
}


// The kernel thread ids of a pool's workers, in worker order.
inline std::vector<long> worker_ids(kel::util::special::ThreadPool& pool) {
    std::vector<long> ids(pool.size(), 0);
    std::atomic<size_t> done{0};
    for (size_t i = 0; i < pool.size(); ++i) {
        // Key i + size avoids key 0 (the rotating counter) for worker 0.
        pool.insert(i + pool.size(), [&ids, &done, i]() {
            ids[i] = thread_id();
            done.fetch_add(1);
        });
    }
    while (done.load() < pool.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ids;
}

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline Endpoint tcp_endpoint(int port, int stub_channel_num = 0) {
    Endpoint ep;
    ep.set_communication_type(kCommunicationTcp);
    ep.set_ip("127.0.0.1");
    ep.set_port(port);
    ep.set_protocol(kProtocolDefault);
    ep.set_stub_channel_num(stub_channel_num);
    return ep;
}

// The error code a failed call carries (-1 when it is not a system_error).
inline int code_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& error) {
        return error.code().value();
    } catch (...) {
        return -1;
    }
}

// The text a failed call carries (empty when it is not a std::exception).
inline std::string text_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string();
    }
}

inline std::shared_ptr<SubscribeReq> request_of(const std::string& topic) {
    auto request = std::make_shared<SubscribeReq>();
    request->set_topic(topic);
    return request;
}

}  // namespace test
}  // namespace rpc
}  // namespace kel
