#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "core/threadpool/base_thread_pool.h"
#include "mq/zmq/ext/runnable.h"
#include "mq/zmq/ext/zmsg_bus.h"

namespace kel {
namespace mq {

// Set (never cleared) by any bus socket loop that sees the ZeroMQ context
// terminated; the subscriber and pull-publisher loops and the facade stop.
extern std::atomic<bool> g_ctx_interrupted;

// Base of the poll threads: one socket thread whose run() calls handle(),
// which sets its sockets up and loops on zmq_poll (1000 ms waits) until the
// thread is stopped. Started with start(1, false). The handlers run on that
// thread and must not throw.
class CProto : public kel::util::Runnable {
public:
    using msg_handler_t =
        std::function<int(const std::string& key, MsgProperty&& props, const char* body, int length)>;
    using raw_handler_t = std::function<int(const std::string& topic, const char* data, int size)>;

    explicit CProto(zmq::context_t* ctx) : m_ctx(ctx) {}
    ~CProto() override = default;
    void run() override;
    virtual void handle() {}

    zmq::context_t* m_ctx;
    // Complete bus messages; set by the owner before start.
    msg_handler_t m_msg_handler;
    // Two-frame messages, when m_msg_handler is empty.
    raw_handler_t m_raw_handler;
};

// Base of the queue threads: a worker pool whose tasks call handle(T...)
// with what another thread queued through insert(m_handle_fn, args...).
template <typename... T>
class CProtoThread : public kel::util::base::ThreadPool {
public:
    explicit CProtoThread(unsigned long threads)
        : kel::util::base::ThreadPool(threads),
          m_handle_fn([this](T... args) { this->handle(std::move(args)...); }) {}
    ~CProtoThread() override = default;
    // Runs on a worker.
    virtual void handle(T... args) = 0;

    std::function<void(T...)> m_handle_fn;
};

// An endpoint list split at every '|': empty pieces between separators
// stay, a trailing empty piece does not.
std::vector<std::string> split_endpoints(const std::string& text);

// Sets a 4-byte integer socket option.
void set_int_option(zmq::socket_t& socket, int option, int value);

}  // namespace mq
}  // namespace kel
