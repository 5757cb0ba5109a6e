#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "net/base/i_matrix.h"
#include "net/udp/session_udp.h"
#include "rpc/transports/udp/udp_packer.h"

namespace kel {
namespace rpc {

// The receiving session of UDP multicast: hands every datagram with its
// source to one function. Owned by its single-session service. Threads: the
// function runs on the session's dispatch strand, one datagram after
// another; set_on_receive before the session starts.
class udp_session
    : public kel::net::udp::session_udp<udp_packer, udp_unpacker, kel::net::i_matrix, asio::ip::udp::socket> {
public:
    using base_type = kel::net::udp::session_udp<udp_packer, udp_unpacker, kel::net::i_matrix, asio::ip::udp::socket>;
    using receive_function = std::function<void(const asio::ip::udp::endpoint& from, const char* data, unsigned len)>;

    using base_type::base_type;

    void set_on_receive(receive_function f) { m_on_receive = std::move(f); }

    void pre_handle_msg(msg_type& msg) {
        if (m_on_receive) {
            m_on_receive(msg.peer, msg.content.data(), static_cast<unsigned>(msg.content.size()));
        }
    }

protected:
    bool on_msg_handle(in_queue_type& msg_queue) override {
        if (this->m_send_queue.size() >= this->m_max_msg_num) {
            return false;
        }
        in_queue_container items;
        msg_queue.move_items_out(items);
        for (auto& item : items) {
            pre_handle_msg(item.msg);
        }
        return !items.empty();
    }

private:
    receive_function m_on_receive;
};

}  // namespace rpc
}  // namespace kel
