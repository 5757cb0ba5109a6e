/*
 * Runs the dealer thread. Set-up connects, sends the one request text and stores the socket. A
 * poll loop then hands each received non-empty bus message to m_msg_handler until the thread stops
 * or the context is terminated.
 */
#include "mq/zmq/ext/proto_dealer.h"

#include "core/log/log.h"

namespace kel {
namespace mq {

using kel::util::unified_out;

CProtoDealer::CProtoDealer(zmq::context_t* ctx, const char* endpoint)
    : CProto(ctx), m_addr(endpoint) {}

CProtoDealer::~CProtoDealer() {
    stop();
    m_socket.reset();
}

void CProtoDealer::run() { handle(); }

void CProtoDealer::handle() {
    try {
        auto socket = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_DEALER);
        socket->connect(m_addr);
        set_int_option(*socket, ZMQ_IMMEDIATE, 1);
        zmq::message_t request(m_pre_send_msg.data(), m_pre_send_msg.size());
        socket->send(request, zmq::send_flags::none);
        unified_out::debug_out("Wait token...");
        // m_socket is stored only after the request went out, so a failed set-up returns before
        // the loop and leaves m_socket empty.
        m_socket = socket;
    } catch (const zmq::error_t& e) {
        KEL_LOG_ERROR << "dealer set-up failed: (" << e.what() << ") code: " << e.num();
        return;
    }
    while (is_running()) {
        try {
            zmq_pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 1000) < 0) {
                throw zmq::error_t();
            }
            if (item.revents & ZMQ_POLLIN) {
                zmsg_bus msg(0);
                if (msg.recv(*m_socket, 0) && msg.length() > 0 && m_msg_handler) {
                    m_msg_handler(msg.key(), MsgProperty::create(&msg), msg.body(),
                                  static_cast<int>(msg.length()));
                }
            }
        } catch (const zmq::error_t& e) {
            KEL_LOG_WARN << "dealer::handle err: (" << e.what() << ") code: " << e.num();
            // ETERM means the context is being terminated, which ends the thread. Other errors are
            // only logged, and polling goes on.
            if (e.num() == ETERM) {
                KEL_LOG_ERROR << "dealer::handle ETERM";
                return;
            }
        }
    }
}

}  // namespace mq
}  // namespace kel
