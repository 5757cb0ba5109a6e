/*
 * Passes events from a watched ZMQ socket to registered handlers on a thread of its own.
 * start_check stores the wait timeout and starts one non-looping thread, whose run calls
 * check_event again and again while the running flag is set. The on_event_* callbacks, which
 * check_event triggers, log most events and hand each one to handle. handle prefers a handler
 * registered for that event type over the general m_handler.
 */
#include "mq/zmq/ext/zmonitor.h"

#include "core/log/log.h"

namespace kel {
namespace mq {

using kel::util::unified_out;

zmonitor::zmonitor(const std::string& name) : m_name(name) {}

zmonitor::~zmonitor() { stop(); }

void zmonitor::start_check(int timeout_ms) {
    // Relaxed order is enough here, because the store happens before the thread is started.
    m_timeout.store(timeout_ms, std::memory_order_relaxed);
    // run is called only once and loops by itself, so it can end the thread by returning after an
    // error.
    start(1, false);
}

void zmonitor::run() {
    while (m_running.load(std::memory_order_acquire)) {
        try {
            // check_event waits at most the timeout: with 1000 ms, a stop can take up to a second
            // to be noticed.
            check_event(m_timeout.load(std::memory_order_relaxed));
        } catch (const zmq::error_t& e) {
            // The monitor's socket cannot wait any more (the context is
            // going away): nothing more will arrive, so the thread ends.
            unified_out::warning_out("zmonitor (%s) stops: %s (%d)", m_name.c_str(), e.what(),
                                     e.num());
            return;
        }
    }
}

void zmonitor::handle(monitor_type type, const char* address) {
    // A handler registered for the type always wins. An entry holding an empty function swallows
    // the event, so it never reaches m_handler.
    auto it = m_handlers.find(type);
    if (it != m_handlers.end()) {
        if (it->second) {
            it->second(type, address);
        }
        return;
    }
    if (m_handler) {
        m_handler(type, address);
    }
}

void zmonitor::on_monitor_started() {
    unified_out::info_out("zmonitor is started. (%s)", m_name.c_str());
}

void zmonitor::on_event_connected(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("connected. (%s %s) fd: %d", m_name.c_str(), addr, event.value);
    handle(event_connected, addr);
}

// Passed on without a log line, as are connect-retried and closed.
void zmonitor::on_event_connect_delayed(const zmq_event_t&, const char* addr) {
    handle(event_connect_delayed, addr);
}

void zmonitor::on_event_connect_retried(const zmq_event_t&, const char* addr) {
    handle(event_connect_retried, addr);
}

void zmonitor::on_event_listening(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("listening. (%s %s)  fd: %d", m_name.c_str(), addr, event.value);
    handle(event_listening, addr);
}

void zmonitor::on_event_bind_failed(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("bind_failed. (%s %s) error: %d", m_name.c_str(), addr, event.value);
    handle(event_bind_failed, addr);
}

void zmonitor::on_event_accepted(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("accepted. (%s %s) fd: %d", m_name.c_str(), addr, event.value);
    handle(event_accepted, addr);
}

void zmonitor::on_event_accept_failed(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("accept_failed. (%s %s) error: %d", m_name.c_str(), addr, event.value);
    handle(event_accept_failed, addr);
}

void zmonitor::on_event_closed(const zmq_event_t&, const char* addr) {
    handle(event_closed, addr);
}

void zmonitor::on_event_close_failed(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("close_failed. (%s %s) fd: %d", m_name.c_str(), addr, event.value);
    handle(event_close_failed, addr);
}

void zmonitor::on_event_disconnected(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("disconnected. (%s %s) fd: %d", m_name.c_str(), addr, event.value);
    handle(event_disconnected, addr);
}

void zmonitor::on_event_handshake_failed_no_detail(const zmq_event_t&, const char* addr) {
    unified_out::info_out("handshake_failed_no_detail. (%s %s)", m_name.c_str(), addr);
    handle(event_handshake_failed_no_detail, addr);
}

void zmonitor::on_event_handshake_failed_protocol(const zmq_event_t&, const char* addr) {
    unified_out::info_out("handshake_failed_protocol. (%s %s)", m_name.c_str(), addr);
    handle(event_handshake_failed_protocol, addr);
}

void zmonitor::on_event_handshake_failed_auth(const zmq_event_t&, const char* addr) {
    unified_out::info_out("handshake_failed_auth. (%s %s)", m_name.c_str(), addr);
    handle(event_handshake_failed_auth, addr);
}

void zmonitor::on_event_handshake_succeeded(const zmq_event_t&, const char* addr) {
    unified_out::info_out("handshake_succeeded. (%s %s)", m_name.c_str(), addr);
    handle(event_handshake_succeeded, addr);
}

void zmonitor::on_event_unknown(const zmq_event_t& event, const char* addr) {
    unified_out::info_out("unknown[%d]. (%s %s)", static_cast<int>(event.event), m_name.c_str(),
                          addr);
    // An unknown event whose number is 4096 is passed on as a successful handshake; any other one
    // is passed on as event_unknown.
    handle(event.event == 4096 ? event_handshake_succeeded : event_unknown, addr);
}

}  // namespace mq
}  // namespace kel
