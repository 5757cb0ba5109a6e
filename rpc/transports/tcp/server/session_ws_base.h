#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/buffer/buffer.h"
#include "core/log/log.h"
#include "http/ws/ws_message.h"
#include "http/ws/ws_packer.h"
#include "http/ws/ws_unpacker.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/session_settings.h"
#include "rpc/transports/tcp/ws_support.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace server {

// The WebSocket layer over an RPC server session (Impl: a session_impl whose
// packer pair is ws_packer / ws_unpacker in server mode): answers the upgrade
// request, answers pings, ends the connection on a close message and hands
// the payload of every data frame to the owner. Outgoing messages are
// unmasked text frames.
//
// Threads: as session_impl; m_handshake_done is touched on the I/O strand and
// by reset only.
template <typename Impl>
class session_ws_base : public Impl {
public:
    using base_type = Impl;

    template <typename... Args>
    explicit session_ws_base(Args&&... args) : Impl(std::forward<Args>(args)...) {
        if (auto p = ws_packer()) {
            p->set_is_server(true);
        }
        if (auto u = ws_unpacker()) {
            u->set_is_server(true);
        }
    }

    void reset() override {
        m_handshake_done = false;
        m_close_sent = false;
        Impl::reset();
    }

    bool send_packet(const kel::util::Buffer& buf) override { return send_text(buf.read_addr(), buf.readable_size()); }
    bool send_packet(const std::string& s) override { return send_text(s.data(), s.size()); }
    bool safe_send_pack(const char* data, std::size_t len) override { return send_text(data, len); }
    bool post_packet(const char* data, std::size_t len) override { return send_text(data, len); }
    using Impl::safe_send_pack;
    using Impl::send_packet;

    void pre_handle_msg(kel::http::ws_message& msg) override {
        switch (msg.opcode) {
        case kel::http::WS_OPCODE_PONG:
            return;
        case kel::http::WS_OPCODE_PING:
            send_pong(msg.data);
            return;
        case kel::http::WS_OPCODE_CLOSE:
            on_close_message(msg);
            return;
        default:
            break;
        }
        if (msg.data.empty()) {
            return;
        }
        if (!m_handshake_done) {
            m_handshake_done = true;
            this->send_msg(msg.data.data(), msg.data.size(), false);
            kel::util::unified_out::debug_out("server send handshake:%s", msg.data.c_str());
            return;
        }
        this->handle_custom_msg(msg.data.data(), static_cast<unsigned int>(msg.data.size()));
    }

    // Queues a pong unless the send queue is at its limit; returns whether
    // it was queued.
    virtual bool send_pong() { return send_pong(std::string()); }
    // The pong of a ping carries the ping's payload back (RFC 6455 5.5.3;
    // peers match their pings by it).
    bool send_pong(const std::string& payload) {
        auto p = ws_packer();
        if (!p || this->send_queue_size() >= this->get_max_msg_num()) {
            return false;
        }
        if (payload.empty()) {
            return this->do_direct_send_msg(p->pack_pong());
        }
        std::string text;
        text.reserve(payload.size() + 1);
        text.append(payload);
        text.push_back(static_cast<char>(kel::http::WS_OPCODE_PONG));
        return this->do_direct_send_msg(p->pack_msg(text.data(), payload.size()));
    }

    bool is_handshake_done() const { return m_handshake_done; }

protected:
    // A refused frame is answered with a close frame of the status (1009 or
    // 1002) the unpacker queued with its refusal.
    void on_unpack_error() override {
        if (!this->m_temp_msg_list.empty() && refusal_close_status(this->m_temp_msg_list.back()) != 0) {
            return;
        }
        Impl::on_unpack_error();
    }

    void on_close_message(const kel::http::ws_message& msg) {
        if (const uint16_t status = refusal_close_status(msg)) {
            if (m_close_sent) {
                return;
            }
            m_close_sent = true;
            if (auto p = ws_packer()) {
                this->do_direct_send_msg(p->pack_close(status));
            }
            this->wrap_disconnect(kCloseDrainMs);
            return;
        }
        // ws: the immediate close; ws over TLS: the TLS shutdown.
        this->force_shutdown();
    }

    bool send_text(const char* data, std::size_t len) {
        std::string text;
        text.reserve(len + 1);
        text.append(data, len);
        text.push_back(static_cast<char>(kel::http::WS_OPCODE_TEXT));
        return this->safe_send_msg(text.data(), len, false, kSendRetryMs);
    }

    std::shared_ptr<kel::http::ws_packer> ws_packer() {
        return std::dynamic_pointer_cast<kel::http::ws_packer>(this->get_packer());
    }
    std::shared_ptr<kel::http::ws_unpacker> ws_unpacker() {
        return std::dynamic_pointer_cast<kel::http::ws_unpacker>(this->get_unpacker());
    }

    bool m_handshake_done = false;
    bool m_close_sent = false;
};

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
