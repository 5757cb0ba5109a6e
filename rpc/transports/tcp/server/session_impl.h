#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/log/log.h"
#include "net/base/link_state.h"
#include "net/base/message_traits.h"
#include "net/tcp/generic_server_session.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/server/i_service_base.h"
#include "rpc/transports/tcp/session_settings.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace server {

// Turns a kel::net server session template (Base: the TCP, Unix-domain or TLS
// server session over the owner interface i_service_base<S>) into an RPC
// server connection of the final class S: implements rpc_server_session,
// passes the session's events to the owner, strips the frame header from
// every received message and fixes the RPC settings (a queue limit of 4096,
// a 5 s heartbeat with 3 intervals of tolerance, TCP_NODELAY).
//
// Owned by its manager's pool. Threads: the events and the receive path run
// on the session's I/O strand; send_packet, safe_send_pack and
// wrap_disconnect on any thread (a full send queue blocks the caller).
template <typename Base, typename S>
class session_impl : public Base, public kel::rpc::rpc_server_session {
public:
    using base_type = Base;
    using owner_type = i_service_base<S>;
    using in_msg_type = typename Base::in_msg_type;
    using in_container_type = typename Base::in_container_type;
    using in_queue_type = typename Base::in_queue_type;
    using out_queue_container = typename Base::out_queue_container;
    using out_msg_type = typename Base::out_msg_type;

    static constexpr bool kIsIpFamily = std::is_same<typename Base::family_type, asio::ip::tcp>::value;

    // Extra arguments go to Base after the owner (the TLS context).
    template <typename... Args>
    session_impl(owner_type& owner, int communication_type, Args&&... args)
        : Base(owner, std::forward<Args>(args)...), kel::rpc::rpc_server_session(communication_type) {
        this->set_max_msg_num(kMaxMsgNum);
    }

    // Queues the readable bytes as one message; while the queue is full the
    // caller retries every 5 ms and forces the message in at the 100th retry.
    // False only when the link is not ready.
    bool send_packet(const kel::util::Buffer& buf) override {
        return this->safe_send_msg(buf.read_addr(), buf.readable_size(), false, kSendRetryMs);
    }
    bool send_packet(const std::string& s) override {
        return this->safe_send_msg(s.data(), s.size(), false, kSendRetryMs);
    }
    // The same, retrying every 10 ms.
    bool safe_send_pack(const char* data, std::size_t len) override {
        return this->safe_send_msg(data, len, false, kSafeSendRetryMs);
    }
    using kel::rpc::rpc_server_session::safe_send_pack;
    using kel::rpc::rpc_server_session::send_packet;
    // The packer's headroom for in-place framing (the default length frame:
    // 4); 0 for message types other than byte strings (WebSocket).
    std::size_t frame_headroom() override {
        if constexpr (std::is_same<out_msg_type, std::string>::value) {
            auto packer = this->get_packer();
            return packer ? packer->frame_headroom() : 0;
        } else {
            return 0;
        }
    }
    // Whether the packer frames in place (also one that takes whole wire
    // messages), and its headroom; false for message types other than byte
    // strings.
    bool takes_frames(std::size_t& headroom) override {
        if constexpr (std::is_same<out_msg_type, std::string>::value) {
            auto packer = this->get_packer();
            if (!packer || !packer->frames_in_place()) {
                return false;
            }
            headroom = packer->frame_headroom();
            return true;
        } else {
            return false;
        }
    }
    // Queued as safe_send_pack queues its bytes (retrying every 10 ms).
    bool send_frame(std::string& frame, std::size_t headroom) override {
        if constexpr (std::is_same<out_msg_type, std::string>::value) {
            return this->safe_send_frame(frame, headroom, false, kSafeSendRetryMs);
        } else {
            return kel::rpc::rpc_server_session::send_frame(frame, headroom);
        }
    }
    // Queues the bytes at once, past the queue limit when it is full; false
    // only when the link is not ready. Never waits.
    bool post_packet(const char* data, std::size_t len) override { return this->send_msg(data, len, true); }
    std::pair<uint64_t, uint64_t> send_totals() const override {
        return {this->send_queued_total(), this->send_passed_total()};
    }

    // The peer's address text and port (TCP and TLS kinds); arguments left
    // unchanged when it cannot be read. True when the address is non-empty.
    bool get_endpoint(std::string& ip, int& port) override {
        if constexpr (kIsIpFamily) {
            std::error_code ec;
            auto remote = this->lowest_layer().remote_endpoint(ec);
            if (!ec) {
                ip = remote.address().to_string();
                port = remote.port();
            }
        }
        return !ip.empty();
    }

    std::shared_ptr<kel::rpc::rpc_server_session> get_shared_ptr() override {
        return std::shared_ptr<kel::rpc::rpc_server_session>(this->shared_from_this(),
                                                             static_cast<kel::rpc::rpc_server_session*>(this));
    }

