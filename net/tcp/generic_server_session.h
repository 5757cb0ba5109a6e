#pragma once

#include <asio.hpp>

#include <string>
#include <system_error>

#include "net/tcp/session_tcp.h"

namespace kel {
namespace net {
namespace tcp {

// An accepted connection: a listener accepts into its socket (lowest layer)
// and starts it; every failure ends in a close and in the owner's
// del_socket(id). Server is the owner interface (kel::net::tcp::i_server or
// an RPC interface derived from it); the session takes its io_context from
// the owner's get_io_context(). Extra constructor arguments go to the socket.
// Threads: the error hooks run on the I/O strand; force_shutdown on any thread.
template <typename Packer, typename Unpacker, typename Server, typename Socket = asio::ip::tcp::socket,
          typename Family = asio::ip::tcp>
class generic_server_session : public session_tcp<Socket, Family, Packer, Unpacker> {
public:
    using base_type = session_tcp<Socket, Family, Packer, Unpacker>;
    using server_type = Server;

    template <typename... Args>
    explicit generic_server_session(Server& server, Args&&... socket_args)
        : base_type(server.get_io_context(), std::forward<Args>(socket_args)...), m_server(server) {}

    // The immediate shutdown a listener applies.
    void force_shutdown() {
        const int state = this->m_link_state.load();
        if (state != force_closing && state != graceful_closing) {
            this->show_info("server link:", "been shut down.");
        }
        base_type::force_shutdown(0);
    }
    using base_type::force_shutdown;

    Server& get_server() { return m_server; }

protected:
    void on_recv_error(const std::error_code& ec) override {
        if (ec) {
            this->show_info("server link:", "broken/been shut down", ec);
        }
        this->m_link_state.store(broken);
        m_server.del_socket(this->id());
    }

    bool on_heartbeat_error() override {
        this->show_info("server link:", "broke unexpectedly.");
        this->m_stat.recv_queue_size = this->m_recv_queue.size();
        this->m_stat.send_queue_size = this->m_send_queue.size();
        this->show_info("server link:", this->m_stat.to_string().c_str());
        force_shutdown();
        return false;
    }

    // A refusal the unpacker has for the peer (an HTTP error reply, say) is
    // sent first; the link closes once it is written, at the latest after
    // kRefusalDrainMs.
    void on_unpack_error() override {
        if (m_refused) {
            return;
        }
        this->show_info("server link:", "can not unpack msg.");
        auto unpacker = this->m_unpacker;
        const std::string reply = unpacker ? unpacker->take_refusal() : std::string();
        if (!reply.empty() && this->send_msg(reply.data(), reply.size(), true)) {
            m_refused = true;
            base_type::force_shutdown(kRefusalDrainMs);
            return;
        }
        force_shutdown();
    }

    void on_async_shutdown_error() override {
        this->show_info("server link:", "async shutdown error.");
        force_shutdown();
    }

    static constexpr int kRefusalDrainMs = 1000;

    Server& m_server;
    // A refusal is being written; later unpack errors change nothing (I/O strand).
    bool m_refused = false;
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
