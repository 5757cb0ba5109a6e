#pragma once

// The RPC client connection over UDP: one socket talking to one server
// address, made a connection by the control datagrams (connect request,
// connect reply with the conversation id, heartbeats, disconnect), carrying
// one RPC frame per datagram (plain mode) or running KCP over the
// datagrams (KCP mode: reliable, ordered, fragmented messages). Its manager
// creates the sessions of one RPC client and forwards their events.

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/buffer/buffer.h"
#include "net/base/i_matrix.h"
#include "net/base/session_pool.h"
#include "net/udp/multi_service_base.h"
#include "net/udp/session_udp.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/udp/kcp/ikcp.h"
#include "rpc/transports/udp/udp_packer.h"

namespace kel {
namespace rpc {
namespace udp {
namespace client {

class session_base;

// The owner of the UDP client sessions: their manager. Every event of one
// session arrives on that session's I/O strand: on_connect once the connect
// reply came, any number of on_receive / on_idle, then on_disconnect; or
// only on_connect_fail when no reply came in time.
class i_client : public kel::net::i_matrix {
public:
    ~i_client() override = default;

    virtual void on_connect(session_base* session) = 0;
    virtual void on_disconnect(session_base* session) = 0;
    virtual void on_connect_fail(session_base* session) = 0;
    // A heartbeat of the server arrived.
    virtual void on_idle(session_base*) {}
    // One received message (a whole datagram, or a whole KCP message);
    // `data` is valid only during the call.
    virtual void on_receive(session_base* session, const char* data, unsigned len) = 0;
};

// Settings of the UDP client sessions that tests shorten.
struct client_timing {
    // Length of one heartbeat unit (the heartbeat runs every 3 units and
    // gives up after 9 silent ones).
    uint32_t heartbeat_unit_ms = 1000;
    // Period of the service timer (connect time-out check, KCP clock).
    uint32_t service_tick_ms = 5;
};

// One UDP client connection (communication type 1, or 6 with KCP).
//
// Owned by its manager's pool. Threads: the receive path, the service timer
// (id 20) and the heartbeat (id 3) run on the session's I/O strand;
// send_packet, wrap_disconnect and wrap_stop_heartbeat on any thread. The
// KCP block is used by all three under m_kcp_mutex; owner callbacks are
// never made with that lock held.
class session_base
    : public kel::net::udp::session_udp<kel::rpc::udp_packer, kel::rpc::udp_unpacker, i_client,
                                        asio::ip::udp::socket>,
      public kel::rpc::rpc_client_session {
public:
    using base_type =
        kel::net::udp::session_udp<kel::rpc::udp_packer, kel::rpc::udp_unpacker, i_client, asio::ip::udp::socket>;

    static constexpr std::size_t kMaxMsgNum = 4096;
    static constexpr int kDefaultConnectTimeoutMs = 1000;
    static constexpr int kHeartbeatInterval = 3;
    static constexpr int kHeartbeatMaxAbsence = 3;
    static constexpr unsigned short kServiceTimer = 20;
    static constexpr unsigned short kHeartbeatTimer = 3;
    static constexpr int kSendRetryMs = 5;
    // The largest datagram the peer's receive area takes whole (plain mode).
    static constexpr std::size_t kMaxPlainDatagram = kel::rpc::udp_unpacker::kRecvBufSize;

    explicit session_base(i_client& owner, const client_timing& timing = client_timing());
    ~session_base() override;

    // --- rpc_client_session ---------------------------------------------------------
    // KCP mode: queues the message into KCP (false when it needs 128 or
    // more fragments); plain mode: sends it as one datagram (false when it
    // is larger than the peer's receive area). False before the connect
    // reply and once the session is closed.
    bool send_packet(const kel::util::Buffer& buf) override;
    bool send_packet(const std::string& s) override;
    std::shared_ptr<kel::rpc::rpc_client_session> get_shared_ptr() override;
    void wrap_stop_heartbeat() override;
    // Both arguments are ignored: the socket is closed at once.
    void wrap_disconnect(int delay, bool reconnect) override;
    const kel::rpc::Endpoint& get_endpoint() override;

    // --- set-up by the manager, before the session starts ----------------------------
    void set_kcp(bool kcp);
    bool is_kcp() const { return m_kcp_on; }
    // Kept when not positive (1000 ms).
    void set_connect_timeout(int ms);
    int get_connect_timeout() const { return m_connect_timeout; }
    bool set_server_addr(unsigned short port, const std::string& ip) { return this->set_peer_addr(port, ip); }
    kel::rpc::Endpoint& endpoint() { return m_endpoint; }

    uint32_t get_conv() const { return m_conv.load(); }
    bool is_connected() const { return m_is_connected.load(); }
    bool is_connecting() const { return m_is_connecting.load(); }

protected:
    void send_heartbeat() override;
    bool on_heartbeat_error() override;
    void on_close() override;
    std::size_t on_msg_sync_handle(in_container_type& msgs) override;
    void on_connect() override;
    void on_send_error(const std::error_code& ec, msg_type& msg) override;

private:
    bool on_service_timer();
    void on_connect_fail(const std::error_code& ec);
    void handle_datagram(const char* data, std::size_t len);
    void handle_connect_reply(const char* data, std::size_t len);
    void handle_kcp_payload(const char* data, std::size_t len);
    bool send_bytes(const char* data, std::size_t len);
    // Sends newly queued KCP messages on the I/O strand now instead of at
    // the next 10 ms flush (coalesced: one pending flush at a time).
    void schedule_flush();
    // Sends one datagram to the server (KCP output, control datagrams).
    bool send_datagram(const char* data, std::size_t len);
    static int udp_output(const char* buf, int len, kel::rpc::kcp::ikcpcb* kcp, void* user);
    static uint32_t now_ms();
    i_client& owner() { return *this->get_owner(); }

    std::atomic<uint32_t> m_conv{0};
    kel::rpc::kcp::ikcpcb* m_kcp = nullptr;
    std::mutex m_kcp_mutex;
    bool m_kcp_on = false;
    std::atomic<bool> m_is_connected{false};
    std::atomic<bool> m_is_connecting{true};
    // Whether the owner has seen on_connect (then a close reports on_disconnect).
    std::atomic<bool> m_owner_connected{false};
    std::atomic<uint32_t> m_connect_start{0};
    std::atomic<bool> m_flush_pending{false};
    int m_connect_timeout = kDefaultConnectTimeoutMs;
    // One received KCP message at a time (I/O strand only).
    std::string m_recv_message;
};

// Owns the UDP client sessions of one RPC client (KCP on or off for all of
// them) and forwards their events to four callbacks.
//
// Threads: add_socket and del_socket on the caller's thread; the callbacks
// on the I/O strand of the session that reports the event. The callbacks are
// set before the first session is added and only read afterwards.
class session_udp_manager
    : public kel::net::udp::multi_service_base<session_base, kel::net::session_pool<session_base>, i_client> {
public:
    using base_type = kel::net::udp::multi_service_base<session_base, kel::net::session_pool<session_base>, i_client>;
    using event_callback = std::function<void(kel::rpc::rpc_client_session*)>;
    using receive_callback = std::function<void(kel::rpc::rpc_client_session*, const char*, uint32_t)>;

    session_udp_manager(std::shared_ptr<kel::net::service_pump> pump, bool kcp);
    ~session_udp_manager() override;

    void set_on_connect(const event_callback& cb) { m_on_connect = cb; }
    void set_on_disconnect(const event_callback& cb) { m_on_disconnect = cb; }
    void set_on_connect_fail(const event_callback& cb) { m_on_connect_fail = cb; }
    void set_on_receive(const receive_callback& cb) { m_on_receive = cb; }

    // Creates one session toward ep.ip:ep.port (low 16 bits), with the
    // manager's KCP flag and the context id; a connect time-out above 0
    // replaces the default 1000 ms. Started at once when the pump runs.
    // False when the address is not a literal or the pool refused it.
    bool add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, int connect_timeout);

    void on_connect(session_base* s) override;
    void on_disconnect(session_base* s) override;
    void on_connect_fail(session_base* s) override;
    void on_idle(session_base*) override {}
    void on_receive(session_base* s, const char* data, unsigned len) override;

    bool is_kcp() const { return m_kcp; }
    // For sessions added from now on.
    void set_timing(const client_timing& timing) { m_timing = timing; }

private:
    bool m_kcp;
    client_timing m_timing;
    event_callback m_on_connect;
    event_callback m_on_disconnect;
    event_callback m_on_connect_fail;
    receive_callback m_on_receive;
};

}  // namespace client
}  // namespace udp
}  // namespace rpc
}  // namespace kel
