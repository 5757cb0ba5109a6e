#pragma once

// The RPC server over UDP: one socket serves every client of a service
// endpoint. A client that sends the connect request becomes a peer (a
// session_mock, the rpc_server_session the service sees for it) under a
// conversation id drawn at random; its payload datagrams carry one RPC
// frame each (plain mode) or run KCP (KCP mode). One 5 ms timer drives KCP,
// heartbeats and the removal of silent peers. The peer table has a limit; a
// flood of connect requests (which any source can send) only ever pushes out
// peers that have not spoken since their connect, so clients that use their
// connection keep it and new clients still get in.

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/buffer/buffer.h"
#include "core/log/log_rate_limiter.h"
#include "net/base/i_matrix.h"
#include "net/base/service_pump.h"
#include "net/base/single_session_service.h"
#include "net/udp/session_udp.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/udp/kcp/ikcp.h"
#include "rpc/transports/udp/udp_packer.h"

namespace kel {
namespace rpc {
namespace udp {
namespace server {

class session_mock;

// Settings of the UDP server: its intervals (which tests shorten) and the
// size of its peer table.
struct server_timing {
    static constexpr std::size_t kDefaultMaxPeers = 10000;

    // A peer that sent nothing for this long is removed.
    uint32_t recv_timeout_ms = 9000;
    // A peer that was sent nothing for this long gets a heartbeat.
    uint32_t heartbeat_period_ms = 3000;
    // Period of the service timer.
    uint32_t service_tick_ms = 5;
    // The most peers at once (any source can send a connect request, and
    // each peer costs memory). A connect that finds the table full pushes
    // out the oldest peer that has sent nothing since its own connect; when
    // every peer has spoken, the connect is dropped without an answer. In
    // plain mode a repeated connect from a known address still replaces its
    // peer.
    std::size_t max_peers = kDefaultMaxPeers;
};

// The server's socket session. Threads: receiving and the service timer run
// on its I/O strand; send_to on any thread. The callbacks are set before the
// pump starts and run on the I/O strand, never under the peer table's lock.
class session_base
    : public kel::net::udp::session_udp<kel::rpc::udp_packer, kel::rpc::udp_unpacker, kel::net::i_matrix> {
public:
    using base_type = kel::net::udp::session_udp<kel::rpc::udp_packer, kel::rpc::udp_unpacker, kel::net::i_matrix>;
    using endpoint_type = asio::ip::udp::endpoint;
    using event_callback = std::function<void(kel::rpc::rpc_server_session*)>;
    using receive_callback = std::function<void(kel::rpc::rpc_server_session*, const char*, uint32_t)>;

    static constexpr int kSendRetryMs = 5;

    explicit session_base(std::shared_ptr<asio::io_context> context);
    ~session_base() override;

    void set_on_connect(const event_callback& cb) { m_on_connect = cb; }
    void set_on_disconnect(const event_callback& cb) { m_on_disconnect = cb; }
    void set_on_receive(const receive_callback& cb) { m_on_receive = cb; }

    // Forgets the peer (by conversation id in KCP mode, by address in plain
    // mode) and tells the service.
    virtual void remove_connection(uint64_t conv, const endpoint_type& peer) = 0;
    virtual void handle_receive_from(const endpoint_type&, const char*, uint32_t) {}
    virtual void handle_idle(const endpoint_type&, const char*, uint32_t) {}

    // Event 2: on-receive, event 1: on-disconnect; nothing for other values.
    void call_event(kel::rpc::rpc_server_session* peer, int event, const char* data, uint32_t len);

    // Milliseconds of the UTC clock (low 32 bits) as of the last timer tick.
    uint32_t current_clock() const { return m_clock.load(); }
    // Sends one datagram to a peer (past the queue limit on the I/O strand,
    // else waiting while the queue is full).
    bool send_to(const endpoint_type& peer, const char* data, std::size_t len);

protected:
    void on_connect() override { this->stop_timer(3); }
    std::size_t on_msg_sync_handle(in_container_type& msgs) override;

    event_callback m_on_connect;
    event_callback m_on_disconnect;
    receive_callback m_on_receive;
    std::atomic<uint32_t> m_clock{0};
};

// The peers of one server socket, keyed by conversation id (KCP mode) or by
// address (plain mode). Any thread; the mutex guards the maps, and lookups
// hand out shared pointers so a peer outlives its removal while in use.
class connection_container {
public:
    explicit connection_container(bool kcp);

