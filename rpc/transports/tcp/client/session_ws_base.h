#pragma once

#include <asio.hpp>

#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/buffer/buffer.h"
#include "core/log/log.h"
#include "http/ws/ws_helper.h"
#include "http/ws/ws_message.h"
#include "http/ws/ws_packer.h"
#include "http/ws/ws_unpacker.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/session_settings.h"
#include "rpc/transports/tcp/ws_support.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

// The WebSocket layer over an RPC client session (Impl: a session_impl whose
// packer pair is ws_packer / ws_unpacker): sends the upgrade request when the
// TCP (or TLS) link is up, takes the first non-empty message as the upgrade
// reply, answers pings, closes on a close message and hands every other
// non-empty message to the owner as one RPC message. Outgoing messages are
// masked text frames.
//
// Threads: as session_impl; m_handshake_done is touched on the I/O strand and
// by reset/do_start only.
template <typename Impl>
class session_ws_base : public Impl {
public:
    using base_type = Impl;
    using packer_ptr = typename Impl::packer_ptr;
    using unpacker_ptr = typename Impl::unpacker_ptr;

    template <typename... Args>
    explicit session_ws_base(Args&&... args) : Impl(std::forward<Args>(args)...) {
        if (auto p = ws_packer()) {
            p->set_is_server(false);
        }
        if (auto u = ws_unpacker()) {
            u->set_is_server(false);
        }
    }

    // The payload goes out as one masked text frame (the packer reads the
    // opcode from the byte after the payload).
    bool send_packet(const kel::util::Buffer& buf) override {
        return send_text(buf.read_addr(), buf.readable_size());
    }
    bool send_packet(const std::string& s) override { return send_text(s.data(), s.size()); }
    bool post_packet(const char* data, std::size_t len) override { return send_text(data, len); }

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
            if (this->endpoint().port() == 0 && this->get_communication_type() != kel::rpc::kCommunicationUds) {
                this->get_endpoint();
            }
            kel::util::unified_out::debug_out("client %s handshake success!!!", this->endpoint().ip().c_str());
            return;
        }
        this->handle_custom_msg(msg.data.data(), static_cast<unsigned>(msg.data.size()));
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

    void reset() override {
        m_handshake_done = false;
        m_close_sent = false;
        Impl::reset();
    }

    bool is_handshake_done() const { return m_handshake_done; }

protected:
    // Every start (also a reconnect) sends a new raw upgrade request.
    bool do_start() override {
        m_handshake_done = false;
        m_close_sent = false;
        if (auto p = this->get_packer()) {
            p->reset();
        }
        return Impl::do_start();
    }

    // The TCP (TLS) link is up (I/O strand): the upgrade request is queued
    // raw, then the session_impl steps (options, heartbeat, owner).
    void on_connect() override {
        std::string address;
        int port = 0;
        std::error_code ec;
        auto remote = this->lowest_layer().remote_endpoint(ec);
        if (ec) {
            kel::util::unified_out::error_out("get socket ip error:%s", ec.message().c_str());
        } else {
            address = remote.address().to_string();
            port = remote.port();
        }
        std::string key;
        const std::string request = kel::http::ws::helper::build_client_handshake_string(address, port, "", &key);
        if (auto u = ws_unpacker()) {
            u->set_client_key(key);
        }
        this->send_msg(request.data(), request.size(), true);
        Impl::on_connect();
    }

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
            this->m_reconnect.store(false);
            this->stream_shutdown(false, kCloseDrainMs);
            return;
        }
        if constexpr (has_shutdown_ssl<Impl>::value) {
            this->shutdown_ssl(true);
        } else {
            this->m_reconnect.store(false);
            this->stream_shutdown(false, 0);
        }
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

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
