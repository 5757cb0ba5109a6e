#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <zmq.hpp>

#include "mq/zmq/ext/runnable.h"

namespace kel {
namespace mq {

// Watches one bus socket: receives its connection events through an inproc
// monitor endpoint on a thread of its own, logs each, and hands its type and
// the peer address to the handler the owning socket thread registered.
// Owned by that socket thread's object and destroyed before the socket it
// watches. Handlers are registered before start_check and run on the
// monitor thread.
class zmonitor : public zmq::monitor_t, public kel::util::Runnable {
public:
    enum monitor_type {
        event_connected = 0,
        event_connect_delayed = 1,
        event_connect_retried = 2,
        event_listening = 3,
        event_bind_failed = 4,
        event_accepted = 5,
        event_accept_failed = 6,
        event_closed = 7,
        event_close_failed = 8,
        event_disconnected = 9,
        event_handshake_failed_no_detail = 10,
        event_handshake_failed_protocol = 11,
        event_handshake_failed_auth = 12,
        event_handshake_succeeded = 13,
        event_unknown = 14,
    };
    // Called on the monitor thread.
    using handler_t = std::function<void(monitor_type, const char*)>;

    explicit zmonitor(const std::string& name);
    ~zmonitor() override;

    void on_monitor_started() override;
    void on_event_connected(const zmq_event_t& event, const char* addr) override;
    void on_event_connect_delayed(const zmq_event_t& event, const char* addr) override;
    void on_event_connect_retried(const zmq_event_t& event, const char* addr) override;
    void on_event_listening(const zmq_event_t& event, const char* addr) override;
    void on_event_bind_failed(const zmq_event_t& event, const char* addr) override;
    void on_event_accepted(const zmq_event_t& event, const char* addr) override;
    void on_event_accept_failed(const zmq_event_t& event, const char* addr) override;
    void on_event_closed(const zmq_event_t& event, const char* addr) override;
    void on_event_close_failed(const zmq_event_t& event, const char* addr) override;
    void on_event_disconnected(const zmq_event_t& event, const char* addr) override;
    void on_event_handshake_failed_no_detail(const zmq_event_t& event, const char* addr) override;
    void on_event_handshake_failed_protocol(const zmq_event_t& event, const char* addr) override;
    void on_event_handshake_failed_auth(const zmq_event_t& event, const char* addr) override;
    void on_event_handshake_succeeded(const zmq_event_t& event, const char* addr) override;
    void on_event_unknown(const zmq_event_t& event, const char* addr) override;
    void run() override;

    void register_handler(monitor_type type, handler_t fn) { m_handlers[type] = std::move(fn); }
    void register_handler(handler_t fn) { m_handler = std::move(fn); }
    // Starts the checking thread once; a later call only changes the wait.
    void start_check(int timeout_ms);
    void handle(monitor_type type, const char* address);
    const std::string& name() const { return m_name; }

private:
    std::map<monitor_type, handler_t> m_handlers;
    handler_t m_handler;
    std::string m_name;
    // Read by the monitor thread before each wait; a later start_check
    // changes it while that thread runs.
    std::atomic<int32_t> m_timeout{10};
};

}  // namespace mq
}  // namespace kel
