/*
 * The constructor sets the publisher up on the calling thread, with an unbounded send queue, no
 * linger, TCP keepalive and a monitor checked every 1000 ms. The pool's single worker then sends
 * each queued message in order.
 */
#include "mq/zmq/ext/proto_pub.h"

namespace kel {
namespace mq {

CProtoPub::CProtoPub(zmq::context_t* ctx, const char* endpoint)
    : CProtoThread<std::shared_ptr<zmsg>>(1), m_ctx(ctx) {
    auto socket = std::make_shared<zmq::socket_t>(*m_ctx, ZMQ_PUB);
    set_int_option(*socket, ZMQ_SNDHWM, 0);
    set_int_option(*socket, ZMQ_LINGER, 0);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE, 1);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE_IDLE, 60);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE_CNT, 3);
    set_int_option(*socket, ZMQ_TCP_KEEPALIVE_INTVL, 20);
    socket->bind(endpoint);
    auto monitor = std::make_shared<zmonitor>("publisher_pub");
    monitor->init(*socket, "inproc://monitor_pub", 0xffff);
    monitor->start_check(1000);
    m_monitor = monitor;
    m_socket = socket;
}

CProtoPub::~CProtoPub() {
    // The worker is joined before the monitor and socket are released, so no queued send is still
    // using the socket.
    wait();
    m_monitor.reset();
    m_socket.reset();
}

void CProtoPub::handle(std::shared_ptr<zmsg> msg) {
    if (m_socket && msg) {
        msg->send(*m_socket, 0);
    }
}

}  // namespace mq
}  // namespace kel