    // A fresh conversation id: random, never 0, not used by a live peer.
    uint32_t get_new_conv();
    // Makes and stores the peer, replacing one under the same key (returned
    // in `replaced`).
    std::shared_ptr<session_mock> add_new_connection(const std::weak_ptr<session_base>& server, uint32_t conv,
                                                     const asio::ip::udp::endpoint& peer, const server_timing& timing,
                                                     std::shared_ptr<session_mock>* replaced = nullptr);
    // Whether a connect from `peer` may file a peer with at most `max_peers`
    // in the table: below the limit, or (plain mode) replacing the peer of
    // that address, or after pushing out the oldest peer not heard from
    // since its connect (left the table; returned in `pushed_out`). False
    // when the table is full of peers that have all spoken.
    bool make_room(const asio::ip::udp::endpoint& peer, std::size_t max_peers,
                   std::shared_ptr<session_mock>& pushed_out);
    std::shared_ptr<session_mock> find_by_conv(uint32_t conv);
    std::shared_ptr<session_mock> find_by_ep(const asio::ip::udp::endpoint& ep);
    // The peer a datagram came from (KCP mode: the conversation id it
    // carries, which only the addressee of the connect reply knows; plain
    // mode: its source), counted from now on as heard from. Null when none.
    std::shared_ptr<session_mock> heard_from(uint32_t conv);
    std::shared_ptr<session_mock> heard_from(const asio::ip::udp::endpoint& ep);
    // Erase the entry; the removed peer, or null.
    std::shared_ptr<session_mock> remove_connection(uint32_t conv);
    // By address; with an expected id other than 0, only the peer with that id.
    std::shared_ptr<session_mock> remove_connection(const asio::ip::udp::endpoint& ep, uint64_t expected_conv = 0);
    // Drives every peer with the clock; peers silent too long leave the
    // table and are appended to `expired` (the caller tells the service).
    void update_all(uint32_t clock, std::vector<std::shared_ptr<session_mock>>& expired);
    void stop_all();
    std::size_t size();
    // Peers not heard from since their connect.
    std::size_t silent_size();
    bool is_kcp() const { return m_kcp; }

private:
    // A silent peer's keys in the maps.
    struct silent_peer {
        uint32_t conv;
        asio::ip::udp::endpoint at;
    };

    // Under m_mutex: drops the bookkeeping of a peer that left the map.
    void forget_locked(const session_mock& peer);
    void mark_heard_locked(session_mock& peer);

    std::unordered_map<uint32_t, std::shared_ptr<session_mock>> m_by_conv;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<session_mock>> m_by_ep;
    std::unordered_set<uint32_t> m_live_convs;
    // The peers not heard from since their connect, by filing order (oldest
    // first): the ones a connect may push out of a full table.
    std::map<uint64_t, silent_peer> m_silent;
    uint64_t m_filed = 0;
    std::mutex m_mutex;
    bool m_kcp;
};

// One client of the UDP server as the service sees it (communication type 1,
// or 6 with KCP). Owned by the peer table (and transiently by lookups);
// sending from any thread; the KCP block and the peer address are guarded
// by the peer's own mutex. Holds the server socket weakly: a peer that
// outlives the server sends nothing.
class session_mock : public kel::rpc::rpc_server_session, public std::enable_shared_from_this<session_mock> {
public:
    session_mock(std::weak_ptr<session_base> server, uint32_t conv, const asio::ip::udp::endpoint& peer, bool kcp,
                 const server_timing& timing, uint32_t clock);
    // Sends what KCP still holds and the disconnect datagram.
    ~session_mock() override;

    bool safe_send_pack(const char* data, std::size_t len) override;
    bool send_packet(const kel::util::Buffer& buf) override;
    bool send_packet(const std::string& s) override;
    uint64_t wrap_id() override { return m_conv; }
    void wrap_start_heartbeat(int) override {}
    void wrap_stop_heartbeat() override {}
    // The delay is ignored: the peer is removed on the server's strand.
    void wrap_disconnect(int delay) override;
    bool get_endpoint(std::string& ip, int& port) override;
    std::shared_ptr<kel::rpc::rpc_server_session> get_shared_ptr() override;

