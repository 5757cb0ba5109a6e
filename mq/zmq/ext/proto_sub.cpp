/*
 * Receives published messages on a SUB socket that connects to one endpoint from a list, on the
 * thread that runs handle. Topics given before the socket is ready are kept in sets, and
 * handle_subscribe applies them. Later ones become two-frame messages that a one-worker pool sends
 * over an inproc PAIR channel to poll_loop, which applies each one and signals m_reply_cond.
 * Monitor events either mark the connection as up or set m_need_reconnect, and poll_loop acts on
 * that flag by moving to the next endpoint. When the context terminates, the shared
 * g_ctx_interrupted flag is set and the loop ends.
 */
#include "mq/zmq/ext/proto_sub.h"

#include <cassert>
#include <chrono>

#include "core/log/log.h"

namespace kel {
namespace mq {

namespace {
// Gives each instance its own number, used in the inproc names of its control channel and its
// monitor.
std::atomic<uint32_t> g_sub_counter{0};
}  // namespace

CProtoSub::CProtoSub(zmq::context_t* ctx, const char* endpoints)
    : CProto(ctx), m_sub_addrs(split_endpoints(endpoints ? endpoints : "")), m_id(g_sub_counter++) {
    assert(!m_sub_addrs.empty() && "m_sub_addrs.size() > 0");
    // One worker keeps every send on m_inner_client on a single thread and in call order, since a
    // ZMQ socket must not be used from two threads at once.
    m_pool = std::make_shared<kel::util::base::ThreadPool>(1, false);
    m_inner_client = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_PAIR);
    m_inner_client->connect("inproc://inner_sub" + std::to_string(m_id));
}

CProtoSub::~CProtoSub() {
    // The socket thread is stopped first so it no longer uses the sockets. The pool goes next so
    // that no queued task can send on m_inner_client after that socket is released.
    stop();
    m_pool.reset();
    if (m_monitor) {
        m_monitor.reset();
    }
    m_inner_client.reset();
    m_inner_server.reset();
    m_socket.reset();
}

const std::string& CProtoSub::current_endpoint() const {
    return m_sub_addrs[static_cast<size_t>(m_addr_index) % m_sub_addrs.size()];
}

void CProtoSub::handle() {
    try {
        // Each member is created only if it is missing, so a second run of handle reuses what the
        // first one made.
        if (!m_inner_server) {
            m_inner_server = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_PAIR);
            m_inner_server->bind("inproc://inner_sub" + std::to_string(m_id));
        }
        if (!m_socket) {
            m_socket = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_SUB);
        }
        if (!m_monitor) {
            auto monitor = std::make_shared<zmonitor>("sub");
            monitor->init(*m_socket, "inproc://monitor_sub" + std::to_string(m_id), 0xffff);
            monitor->register_handler(
                [this](zmonitor::monitor_type type, const char* addr) { handle_monitor(type, addr); });
            monitor->start_check(1000);
            m_monitor = monitor;
        }
        // A receive high-water mark of 0 removes the limit on queued incoming messages: nothing is
        // dropped while the handler is slow, at the cost of memory.
        set_int_option(*m_socket, ZMQ_RCVHWM, 0);
        set_int_option(*m_socket, ZMQ_TCP_KEEPALIVE, 1);
        set_int_option(*m_socket, ZMQ_TCP_KEEPALIVE_IDLE, 120);
        set_int_option(*m_socket, ZMQ_TCP_KEEPALIVE_CNT, 10);
        set_int_option(*m_socket, ZMQ_TCP_KEEPALIVE_INTVL, 20);
        m_socket->connect(current_endpoint());
        // Runs after connect: it applies the buffered topics and sets m_started, so later calls go
        // through the control channel.
        handle_subscribe();
    } catch (const zmq::error_t& e) {
        // No connection will ever be reported: the owner's wait_for fails.
        KEL_LOG_ERROR << "sub set-up failed: (" << e.what() << ") code: " << e.num();
        if (e.num() == ETERM) {
            g_ctx_interrupted = true;
        }
        return;
    }
    poll_loop();
}

void CProtoSub::poll_loop() {
    // Also ends when any user of the shared flag has seen ETERM.
    while (is_running() && !g_ctx_interrupted.load()) {
        try {
            // The reconnect is done here because only this thread may touch m_socket.
            if (m_need_reconnect.exchange(false)) {
                inner_reconnect();
            }
            zmq_pollitem_t items[] = {
                {m_socket->handle(), 0, ZMQ_POLLIN, 0},
                {m_inner_server->handle(), 0, ZMQ_POLLIN, 0},
            };
            if (zmq_poll(items, 2, 1000) < 0) {
                throw zmq::error_t();
            }
            if (items[0].revents & ZMQ_POLLIN) {
                handle_msg();
            }
            if (items[1].revents & ZMQ_POLLIN) {
                zmsg control(*m_inner_server);
                // A control message has the op in its first frame and the topic in its second. '!'
                // subscribes, and any other op unsubscribes, which is what the '"' from
                // unsubscribe leads to.
                if (control.size() == 2) {
                    const char op = interpret<char>(control.frame(0));
                    const zmq::message_t& t = control.frame(1);
                    const std::string topic(static_cast<const char*>(t.data()), t.size());
                    if (op == '!') {
                        m_socket->set(zmq::sockopt::subscribe, topic);
                        KEL_LOG_DEBUG << "zmq real sub: " << topic;
                    } else {
                        m_socket->set(zmq::sockopt::unsubscribe, topic);
                        KEL_LOG_DEBUG << "zmq real unsub: " << topic;
                    }
                    // The subscribe task holds m_reply_mutex from its send until wait_for releases
                    // it. So this notify cannot fall between that send and that wait and be lost.
                    std::lock_guard<std::mutex> lock(m_reply_mutex);
                    m_reply_cond.notify_one();
                }
            }
        } catch (const zmq::error_t& e) {
            KEL_LOG_WARN << "sub::handle err: (" << e.what() << ") code: " << e.num();
            if (e.num() == ETERM) {
                KEL_LOG_ERROR << "sub::handle ETERM";
                g_ctx_interrupted = true;
                return;
            }
        }
    }
}

