/*
 * Runs the collector thread, which binds a PULL socket, a public and a private PUB socket and an
 * optional ROUTER, each with a monitor. Each pulled bus message goes to the forward function along
 * with both publishers. When a router is configured, the same loop answers token requests. Callers
 * learn the set-up result through wait_for, which handle publishes under m_init_mutex before it
 * loops.
 */
#include "mq/zmq/ext/proto_pull_pub.h"

#include <chrono>

#include "core/log/log.h"

namespace kel {
namespace mq {


namespace {

std::shared_ptr<zmonitor> make_monitor(const char* name, zmq::socket_t& socket, const char* endpoint) {
    auto monitor = std::make_shared<zmonitor>(name);
    monitor->init(socket, endpoint, 0xffff);
    monitor->start_check(1000);
    return monitor;
}

// SNDHWM 0 lifts the send queue limit and LINGER 0 lets close drop unsent messages. Keepalive
// probes start after 60 s idle, with 3 probes 20 s apart. A failed bind throws zmq::error_t, which
// inner_init catches.
std::shared_ptr<zmq::socket_t> make_pub(zmq::context_t& ctx, const std::string& endpoint) {
    auto socket = std::make_shared<zmq::socket_t>(ctx, ZMQ_PUB);
    set_int_option(*socket, ZMQ_SNDHWM, 0);
    set_int_option(*socket, ZMQ_LINGER, 0);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE, 1);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE_IDLE, 60);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE_CNT, 3);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE_INTVL, 20);
    socket->bind(endpoint);
    return socket;
}

}  // namespace

CProtoPullPub::CProtoPullPub(zmq::context_t* ctx, const char* pull_addr, const char* pri_addr,
                             const char* pub_addr, forward_fn_t forward)
    : CProto(ctx),
      m_pull_addr(pull_addr),
      m_pub_addr(pub_addr),
      m_pri_addr(pri_addr),
      m_forward_fn(std::move(forward)) {}

CProtoPullPub::CProtoPullPub(zmq::context_t* ctx, const char* router_addr, const char* pull_addr,
                             const char* pri_addr, const char* pub_addr, forward_fn_t forward,
                             token_fn_t token)
    : CProto(ctx),
      m_pull_addr(pull_addr),
      m_pub_addr(pub_addr),
      m_pri_addr(pri_addr),
      m_router_addr(router_addr ? router_addr : ""),
      m_forward_fn(std::move(forward)),
      m_token_fn(std::move(token)) {}

CProtoPullPub::~CProtoPullPub() {
    stop();
    m_pub_monitor.reset();
    m_pri_monitor.reset();
    m_pull_monitor.reset();
    m_router_monitor.reset();
    m_pub.reset();
    m_pri.reset();
    m_pull.reset();
    m_router.reset();
}

void CProtoPullPub::run() { handle(); }

// Returns true at once for 0 seconds or after a successful set-up, and false for a negative wait.
// Otherwise it waits up to `seconds` for handle to finish set-up and returns its outcome. Example:
// wait_for(5) with set-up failing after 1 s returns false after about 1 s.
bool CProtoPullPub::wait_for(int seconds) {
    std::unique_lock<std::mutex> lock(m_init_mutex);
    if (seconds == 0 || m_inited) {
        return true;
    }
    if (seconds < 0) {
        return false;
    }
    m_init_cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_init_done; });
    return m_inited;
}

