/*
 * Sends bus messages over a PUSH socket that connects to one endpoint from a list and moves to the
 * next one after a reported disconnect. The worker's handle gets either a real message, which it
 * sends as is, or a null message, which creates the socket and its monitor if they are missing and
 * then performs a pending reconnect. The monitor thread calls handle_monitor: a successful
 * handshake wakes wait_for callers, and a disconnect queues one null message through
 * notify_reconnect. m_need_reconnect keeps repeated disconnects from queueing more than one
 * request, and m_has_socket lets the monitor thread see whether the socket exists without touching
 * it.
 */
#include "mq/zmq/ext/proto_push.h"

#include <cassert>
#include <chrono>

#include "core/log/log.h"

namespace kel {
namespace mq {

namespace {
// Gives each instance its own number, which goes into its monitor's inproc address so that two
// push instances in one context do not share that address.
std::atomic<uint32_t> g_push_counter{0};
// How long a closed push socket keeps trying to deliver what it still holds.
constexpr int kCloseLingerMs = 500;
}  // namespace

CProtoPush::CProtoPush(zmq::context_t* ctx, const char* endpoints)
    : CProtoThread<std::shared_ptr<zmsg_bus>>(1),
      m_ctx(ctx),
      m_push_addrs(split_endpoints(endpoints ? endpoints : "")),
      m_id(g_push_counter++) {
    // current_endpoint takes the index modulo the list's size, so an empty list must never reach
    // it; the assert only checks this in builds without NDEBUG.
    assert(m_push_addrs.size() > 0 && "m_push_addrs.size() > 0");
}

CProtoPush::~CProtoPush() {
    // The worker is waited for first, because it uses the socket and the monitor's callback uses
    // this object. The monitor goes before the socket it watches, and its destructor joins its
    // thread, so handle_monitor cannot run after this point.
    wait();
    m_monitor.reset();
    if (m_socket) {
        // Messages still queued for an unreachable collector must not hold
        // up the context's termination for ever.
        set_int_option(*m_socket, ZMQ_LINGER, kCloseLingerMs);
    }
    m_socket.reset();
}

const std::string& CProtoPush::current_endpoint() const {
    // The index only ever grows, and the modulo wraps it around the list: with 3 endpoints, index
    // 4 picks entry 1.
    return m_push_addrs[static_cast<size_t>(m_addr_index) % m_push_addrs.size()];
}

// A non-null message is sent only if the socket exists; otherwise it is dropped without a log. A
// failed send is logged, and that message is lost.
void CProtoPush::handle(std::shared_ptr<zmsg_bus> msg) {
    if (msg) {
        if (m_socket) {
            try {
                msg->send(*m_socket, 0);
            } catch (const zmq::error_t& e) {
                KEL_LOG_WARN << "push send err: (" << e.what() << ") code: " << e.num();
            }
        }
        return;
    }
    inner_init();
    // The flag is cleared before the reconnect, so a disconnect reported while the reconnect runs
    // can set it again and queue a new request.
    if (m_need_reconnect.exchange(false)) {
        inner_reconnect();
    }
}

void CProtoPush::inner_init() {
    if (m_socket) {
        return;
    }
    // The socket is built locally and stored only after connect succeeds. On failure m_socket
    // stays empty, and the next null message tries again.
    auto socket = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_PUSH);
    try {
        if (!m_monitor) {
            auto monitor = std::make_shared<zmonitor>("push");
            monitor->init(*socket, "inproc://monitor_push" + std::to_string(m_id), 0xffff);
            monitor->register_handler(
                [this](zmonitor::monitor_type type, const char* addr) { handle_monitor(type, addr); });
            monitor->start_check(1000);
            m_monitor = monitor;
        }
        // Idle time, probe count and interval are in seconds: a silent peer is given up after
        // about 120 + 10 × 20 = 320 s.
        set_int_option(*socket, ZMQ_TCP_KEEPALIVE, 1);
        set_int_option(*socket, ZMQ_TCP_KEEPALIVE_IDLE, 120);
        set_int_option(*socket, ZMQ_TCP_KEEPALIVE_CNT, 10);
        set_int_option(*socket, ZMQ_TCP_KEEPALIVE_INTVL, 20);
        socket->connect(current_endpoint());
    } catch (const zmq::error_t& e) {
        KEL_LOG_WARN << "push::inner_init err: (" << e.what() << ") code: " << e.num();
        return;
    }
    m_socket = socket;
    m_has_socket = true;
}

void CProtoPush::inner_reconnect() {
    try {
        // If disconnect throws, the index is not advanced and the socket stays on its old
        // endpoint.
        m_socket->disconnect(current_endpoint());
        ++m_addr_index;
        m_socket->connect(current_endpoint());
        KEL_LOG_INFO << "push reconnect sucess: " << current_endpoint();
    } catch (const zmq::error_t& e) {
        KEL_LOG_WARN << "reconnect err: (" << e.what() << ") code: " << e.num();
    }
}

bool CProtoPush::wait_for(int seconds) {
    std::unique_lock<std::mutex> lock(m_conn_mutex);
    // A timeout of 0 always returns true. A negative one returns false unless the socket is
    // already connected, because the connected check comes first.
    if (seconds == 0 || m_connected) {
        return true;
    }
    if (seconds < 0) {
        return false;
    }
    // The predicate covers a notify that arrives before the wait starts and any spurious wake.
    return m_conn_cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_connected; });
}

void CProtoPush::notify_connected() {
    std::lock_guard<std::mutex> lock(m_conn_mutex);
    m_connected = true;
    m_conn_cond.notify_all();
}

void CProtoPush::notify_reconnect() {
    // Needs an existing socket and at least two endpoints, since with one there is nowhere to
    // move. The exchange lets only the first disconnect after a handled request queue a new one.
    if (m_has_socket.load() && m_push_addrs.size() >= 2 && !m_need_reconnect.exchange(true)) {
        try {
            // An empty pointer is the null control message that makes the worker run
            // inner_reconnect.
            insert(m_handle_fn, std::shared_ptr<zmsg_bus>());
        } catch (const std::runtime_error&) {
            // The worker is stopping: nothing to reconnect.
        }
    }
}

// Events other than these two are ignored.
void CProtoPush::handle_monitor(zmonitor::monitor_type type, const char*) {
    if (type == zmonitor::event_handshake_succeeded) {
        notify_connected();
    } else if (type == zmonitor::event_disconnected) {
        notify_reconnect();
    }
}

}  // namespace mq
}  // namespace kel
