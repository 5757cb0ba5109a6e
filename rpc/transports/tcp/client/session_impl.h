#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "net/base/link_state.h"
#include "net/base/message_traits.h"
#include "net/tcp/generic_client_session.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/client/i_client_base.h"
#include "rpc/transports/tcp/session_settings.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

// Turns a kel::net client session template (Base: the TCP, Unix-domain,
// SOCKS or TLS client session over the owner interface i_client_base<S>)
// into an RPC client connection of the final class S: implements
// rpc_client_session, passes the session's events to the owner, strips the
// frame header from every received message and fixes the RPC settings (no
// auto-reconnect until asked for, a queue limit of 4096, a 5 s heartbeat with
// 3 intervals of tolerance, TCP_NODELAY and SO_KEEPALIVE).
//
// Owned by its manager's pool. Threads: the events and the receive path run
// on the session's I/O strand; send_packet, wrap_disconnect,
// wrap_stop_heartbeat and wrap_open_reconnect on any thread.
template <typename Base, typename S>
class session_impl : public Base, public kel::rpc::rpc_client_session {
public:
    using base_type = Base;
    using owner_type = i_client_base<S>;
    using in_msg_type = typename Base::in_msg_type;
    using in_container_type = typename Base::in_container_type;
    using in_queue_type = typename Base::in_queue_type;
    using out_queue_container = typename Base::out_queue_container;
    using out_msg_type = typename Base::out_msg_type;

    static constexpr bool kIsIpFamily = std::is_same<typename Base::family_type, asio::ip::tcp>::value;

    // Extra arguments go to Base after the owner (the TLS context).
    template <typename... Args>
    session_impl(owner_type& owner, int communication_type, Args&&... args)
        : Base(owner, std::forward<Args>(args)...), kel::rpc::rpc_client_session(communication_type) {
        this->m_reconnect.store(false);
        this->set_max_msg_num(kMaxMsgNum);
    }

    // Queues the readable bytes as one message (the packer adds the frame
    // header); retries every 5 ms on the caller's thread while the queue is
    // full, forcing the message in at the 100th retry. False only when the
    // link is not ready.
    bool send_packet(const kel::util::Buffer& buf) override {
        return this->safe_send_msg(buf.read_addr(), buf.readable_size(), false, kSendRetryMs);
    }
    bool send_packet(const std::string& s) override {
        return this->safe_send_msg(s.data(), s.size(), false, kSendRetryMs);
    }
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
    // Queued as send_packet queues its bytes (retrying every 5 ms).
    bool send_frame(std::string& frame, std::size_t headroom) override {
        if constexpr (std::is_same<out_msg_type, std::string>::value) {
            return this->safe_send_frame(frame, headroom, false, kSendRetryMs);
        } else {
            return kel::rpc::rpc_client_session::send_frame(frame, headroom);
        }
    }
    // Queues the bytes at once, past the queue limit when it is full; false
    // only when the link is not ready. Never waits.
    bool post_packet(const char* data, std::size_t len) override { return this->send_msg(data, len, true); }
    std::pair<uint64_t, uint64_t> send_totals() const override {
        return {this->send_queued_total(), this->send_passed_total()};
    }

    std::shared_ptr<kel::rpc::rpc_client_session> get_shared_ptr() override {
        return std::shared_ptr<kel::rpc::rpc_client_session>(this->shared_from_this(),
                                                             static_cast<kel::rpc::rpc_client_session*>(this));
    }

    void wrap_open_reconnect() override { this->m_reconnect.store(true); }
    bool wrap_is_reconnect() override { return this->m_reconnect.load(); }
    bool wrap_keep_for_reconnect() override {
        const bool reconnecting = this->m_reconnect.load();
        m_kept_for_reconnect.store(reconnecting);
        return reconnecting;
    }
    void wrap_stop_heartbeat() override { this->stop_timer(kHeartbeatTimer); }
    // Closes at once (delay below 1) or once the send queue drained, at the
    // latest after `delay` ms; `reconnect` sets the auto-reconnect flag first.
    void wrap_disconnect(int delay, bool reconnect) override { stream_shutdown(reconnect, delay); }
    uint64_t wrap_id() override { return this->id(); }

    const kel::rpc::Endpoint& get_endpoint() override {
        if (m_endpoint.port() != 0 || m_communication_type == kel::rpc::kCommunicationUds) {
            return m_endpoint;
        }
        if constexpr (kIsIpFamily) {
            pre_set_endpoint(this->m_server_addr);
        }
        return m_endpoint;
    }

    // Hands one received message on (I/O strand).
    virtual void pre_handle_msg(in_msg_type& msg) {
        handle_custom_msg(kel::net::message_traits<in_msg_type>::data(msg),
                          static_cast<unsigned>(kel::net::message_traits<in_msg_type>::size(msg)));
    }

    // Strips the packer's header: a frame of only a header goes to on_idle,
    // any other to on_receive (I/O strand).
    void handle_custom_msg(const char* data, unsigned len) {
        auto packer = this->get_packer();
        const std::size_t header = packer ? packer->get_header_size() : 0;
        if (len <= header) {
            owner().on_idle(self());
            return;
        }
        owner().on_receive(self(), data + header, len - static_cast<unsigned>(header));
    }

    // Completes the stored endpoint from an address (its port, else the
    // socket's peer port).
    void pre_set_endpoint(const asio::ip::tcp::endpoint& ep) {
        m_endpoint.set_communication_type(static_cast<kel::rpc::CommunicationType>(m_communication_type));
        m_endpoint.set_ip(ep.address().to_string());
        unsigned short port = ep.port();
        if (port == 0) {
            std::error_code ec;
            auto remote = this->lowest_layer().remote_endpoint(ec);
            if (ec) {
                kel::util::unified_out::debug_out("get_endpoint failed. (%d %s)", ec.value(), ec.message().c_str());
            } else {
                port = remote.port();
            }
        }
        m_endpoint.set_port(port);
    }