// Each socket and monitor is built only while its pointer is empty. Pieces made before a thrown
// error stay, and a later call builds only the rest.
bool CProtoPullPub::inner_init() {
    try {
        if (!m_pub) {
            m_pub = make_pub(*m_ctx, m_pub_addr);
        }
        if (!m_pri) {
            m_pri = make_pub(*m_ctx, m_pri_addr);
        }
        if (!m_pull) {
            auto pull = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_PULL);
            pull->bind(m_pull_addr);
            m_pull = pull;
        }
        if (!m_pub_monitor) {
            m_pub_monitor = make_monitor("publisher_pub", *m_pub, "inproc://monitor_pub");
        }
        if (!m_pri_monitor) {
            m_pri_monitor = make_monitor("publisher_pri", *m_pri, "inproc://monitor_pub_pri");
        }
        if (!m_pull_monitor) {
            m_pull_monitor = make_monitor("collector", *m_pull, "inproc://monitor_collector");
        }
        // Without a router address, or once a router or its monitor exists, set-up is complete.
        if (m_router_addr.empty() || m_router || m_router_monitor) {
            return true;
        }
        auto router = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_ROUTER);
        router->bind(m_router_addr);
        m_router = router;
        m_router_monitor = make_monitor("router", *m_router, "inproc://monitor_router");
        return true;
    } catch (const zmq::error_t& e) {
        KEL_LOG_WARN << "pull_pub::inner_init err: (" << e.what() << ") code: " << e.num();
        return false;
    }
}

void CProtoPullPub::handle() {
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(m_init_mutex);
        // m_init_done is set even on failure, so waiters stop waiting, while m_inited carries the
        // outcome.
        ok = m_inited = inner_init();
        m_init_done = true;
        m_init_cond.notify_all();
    }
    if (!ok) {
        return;
    }
    loop(m_router && !m_router_addr.empty());
}

void CProtoPullPub::collect() {
    auto msg = std::make_shared<zmsg_bus>(0);
    if (msg->recv(*m_pull, 0) && m_forward_fn) {
        m_forward_fn(msg, m_pub, m_pri);
    }
}

// Only a request of exactly two frames is answered, the identity and then the request text. The
// token function decides whether to answer and fills the token. The reply is the requester's
// identity followed by a TOKEN_REP bus message whose sequence rises with each reply.
void CProtoPullPub::answer_token(long long& counter) {
    zmsg request(*m_router);
    if (request.size() != 2 || !m_token_fn) {
        return;
    }
    const zmq::message_t& r = request.frame(1);
    const std::string text(static_cast<const char*>(r.data()), r.size());
    std::string token;
    if (!m_token_fn(text.c_str(), token)) {
        return;
    }
    zmq::message_t identity = request.pop();
    m_router->send(identity, zmq::send_flags::sndmore);
    zmsg_bus reply;
    reply.set_sequence(++counter);
    reply.set_key("TOKEN_REP");
    reply.set_body(token.data(), token.size());
    reply.send(*m_router, 0);
}

void CProtoPullPub::loop(bool with_router) {
    long long counter = 0;
    // The loop also ends when another socket loop has set the shared flag after seeing ETERM.
    while (is_running() && !g_ctx_interrupted.load()) {
        zmq_pollitem_t items[] = {
            {m_pull->handle(), 0, ZMQ_POLLIN, 0},
            {with_router ? m_router->handle() : nullptr, 0, ZMQ_POLLIN, 0},
        };
        // If polling or collecting threw a non-ETERM error, the router is not served in that
        // round.
        bool collected = true;
        try {
            if (zmq_poll(items, with_router ? 2 : 1, 1000) < 0) {
                throw zmq::error_t();
            }
            if (items[0].revents & ZMQ_POLLIN) {
                collect();
            }
        } catch (const zmq::error_t& e) {
            KEL_LOG_WARN << "pull_pub::handle err: (" << e.what() << ") code: " << e.num();
            if (e.num() == ETERM) {
                KEL_LOG_ERROR << "pull_pub::handle ETERM";
                g_ctx_interrupted = true;
                return;
            }
            collected = false;
        }
        if (!with_router || !collected || !(items[1].revents & ZMQ_POLLIN)) {
            continue;
        }
        try {
            answer_token(counter);
        } catch (const zmq::error_t& e) {
            KEL_LOG_WARN << "pull_pub::handle err: (" << e.what() << ") code: " << e.num();
            if (e.num() == ETERM) {
                KEL_LOG_ERROR << "pull_pub::handle ETERM";
                g_ctx_interrupted = true;
                return;
            }
        }
    }
}

}  // namespace mq
}  // namespace kel
