#pragma once

// What the client tests control in place of the process-wide server (the
// client's road to it, rpc/client/client_link.h, is answered by
// fake_client_link.cpp in this binary), a python3 service peer of the
// default protocol, and small helpers.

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

namespace kel {
namespace rpc {
namespace test {

struct PushRecord {
    std::string topic;
    std::string suffix;
    std::string data;
    long tid = 0;
};

struct ClientLinkState {
    std::mutex mutex;
    bool has_server = true;
    std::shared_ptr<kel::util::special::ThreadPool> special_pool;
    std::shared_ptr<kel::util::special::ThreadPool> blocked_pool;
    std::unique_ptr<kel::util::EventPool> loops;
    std::shared_ptr<metrics::Metrics> metrics;
    bool verbose = false;
    bool reduce = false;
    bool ns_open_sub = false;
    int async_get_endpoints = 0;
    int multicast_result = 0;
    std::vector<PushRecord> pushes;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        has_server = true;
        special_pool.reset();
        blocked_pool.reset();
        metrics.reset();
        verbose = false;
        reduce = false;
        ns_open_sub = false;
        async_get_endpoints = 0;
        multicast_result = 0;
        pushes.clear();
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

ClientLinkState& link_state();

inline long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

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