    // --- used by the server --------------------------------------------------------
    asio::ip::udp::endpoint peer();
    void touch(uint32_t clock) { m_last_recv.store(clock); }
    // Feeds a KCP datagram from `from` (the peer's address from now on).
    void input(const asio::ip::udp::endpoint& from, const char* data, std::size_t len, uint32_t clock);
    // Takes the next whole KCP message into `out`: its size, -1 when none.
    int take_message(std::string& out);
    // One tick: KCP clock, then silence and heartbeat; false when the peer
    // has been silent longer than the receive time-out.
    bool update(uint32_t clock, uint64_t now_ns);

private:
    static int udp_output(const char* buf, int len, kel::rpc::kcp::ikcpcb* kcp, void* user);
    // Sends newly queued KCP messages on the server's strand now instead of
    // at the next 10 ms flush (coalesced: one pending flush at a time).
    void schedule_flush();
    void flush_now();
    bool send_plain(const char* data, std::size_t len);
    void clean();

    friend class connection_container;
    // Kept by the peer table under its mutex: the peer's filing order and
    // whether a datagram of it came since its connect.
    uint64_t m_filed_order = 0;
    bool m_heard = false;

    std::weak_ptr<session_base> m_server;
    asio::ip::udp::endpoint m_peer;
    kel::rpc::kcp::ikcpcb* m_kcp = nullptr;
    uint64_t m_conv;
    std::atomic<uint64_t> m_last_send{0};
    std::atomic<uint32_t> m_last_recv{0};
    std::atomic<bool> m_flush_pending{false};
    bool m_kcp_on;
    uint64_t m_heartbeat_period_ns;
    uint32_t m_recv_timeout_ms;
    std::mutex m_mutex;
};

// The UDP server of one service endpoint: the pump service and the socket
// session at once. Held by a shared pointer (its peers refer to it weakly).
// Threads: init/uninit on the thread that starts or stops the pump; the rest
// on the socket's I/O strand, except remove_connection (any thread).
class single_server : public kel::net::single_session_service<session_base> {
public:
    using endpoint_type = asio::ip::udp::endpoint;

    single_server(std::shared_ptr<kel::net::service_pump> pump, bool kcp,
                  const server_timing& timing = server_timing());
    ~single_server() override;

    void remove_connection(uint64_t conv, const endpoint_type& peer) override;
    void handle_receive_from(const endpoint_type& source, const char* data, uint32_t len) override;
    void handle_idle(const endpoint_type& source, const char* data, uint32_t len) override;

    // The port the socket is bound to (the configured one until started).
    unsigned short get_port() const { return this->get_bound_addr().port(); }
    bool is_kcp() const { return m_kcp; }
    const std::shared_ptr<connection_container>& connections() const { return m_container; }

protected:
    bool init() override;
    void uninit() override;

private:
    void on_service_timer();
    void handle_connect(const endpoint_type& source);
    // Counts a connect dropped for a full peer table; logs at most one line a
    // second with the count since the last line.
    void drop_connect(const endpoint_type& source);
    // The same for a silent peer pushed out by a connect.
    void note_push_out(const std::shared_ptr<session_mock>& peer);
    void handle_payload(const endpoint_type& source, const char* data, uint32_t len);
    void tell_disconnect(const std::shared_ptr<session_mock>& peer);
    std::weak_ptr<session_base> weak_self();

    std::shared_ptr<connection_container> m_container;
    bool m_kcp;
    server_timing m_timing;
    // One received KCP message at a time (I/O strand only).
    std::string m_recv_message;
    // At most one line a second about connects dropped for a full peer
    // table, with the count since the last one.
    kel::util::log_rate_limiter m_drop_log;
    // Likewise about silent peers pushed out of a full table.
    kel::util::log_rate_limiter m_push_out_log;
};

}  // namespace server
}  // namespace udp
}  // namespace rpc
}  // namespace kel