    uint64_t wrap_id() override { return this->id(); }
    // Heartbeat every `interval` units (seconds), lost after 3 silent ones.
    void wrap_start_heartbeat(int interval) override { this->start_heartbeat(interval, kHeartbeatMaxAbsence); }
    void wrap_stop_heartbeat() override { this->stop_timer(kHeartbeatTimer); }

    // Closes at once (delay below 1) or once the send queue drained, at the
    // latest after `delay` ms.
    void wrap_disconnect(int delay) override {
        const int state = this->get_link_state();
        if (state != kel::net::force_closing && state != kel::net::graceful_closing) {
            this->show_info("server link:", delay < 1 ? "been shut down." : "try been shut down.");
        }
        as_stream(*this).force_shutdown(delay);
    }

    kel::net::statistic get_session_statistic() override {
        kel::net::statistic stat = this->get_statistic();
        stat.recv_queue_size = this->recv_queue_size();
        stat.send_queue_size = this->send_queue_size();
        return stat;
    }

    // Hands one received message on (I/O strand).
    // A byte-string frame goes over whole, for the owner to take: the
    // session drops it after this call.
    virtual void pre_handle_msg(in_msg_type& msg) {
        if constexpr (std::is_same<in_msg_type, std::string>::value) {
            handle_custom_frame(msg);
        } else {
            handle_custom_msg(kel::net::message_traits<in_msg_type>::data(msg),
                              static_cast<unsigned int>(kel::net::message_traits<in_msg_type>::size(msg)));
        }
    }

    // Strips the packer's header: a frame of only a header goes to on_idle,
    // any other to on_receive (I/O strand).
    void handle_custom_msg(const char* data, unsigned int len) {
        auto packer = this->get_packer();
        const std::size_t header = packer ? packer->get_header_size() : 0;
        if (len <= header) {
            owner().on_idle(self());
            return;
        }
        owner().on_receive(self(), data + header, len - static_cast<unsigned int>(header));
    }

    // handle_custom_msg for a whole frame that the owner may take.
    void handle_custom_frame(std::string& frame) {
        auto packer = this->get_packer();
        const std::size_t header = packer ? packer->get_header_size() : 0;
        if (frame.size() <= header) {
            owner().on_idle(self());
            return;
        }
        owner().on_receive_frame(self(), frame, header);
    }

    // Whether the owner has seen on_connect for this connection.
    bool is_owner_connected() const { return m_owner_connected.load(); }

protected:
    owner_type& owner() { return this->m_server; }
    S* self() { return static_cast<S*>(this); }

    // The immediate close of the stream session (also for the TLS kinds,
    // whose own force_shutdown is the TLS shutdown).
    void stream_shutdown_now() { as_stream(*this).force_shutdown(); }

    // The link is up (I/O strand; TLS kinds after the handshake).
    void on_connect() override {
        Base::on_connect();
        if constexpr (kIsIpFamily) {
            if (m_communication_type != kel::rpc::kCommunicationUds) {
                // The error_code form: a peer that reset already must not
                // throw out of the I/O thread.
                std::error_code ec;
                this->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
                if (ec) {
                    kel::util::unified_out::warning_out("set TCP_NODELAY failed: (%s) code:(%d) session_id: %llu",
                                                        ec.message().c_str(), ec.value(),
                                                        static_cast<unsigned long long>(this->id()));
                }
            }
        }
        this->start_heartbeat(kHeartbeatInterval, kHeartbeatMaxAbsence);
        m_owner_connected.store(true);
        owner().on_connect(self());
    }

    // Every completed close: the owner hears of it only for a connection it
    // saw connected (a failed TLS handshake never reached on_connect).
    void on_close() override {
        Base::on_close();
        if (m_owner_connected.exchange(false)) {
            owner().on_disconnect(self());
        }
    }

    void on_send_error(const std::error_code& ec, out_queue_container& msgs) override {
        Base::on_send_error(ec, msgs);
        stream_shutdown_now();
    }

    // Every message is handled here, on the I/O thread, before the next read.
    std::size_t on_msg_sync_handle(in_container_type& msgs) override {
        std::size_t n = 0;
        for (auto& msg : msgs) {
            pre_handle_msg(msg);
            ++n;
        }
        msgs.clear();
        return n;
    }

    bool on_msg_handle(in_queue_type& msg_queue) override {
        typename in_queue_type::container_type items;
        msg_queue.move_items_out(items);
        for (auto& item : items) {
            pre_handle_msg(item.msg);
        }
        return true;
    }

private:
    template <typename P, typename U, typename Srv, typename Sk, typename F>
    static kel::net::tcp::generic_server_session<P, U, Srv, Sk, F>& as_stream(
        kel::net::tcp::generic_server_session<P, U, Srv, Sk, F>& s) {
        return s;
    }

    std::atomic<bool> m_owner_connected{false};
};

}  // namespace server
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