    kel::rpc::Endpoint& endpoint() { return m_endpoint; }
    // Whether the owner has seen on_connect for the current connection.
    bool is_owner_connected() const { return m_owner_connected.load(); }

protected:
    owner_type& owner() { return *this->m_matrix; }
    S* self() { return static_cast<S*>(this); }

    // The forced shutdown of the stream client session (also for TLS kinds,
    // whose own force_shutdown is the TLS shutdown).
    void stream_shutdown(bool reconnect, int delay) { as_generic(*this).force_shutdown(reconnect, delay); }

    // The link is up (I/O strand): socket options, heartbeat, then the owner.
    void on_connect() override {
        Base::on_connect();
        set_socket_options();
        this->start_heartbeat(kHeartbeatInterval, kHeartbeatMaxAbsence);
        m_owner_connected.store(true);
        // The place the owner kept, if any, is taken again.
        m_kept_for_reconnect.store(false);
        owner().on_connect(self());
    }

    // A connection given up for good: no reconnection follows, whatever
    // the flag said, and the owner hears it with wrap_is_reconnect() false.
    void on_connect_fail(const std::error_code& ec) override {
        this->m_reconnect.store(false);
        m_kept_for_reconnect.store(false);
        Base::on_connect_fail(ec);
        owner().on_connect_fail(self());
    }

    // An attempt of the reconnection failed; the next one is armed. An
    // owner that keeps the connection's place hears of it (it fails the
    // calls waiting for that place, as after a fresh connect's failure).
    void on_reconnect_fail(const std::error_code& ec) override {
        Base::on_reconnect_fail(ec);
        if (m_kept_for_reconnect.load()) {
            owner().on_connect_fail(self());
        }
    }

    // After every completed close: the session starts again when it
    // reconnects (Base). When the owner keeps a place for a reconnection
    // that does not start (reconnection switched off after the owner was
    // told, or the start refused), the owner learns that it ends here.
    void after_close() override {
        Base::after_close();
        if (m_kept_for_reconnect.load() && !this->m_started.load()) {
            this->on_connect_fail(asio::error::connection_aborted);
        }
    }

    // Every completed close (I/O strand, or the closing thread when the pump
    // has stopped). A connection the owner saw ends with on_disconnect; one
    // that closes before it was reported (a failed proxy negotiation, an
    // abandoned reconnect, a close during the TLS handshake) is a failed
    // attempt: on_connect_fail, and the session leaves the pool.
    void on_close() override {
        Base::on_close();
        if (m_owner_connected.exchange(false)) {
            owner().on_disconnect(self());
            return;
        }
        this->on_connect_fail(asio::error::connection_aborted);
        this->m_link_state.store(kel::net::connect_failed);
        owner().del_socket(this->id());
    }

    void on_recv_error(const std::error_code& ec) override {
        std::string rest;
        auto unpacker = this->get_unpacker();
        if (unpacker && unpacker->get_remaining_content(rest)) {
            owner().on_receive(self(), rest.data(), static_cast<unsigned>(rest.size()));
        }
        Base::on_recv_error(ec);
    }

    void on_send_error(const std::error_code& ec, out_queue_container& msgs) override {
        Base::on_send_error(ec, msgs);
        this->m_reconnect.store(false);
        stream_shutdown(false, 0);
    }

    // Every message is handled here, on the I/O thread, before the next read.
    std::size_t on_msg_sync_handle(in_container_type& msgs) override {
        std::size_t n = 0;
        for (auto& msg : msgs) {
            pre_handle_msg(msg);
            recycle(msg);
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
            recycle(item.msg);
        }
        return true;
    }

    // A handled message is spent (the channel's codec made its own frame of
    // it): the storage of a large one serves the next large frame.
    static void recycle(in_msg_type& msg) {
        if constexpr (std::is_same<in_msg_type, std::string>::value) {
            if (msg.capacity() >= kel::util::BlockCache::kMinBlock) {
                kel::util::BlockCache::give(std::move(msg));
            }
        }
    }

    // Socket options are set with the error_code forms: a peer that resets
    // right after connecting must not throw out of the I/O thread.
    void set_socket_options() {
        auto& socket = this->lowest_layer();
        std::error_code ec;
        if constexpr (kIsIpFamily) {
            if (m_communication_type != kel::rpc::kCommunicationUds) {
                socket.set_option(asio::ip::tcp::no_delay(true), ec);
                if (ec) {
                    kel::util::unified_out::warning_out("set TCP_NODELAY failed: (%s) code:(%d) session_id: %llu",
                                                        ec.message().c_str(), ec.value(),
                                                        static_cast<unsigned long long>(this->id()));
                }
            }
        }
        socket.set_option(asio::socket_base::keep_alive(true), ec);
        if (ec) {
            kel::util::unified_out::warning_out("set SO_KEEPALIVE failed: (%s) code:(%d) session_id: %llu",
                                                ec.message().c_str(), ec.value(),
                                                static_cast<unsigned long long>(this->id()));
        }
    }

private:
    template <typename P, typename U, typename M, typename Sk, typename F>
    static kel::net::tcp::generic_client_session<P, U, M, Sk, F>& as_generic(
        kel::net::tcp::generic_client_session<P, U, M, Sk, F>& s) {
        return s;
    }

    std::atomic<bool> m_owner_connected{false};
    // The owner keeps the lost connection's place for this session's
    // reconnection (wrap_keep_for_reconnect answered true) until it
    // connects again or gives up.
    std::atomic<bool> m_kept_for_reconnect{false};
};

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
