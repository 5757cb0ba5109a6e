/*
 * Binds a ROUTER socket on its own thread and drains whatever arrives on it. run and handle do the
 * same work. If set-up fails, the error is logged and the thread ends without a socket.
 */
#include "mq/zmq/ext/proto_router.h"

#include "core/log/log.h"

namespace kel {
namespace mq {

CProtoRouter::CProtoRouter(zmq::context_t* ctx, const char* endpoint)
    : CProto(ctx), m_addr(endpoint) {}

CProtoRouter::~CProtoRouter() {
    // The loop is stopped first, because the thread uses m_socket until it returns.
    stop();
    m_socket.reset();
}

void CProtoRouter::run() { handle(); }

void CProtoRouter::handle() {
    try {
        auto socket = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_ROUTER);
        socket->bind(m_addr);
        m_socket = socket;
    } catch (const zmq::error_t& e) {
        KEL_LOG_ERROR << "router set-up failed: (" << e.what() << ") code: " << e.num();
        return;
    }
    // Polls with a 1000 ms timeout, so the running flag is checked at least once a second. Errors
    // other than ETERM are logged and the loop goes on.
    while (is_running()) {
        try {
            zmq_pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 1000) < 0) {
                throw zmq::error_t();
            }
            if (item.revents & ZMQ_POLLIN) {
                // Nobody reads what reaches this socket: take it off the
                // queue so the next poll waits again instead of spinning.
                zmsg discarded;
                // Keeps reading without blocking until recv reports that nothing is left.
                while (discarded.recv(*m_socket, ZMQ_DONTWAIT)) {
                }
            }
        } catch (const zmq::error_t& e) {
            KEL_LOG_WARN << "router::handle err: (" << e.what() << ") code: " << e.num();
            if (e.num() == ETERM) {
                KEL_LOG_ERROR << "router::handle ETERM";
                return;
            }
        }
    }
}

}  // namespace mq
}  // namespace kel
