#pragma once

#include <asio.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/time/timestamp.h"
#include "net/base/address.h"
#include "net/base/link_state.h"
#include "net/base/session.h"
#include "net/udp/udp_msg.h"

namespace kel {
namespace net {
namespace udp {

// The datagram session: one UDP socket bound to a local address; every queued
// message leaves as one datagram to the peer it names (one in flight at a
// time) and every received datagram is handed on with its sender. Queues,
// dispatch, statistics and close are the session core's.
//
// Packer and Unpacker work on byte strings (the session wraps them). Matrix
// is the owner interface (kel::net::i_matrix or one derived from it); a
// session without an owner is built on an io_context. Threads: receive and
// send completions and the forced shutdown run on the I/O strand; send_msg,
// safe_send_msg and the setters on any thread (setters before the start).
template <typename Packer, typename Unpacker, typename Matrix, typename Socket = asio::ip::udp::socket,
          typename Family = asio::ip::udp>
class generic_session
    : public session<Socket, Family, packer_adapter<Packer>, unpacker_adapter<Unpacker>, datagram, datagram> {
public:
    using base_type = session<Socket, Family, packer_adapter<Packer>, unpacker_adapter<Unpacker>, datagram, datagram>;
    using msg_type = datagram;
    using endpoint_type = typename Family::endpoint;
    using matrix_type = Matrix;

    explicit generic_session(Matrix& owner) : base_type(owner.get_io_context()), m_owner(&owner) {}
    explicit generic_session(std::shared_ptr<asio::io_context> context)
        : base_type(std::move(context)), m_owner(nullptr) {}

    bool is_ready() override { return m_connected.load(); }

    // An empty text is 0.0.0.0 with the port; otherwise a numeric IPv6, then
    // IPv4 address. Anything else logs "invalid IP address %s." and leaves
    // the endpoint unchanged (false). No name is resolved.
    static bool set_addr(endpoint_type& ep, unsigned short port, const std::string& ip) {
        if (ip.empty()) {
            ep = endpoint_type(asio::ip::address_v4::any(), port);
            return true;
        }
        return kel::net::set_addr(ep, port, ip);
    }
    bool set_local_addr(unsigned short port, const std::string& ip) { return set_addr(m_local_addr, port, ip); }
    bool set_peer_addr(unsigned short port, const std::string& ip) { return set_addr(m_peer_addr, port, ip); }
    const endpoint_type& get_local_addr() const { return m_local_addr; }
    const endpoint_type& get_peer_addr() const { return m_peer_addr; }
    // The local address actually bound (the configured one while not open).
    endpoint_type get_bound_addr() const {
        std::error_code ec;
        auto ep = this->m_socket.local_endpoint(ec);
        return ec ? m_local_addr : ep;
    }

    // Packs one datagram for `peer` and queues it; false when the send queue
    // is at its limit (unless overflow is allowed) or the session is not ready.
    bool send_msg(const endpoint_type& peer, const char* data, std::size_t len, bool can_overflow) {
        if (!can_overflow && this->m_send_queue.size() >= this->m_max_msg_num) {
            return false;
        }
        auto packer = this->m_packer;
        const uint64_t begin = kel::util::Timestamp::utc();
        msg_type msg = packer->pack_msg(data, len);
        this->stat_add(this->m_stat.pack_duration, kel::util::Timestamp::utc() - begin);
        msg.peer = peer;
        return this->do_direct_send_msg(std::move(msg));
    }
    // The same toward the default peer.
    bool send_msg(const char* data, std::size_t len, bool can_overflow) {
        return send_msg(m_peer_addr, data, len, can_overflow);
    }
    using base_type::send_msg;

    // send_msg, retried while the session stays ready (sleeping sleep_ms
    // between tries); no retry limit.
    bool safe_send_msg(const endpoint_type& peer, const char* data, std::size_t len, bool can_overflow,
                       int sleep_ms) {
        if (send_msg(peer, data, len, can_overflow)) {
            return true;
        }
        while (is_ready()) {
            if (sleep_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
            }
            if (send_msg(peer, data, len, can_overflow)) {
                return true;
            }
        }
        char text[1024];
        std::snprintf(text, sizeof(text), "safe_send_msg error: is_not_ready, msg_num:(%d)",
                      static_cast<int>(this->m_send_queue.size()));
        show_info("link:", text);
        return false;
    }

    // Queues the packer's heartbeat for the default peer, past the limit.
    void send_heartbeat() override {
        msg_type msg = this->m_packer->pack_heartbeat();
        msg.peer = m_peer_addr;
        this->do_direct_send_msg(std::move(msg));
    }

    // send_msg past the queue limit when called on the session's own I/O
    // strand (a timer callback or a receive handler: waiting there for the
    // queue to drain would hold up the very completions that drain it),
    // otherwise safe_send_msg without overflow, retrying every sleep_ms.
    bool strand_aware_send_msg(const endpoint_type& peer, const char* data, std::size_t len, int sleep_ms) {
        if (this->m_io_strand.running_in_this_thread()) {
            return send_msg(peer, data, len, true);
        }
        return safe_send_msg(peer, data, len, false, sleep_ms);
    }

    // Closes the session on its I/O strand.
    void force_shutdown() {
        show_info("link:", "been shutting down.");
        this->post_strand(this->m_io_strand, [this]() { this->close(true); });
    }
    // The form a session service applies (a datagram session never reconnects).
    void force_shutdown(bool, int) { force_shutdown(); }
    // What a single-session service asks of its session when it stops: a
    // datagram session neither reconnects nor closes gracefully, so it
    // reports no link to shut down and is closed at once.
    void set_reconnect(bool) {}
    int get_link_state() const { return broken; }
    void graceful_shutdown(bool) { force_shutdown(); }

    // "id head local sender sender tail" at info level, unless the log is off.
    void show_info(const char* head, const char* tail) const {
        if (this->is_disable_log()) {
            return;
        }
        const std::string local = endpoint_to_string(m_local_addr);
        const std::string sender = endpoint_to_string(m_temp_addr);
        kel::util::unified_out::info_out("%llu %s %s %s %s %s", static_cast<unsigned long long>(this->id()),
                                         head == nullptr ? "" : head, local.c_str(), sender.c_str(), sender.c_str(),
                                         tail == nullptr ? "" : tail);
    }

    static std::string endpoint_to_string(const endpoint_type& ep) { return kel::net::endpoint_to_string(ep); }

    void reset() override {
        m_connected.store(false);
        m_sending_msg.msg.content.clear();
        base_type::reset();
    }

    Matrix* get_owner() const { return m_owner; }

protected:
    bool do_start() override {
        auto& socket = this->m_socket;
        if (!socket.is_open()) {
            std::error_code ec;
            socket.open(m_local_addr.protocol(), ec);
            if (ec) {
                kel::util::unified_out::error_out("cannot open socket: %s", ec.message().c_str());
                m_connected.store(false);
                return false;
            }
            socket.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!bind(m_local_addr)) {
            m_connected.store(false);
            return false;
        }
        m_connected.store(true);
        on_connect();
        this->m_stat.last_recv_time = kel::util::Timestamp::utc();
        if (!this->m_sending.load() && is_ready()) {
            base_type::send_msg();
        }
        this->recv_msg();
        return true;
    }

    void on_close() override {
        m_connected.store(false);
        base_type::on_close();
    }

    // Binds the socket to the local address; true in this class.
    virtual bool bind(const endpoint_type&) { return true; }
    // The socket is open and bound.
    virtual void on_connect() {}

    // A receive failed (I/O strand); a cancelled receive is not reported.
    void on_recv_error(const std::error_code& ec) override {
        if (ec != asio::error::operation_aborted) {
            kel::util::unified_out::error_out("recv msg error (%d %s)", ec.value(), ec.message().c_str());
        }
    }

    // Nothing arrived for too long: the peer is reported, the session stays.
    bool on_heartbeat_error() override {
        this->m_stat.last_recv_time = kel::util::Timestamp::utc();
        const std::string peer = endpoint_to_string(m_peer_addr);
        kel::util::unified_out::info_out("%llu %s is not available.", static_cast<unsigned long long>(this->id()),
                                         peer.c_str());
        return true;
    }

    // A datagram could not be sent (I/O strand).
    virtual void on_send_error(const std::error_code& ec, msg_type& msg) {
        kel::util::unified_out::error_out("send msg error (%d %s) msg.size (%d)", ec.value(), ec.message().c_str(),
                                          static_cast<int>(msg.content.size()));
    }

    void do_recv_msg() override {
        auto unpacker = this->m_unpacker;
        if (!unpacker) {
            return;
        }
        asio::mutable_buffer area = unpacker->prepare_next_recv();
        if (area.size() == 0) {
            kel::util::unified_out::error_out("recv msg error: the unpacker offers no receive buffer. session: %llu",
                                              static_cast<unsigned long long>(this->id()));
            return;
        }
        this->m_socket.async_receive_from(
            asio::buffer(area), m_temp_addr,
            asio::bind_executor(this->m_io_strand,
                                this->make_handler_error_size([this, unpacker](const std::error_code& ec,
                                                                               std::size_t bytes) {
                                    recv_handler(unpacker, ec, bytes);
                                })));
    }

    // A receive completed (I/O strand). An ICMP report of an earlier send
    // (refused port, unreachable host) ends only that receive: the next one
    // is armed at once.
    void recv_handler(const typename base_type::unpacker_ptr& unpacker, const std::error_code& ec,
                      std::size_t bytes_transferred) {
        if (ec) {
            if (is_transient(ec) && this->m_started.load() && m_connected.load()) {
                on_recv_error(ec);
                do_recv_msg();
                return;
            }
            this->fail_sync_receiver();
            on_recv_error(ec);
            return;
        }
        if (bytes_transferred > 0) {
            this->m_stat.last_recv_time = kel::util::Timestamp::utc();
            const uint64_t begin = this->m_stat.last_recv_time;
            auto first_new = this->m_temp_msg_list.end();
            const bool had_any = !this->m_temp_msg_list.empty();
            if (had_any) {
                first_new = std::prev(this->m_temp_msg_list.end());
            }
            unpacker->parse_msg(bytes_transferred, this->m_temp_msg_list);
            first_new = had_any ? std::next(first_new) : this->m_temp_msg_list.begin();
            for (auto it = first_new; it != this->m_temp_msg_list.end(); ++it) {
                it->peer = m_temp_addr;
            }
            this->m_stat.unpack_duration += kel::util::Timestamp::utc() - begin;
        }
        if (this->handle_msg()) {
            do_recv_msg();
        }
    }

    bool do_send_msg(bool force) override {
        if (!force && this->m_sending.load()) {
            return true;
        }
        {
            std::lock_guard<typename base_type::out_queue_type> lock(this->m_send_queue);
            auto& items = this->m_send_queue.container_internal();
            if (items.empty()) {
                this->m_sending.store(false);
                return false;
            }
            m_sending_msg = std::move(items.front());
            items.pop_front();
            this->m_send_queue.sync_size();
            this->m_sending.store(true);
        }
        const uint64_t now = kel::util::Timestamp::utc();
        this->m_stat.send_delay += now - m_sending_msg.begin_time;
        m_sending_msg.begin_time = now;
        this->m_socket.async_send_to(
            asio::buffer(m_sending_msg.msg.content), m_sending_msg.msg.peer,
            asio::bind_executor(this->m_io_strand, this->make_handler_error_size(
                                                       [this](const std::error_code& ec, std::size_t bytes) {
                                                           send_handler(ec, bytes);
                                                       })));
        return true;
    }

    // A send completed (I/O strand); the next datagram follows unless the
    // socket is gone.
    void send_handler(const std::error_code& ec, std::size_t bytes_transferred) {
        if (ec) {
            on_send_error(ec, m_sending_msg.msg);
        } else {
            const uint64_t now = kel::util::Timestamp::utc();
            this->m_stat.last_send_time = now;
            this->m_stat.send_size_in_bytes += bytes_transferred;
            this->m_stat.send_duration += now - m_sending_msg.begin_time;
            this->m_stat.send_message_sum += 1;
            this->on_msg_send(m_sending_msg.msg);
            if (this->m_send_queue.empty()) {
                this->on_all_msg_send(m_sending_msg.msg);
            }
        }
        m_sending_msg.msg.content.clear();
        if (ec == asio::error::not_socket || ec == asio::error::bad_descriptor) {
            return;
        }
        if (!do_send_msg(true) && !this->m_send_queue.empty()) {
            do_send_msg(true);
        }
    }

    static bool is_transient(const std::error_code& ec) {
        return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
               ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
               (ec.value() == EHOSTDOWN && ec.category() == asio::error::get_system_category());
    }

    std::atomic<bool> m_connected{false};
    obj_with_begin_time<msg_type> m_sending_msg;
    endpoint_type m_local_addr{asio::ip::address_v4::any(), 0};
    endpoint_type m_temp_addr{asio::ip::address_v4::any(), 0};
    endpoint_type m_peer_addr{asio::ip::address_v4::any(), 0};
    Matrix* m_owner;
};

}  // namespace udp
}  // namespace net
}  // namespace kel