// With m_msg_handler set, the message is read as a bus message and one with an empty body is
// skipped. Otherwise it is read as a plain multipart message, and only a two-frame one reaches
// m_raw_handler as a topic string and a body. Any other message is read and dropped.
void CProtoSub::handle_msg() {
    if (m_msg_handler) {
        zmsg_bus msg(0);
        if (msg.recv(*m_socket, 0) && msg.length() > 0) {
            m_msg_handler(msg.key(), MsgProperty::create(&msg), msg.body(),
                          static_cast<int>(msg.length()));
        }
        return;
    }
    zmsg msg;
    msg.recv(*m_socket, 0);
    if (m_raw_handler && msg.size() == 2) {
        const zmq::message_t& t = msg.frame(0);
        m_raw_handler(std::string(static_cast<const char*>(t.data()), t.size()),
                      static_cast<const char*>(msg.frame(1).data()),
                      static_cast<int>(msg.frame(1).size()));
    }
}

// Runs under the same mutex that subscribe and unsubscribe use to check m_started, so no topic can
// be added after the sets are drained and then never applied. Subscriptions come before
// unsubscriptions, so a topic that is in both sets ends up unsubscribed.
void CProtoSub::handle_subscribe() {
    std::lock_guard<std::mutex> lock(m_sub_mutex);
    for (const std::string& topic : m_pending_sub) {
        m_socket->set(zmq::sockopt::subscribe, topic);
    }
    m_pending_sub.clear();
    for (const std::string& topic : m_pending_unsub) {
        m_socket->set(zmq::sockopt::unsubscribe, topic);
    }
    m_pending_unsub.clear();
    m_started = true;
}

void CProtoSub::subscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_sub_mutex);
        if (!m_started.load()) {
            m_pending_sub.insert(topic);
            return;
        }
    }
    auto msg = std::make_shared<zmsg>();
    msg->add('!');
    msg->add(topic);
    // The task sends the request and waits up to 3 s for poll_loop's notify; the caller blocks on
    // get() for the result. With no notify in time, the result is false and a fatal message is
    // logged.
    bool acknowledged = m_pool->execute([this, msg]() {
        std::unique_lock<std::mutex> lock(m_reply_mutex);
        msg->send(*m_inner_client, 0);
        return m_reply_cond.wait_for(lock, std::chrono::seconds(3)) == std::cv_status::no_timeout;
    }).get();
    if (!acknowledged) {
        KEL_LOG_FATAL << "protosub subscribe failed, topic: " << topic << ", because timeout (3s)";
    }
}

void CProtoSub::unsubscribe(const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(m_sub_mutex);
        if (!m_started.load()) {
            m_pending_unsub.insert(topic);
            return;
        }
    }
    auto msg = std::make_shared<zmsg>();
    msg->add('"');
    msg->add(topic);
    // Queued without waiting for poll_loop to apply it.
    m_pool->insert([this, msg]() { msg->send(*m_inner_client, 0); });
}

bool CProtoSub::wait_for(int seconds) {
    // A negative timeout reports the current state without waiting, which differs from the push
    // side.
    if (seconds < 0) {
        std::lock_guard<std::mutex> lock(m_conn_mutex);
        return m_connected;
    }
    std::unique_lock<std::mutex> lock(m_conn_mutex);
    if (seconds == 0 || m_connected) {
        return true;
    }
    return m_conn_cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_connected; });
}

void CProtoSub::notify_connected() {
    std::lock_guard<std::mutex> lock(m_conn_mutex);
    m_connected = true;
    m_conn_cond.notify_all();
}

void CProtoSub::notify_reconnect() {
    // Needs a socket and at least two endpoints; poll_loop does the actual move.
    if (m_socket && m_sub_addrs.size() >= 2) {
        m_need_reconnect = true;
    }
}

void CProtoSub::handle_monitor(zmonitor::monitor_type type, const char*) {
    if (type == zmonitor::event_handshake_succeeded) {
        notify_connected();
    } else if (type == zmonitor::event_disconnected) {
        notify_reconnect();
    }
}

void CProtoSub::inner_reconnect() {
    try {
        // If disconnect throws, the index stays where it was and the socket keeps its old
        // endpoint.
        m_socket->disconnect(current_endpoint());
        ++m_addr_index;
        m_socket->connect(current_endpoint());
        KEL_LOG_INFO << "sub reconnect sucess: " << current_endpoint();
    } catch (const zmq::error_t& e) {
        KEL_LOG_WARN << "reconnect err: (" << e.what() << ") code: " << e.num();
    }
}

}  // namespace mq
}  // namespace kel
