/*
 * Runs the server side of an RPC transport over one UDP socket. session_base takes received
 * datagrams on its I/O strand and sorts them into heartbeats, connect requests and payloads.
 * single_server turns connect requests into peers and routes payloads to them.
 * connection_container files peers by conversation id in KCP mode or by source address in plain
 * mode, and session_mock is one peer, which sends plain datagrams or drives its own KCP block. A
 * periodic service timer stores the shared clock, ticks every peer and expires silent ones. A
 * peer's destructor flushes KCP and sends the disconnect datagram, so removals hand the peer back
 * and let it die outside the table lock.
 */
#include "rpc/transports/udp/rpc_server_session.h"

#include <sys/random.h>

#include <random>
#include <utility>

#include "core/log/log.h"
#include "core/time/timestamp.h"
#include "rpc/transports/udp/connect_packet.h"

namespace kel {
namespace rpc {
namespace udp {
namespace server {

using kel::rpc::kcp::ikcp_create;
using kel::rpc::kcp::ikcp_flush;
using kel::rpc::kcp::ikcp_getconv;
using kel::rpc::kcp::ikcp_input;
using kel::rpc::kcp::ikcp_nodelay;
using kel::rpc::kcp::ikcp_peeksize;
using kel::rpc::kcp::ikcp_recv;
using kel::rpc::kcp::ikcp_release;
using kel::rpc::kcp::ikcp_send;
using kel::rpc::kcp::ikcp_update;
using kel::rpc::kcp::ikcpcb;
using kel::util::unified_out;

namespace {

// Plain-mode messages go out as single datagrams, so none may be larger than the buffer the
// unpacker receives into.
constexpr std::size_t kMaxPlainDatagram = kel::rpc::udp_unpacker::kRecvBufSize;

// Timestamp::utc() is in nanoseconds, as update_all also uses it. Dividing by 10^6 gives
// milliseconds, and the cast keeps the low 32 bits, so the clock wraps about every 49.7 days and
// comparisons of it use unsigned differences.
uint32_t now_ms() { return static_cast<uint32_t>(kel::util::Timestamp::utc() / 1000000ULL); }

// 32 bits from the system's random source; a peer cannot guess another
// peer's conversation id from its own.
uint32_t random_u32() {
    uint32_t value = 0;
    // getrandom may fail or fill fewer bytes than asked; then the per-thread std::random_device
    // supplies the value.
    if (::getrandom(&value, sizeof(value), 0) == static_cast<ssize_t>(sizeof(value))) {
        return value;
    }
    static thread_local std::random_device device;
    return static_cast<uint32_t>(device());
}

}  // namespace

// --- the socket session -----------------------------------------------------------------

session_base::session_base(std::shared_ptr<asio::io_context> context) : base_type(std::move(context)) {}

session_base::~session_base() = default;

// Event 2 reaches the receive callback with the payload and event 1 the disconnect callback; other
// codes and unset callbacks do nothing.
void session_base::call_event(kel::rpc::rpc_server_session* peer, int event, const char* data, uint32_t len) {
    if (event == 2) {
        if (m_on_receive) {
            m_on_receive(peer, data, len);
        }
    } else if (event == 1) {
        if (m_on_disconnect) {
            m_on_disconnect(peer);
        }
    }
}

bool session_base::send_to(const endpoint_type& peer, const char* data, std::size_t len) {
    return this->strand_aware_send_msg(peer, data, len, kSendRetryMs);
}

// Heartbeat datagrams only refresh a peer's receive clock; everything else is a connect request or
// a payload. The batch is emptied and its size returned as the count handled.
std::size_t session_base::on_msg_sync_handle(in_container_type& msgs) {
    std::size_t n = 0;
    for (auto& msg : msgs) {
        const char* data = msg.content.data();
        const auto len = static_cast<uint32_t>(msg.content.size());
        if (is_heartbeat_packet(data, len)) {
            handle_idle(msg.peer, data, len);
        } else {
            handle_receive_from(msg.peer, data, len);
        }
        ++n;
    }
    msgs.clear();
    return n;
}

// --- the peer table ---------------------------------------------------------------------

connection_container::connection_container(bool kcp) : m_kcp(kcp) {}

// Checked under the table lock so the live-id set is stable; 0 and ids of live peers are drawn
// again.
uint32_t connection_container::get_new_conv() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (;;) {
        const uint32_t conv = random_u32();
        if (conv != 0 && m_live_convs.count(conv) == 0) {
            return conv;
        }
    }
}

std::shared_ptr<session_mock> connection_container::add_new_connection(const std::weak_ptr<session_base>& server,
                                                                       uint32_t conv,
                                                                       const asio::ip::udp::endpoint& peer,
                                                                       const server_timing& timing,
                                                                       std::shared_ptr<session_mock>* replaced) {
    // The receive clock starts at the server's last tick, the base update() later compares
    // against; without a server, at the current UTC milliseconds.
    auto server_ptr = server.lock();
    const uint32_t clock = server_ptr ? server_ptr->current_clock() : now_ms();
    auto made = std::make_shared<session_mock>(server, conv, peer, m_kcp, timing, clock);
    std::shared_ptr<session_mock> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kcp) {
            auto& slot = m_by_conv[conv];
            old = std::move(slot);
            slot = made;
        } else {
            auto& slot = m_by_ep[peer];
            old = std::move(slot);
            slot = made;
        }
        if (old) {
            // The old peer's bookkeeping goes before the new id is inserted: in KCP mode both
            // carry the same id, and forgetting afterwards would erase the new peer's entry in
            // m_live_convs.
            forget_locked(*old);
        }
        m_live_convs.insert(conv);
        // Filing orders only grow, so m_silent's first entry is the oldest peer still silent:
        // three connects get 1, 2, 3, and once peer 1 speaks, peer 2 is the first to be pushed
        // out.
        made->m_filed_order = ++m_filed;
        m_silent.emplace(made->m_filed_order, silent_peer{conv, peer});
    }
    // The replaced peer leaves through this pointer or dies with `old`, in both cases after the
    // lock is released, since its destructor sends a datagram.
    if (replaced != nullptr) {
        *replaced = std::move(old);
    }
    return made;
}

bool connection_container::make_room(const asio::ip::udp::endpoint& peer, std::size_t max_peers,
                                     std::shared_ptr<session_mock>& pushed_out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Room without eviction: below the limit, or in plain mode a connect from an address already
    // filed, which replaces that peer. With max_peers 2 and peers at A and B, a connect from A
    // passes and one from C needs a push-out.
    if (m_kcp ? m_by_conv.size() < max_peers : (m_by_ep.size() < max_peers || m_by_ep.count(peer) != 0)) {
        return true;
    }
    // Full: the oldest peer that has not spoken since its connect (a source
    // that never received the reply, or a client not yet under way) makes
    // way. Peers that have spoken are kept.
    if (m_silent.empty()) {
        return false;
    }
    const silent_peer oldest = m_silent.begin()->second;
    if (m_kcp) {
        auto it = m_by_conv.find(oldest.conv);
        if (it != m_by_conv.end()) {
            pushed_out = std::move(it->second);
            m_by_conv.erase(it);
        }
    } else {
        auto it = m_by_ep.find(oldest.at);
        if (it != m_by_ep.end()) {
            pushed_out = std::move(it->second);
            m_by_ep.erase(it);
        }
    }
    // The oldest silent entry matched no peer in the map: it is dropped and this connect is
    // refused.
    if (!pushed_out) {
        m_silent.erase(m_silent.begin());
        return false;
    }
    // pushed_out is still silent, so forget_locked also removes its m_silent entry; the caller
    // releases it outside the lock.
    forget_locked(*pushed_out);
    return true;
}

// Peers that have spoken already left m_silent through mark_heard_locked, so only silent ones need
// the erase.
void connection_container::forget_locked(const session_mock& peer) {
    m_live_convs.erase(static_cast<uint32_t>(peer.m_conv));
    if (!peer.m_heard) {
        m_silent.erase(peer.m_filed_order);
    }
}

// Only a peer's first datagram changes anything: it leaves the push-out candidates for good.
void connection_container::mark_heard_locked(session_mock& peer) {
    if (!peer.m_heard) {
        peer.m_heard = true;
        m_silent.erase(peer.m_filed_order);
    }
}

std::shared_ptr<session_mock> connection_container::find_by_conv(uint32_t conv) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_conv.find(conv);
    return it == m_by_conv.end() ? nullptr : it->second;
}

std::shared_ptr<session_mock> connection_container::find_by_ep(const asio::ip::udp::endpoint& ep) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_ep.find(ep);
    return it == m_by_ep.end() ? nullptr : it->second;
}

std::shared_ptr<session_mock> connection_container::heard_from(uint32_t conv) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_conv.find(conv);
    if (it == m_by_conv.end()) {
        return nullptr;
    }
    mark_heard_locked(*it->second);
    return it->second;
}

std::shared_ptr<session_mock> connection_container::heard_from(const asio::ip::udp::endpoint& ep) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_ep.find(ep);
    if (it == m_by_ep.end()) {
        return nullptr;
    }
    mark_heard_locked(*it->second);
    return it->second;
}

std::shared_ptr<session_mock> connection_container::remove_connection(uint32_t conv) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_conv.find(conv);
    if (it == m_by_conv.end()) {
        return nullptr;
    }
    auto peer = std::move(it->second);
    m_by_conv.erase(it);
    forget_locked(*peer);
    return peer;
}

std::shared_ptr<session_mock> connection_container::remove_connection(const asio::ip::udp::endpoint& ep,
                                                                      uint64_t expected_conv) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_ep.find(ep);
    // An expected id of 0 matches any peer; a different id means a newer peer now holds the
    // address, and it stays.
    if (it == m_by_ep.end() || (expected_conv != 0 && it->second->wrap_id() != expected_conv)) {
        return nullptr;
    }
    auto peer = std::move(it->second);
    m_by_ep.erase(it);
    forget_locked(*peer);
    return peer;
}

void connection_container::update_all(uint32_t clock, std::vector<std::shared_ptr<session_mock>>& expired) {
    const uint64_t now_ns = kel::util::Timestamp::utc();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Generic so one loop serves both map types; erase returns the next iterator, keeping the walk
    // valid while removing.
    auto step = [&](auto& map) {
        for (auto it = map.begin(); it != map.end();) {
            if (!it->second->update(clock, now_ns)) {
                forget_locked(*it->second);
                // Moved out, not destroyed here: the caller runs the disconnect callback and the
                // destructors, which send datagrams, outside this lock.
                expired.push_back(std::move(it->second));
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    };
    if (m_kcp) {
        step(m_by_conv);
    } else {
        step(m_by_ep);
    }
}

void connection_container::stop_all() {
    // The maps are swapped into locals that are destroyed at the end of the function, after the
    // lock is released, so each peer's destructor runs without the table lock. Peers still held by
    // lookups outlive this call.
    std::unordered_map<uint32_t, std::shared_ptr<session_mock>> by_conv;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<session_mock>> by_ep;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        by_conv.swap(m_by_conv);
        by_ep.swap(m_by_ep);
        m_live_convs.clear();
        m_silent.clear();
    }
}

std::size_t connection_container::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kcp ? m_by_conv.size() : m_by_ep.size();
}

std::size_t connection_container::silent_size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_silent.size();
}

// --- one peer ---------------------------------------------------------------------------

session_mock::session_mock(std::weak_ptr<session_base> server, uint32_t conv, const asio::ip::udp::endpoint& peer,
                           bool kcp, const server_timing& timing, uint32_t clock)
    : kel::rpc::rpc_server_session(kcp ? kel::rpc::kCommunicationKcp : kel::rpc::kCommunicationUdp),
      m_server(std::move(server)),
      m_peer(peer),
      m_conv(conv),
      m_kcp_on(kcp),
      m_heartbeat_period_ns(static_cast<uint64_t>(timing.heartbeat_period_ms) * 1000000ULL),
      m_recv_timeout_ms(timing.recv_timeout_ms) {
    // The receive clock starts now: a client that never speaks after its
    // connect request is removed like a silent one.
    m_last_recv.store(clock);
    // ikcp_nodelay(1, 5, 1, 1) turns on nodelay mode with a 5 ms interval, fast resend after one
    // skipped ack and no congestion window. The user pointer is this peer, which udp_output casts
    // back. If creation fails m_kcp stays null: sends return false and take_message reports
    // nothing.
    if (m_kcp_on) {
        m_kcp = ikcp_create(conv, this);
        if (m_kcp != nullptr) {
            m_kcp->output = &session_mock::udp_output;
            ikcp_nodelay(m_kcp, 1, 5, 1, 1);
        } else {
            unified_out::error_out("kcp block cannot be created, conv: %u", conv);
        }
    }
}

session_mock::~session_mock() { clean(); }

// KCP is flushed before the disconnect datagram so queued replies leave first, the block is
// released after both, and m_conv becomes 0 so wrap_id reports 0 from then on.
void session_mock::clean() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_kcp != nullptr) {
        // Replies queued just before the removal still leave once.
        ikcp_flush(m_kcp);
    }
    if (auto server = m_server.lock()) {
        const std::string bye = making_disconnect_packet(static_cast<uint32_t>(m_conv));
        m_last_send.store(kel::util::Timestamp::utc());
        server->send_to(m_peer, bye.data(), bye.size());
    }
    if (m_kcp != nullptr) {
        ikcp_release(m_kcp);
        m_kcp = nullptr;
    }
    m_conv = 0;
}

// KCP's output hook, called from ikcp_flush and ikcp_update with m_mutex held. Recording the send
// time keeps update() from adding a heartbeat to a peer already getting traffic; it returns 0
// whether or not the server still exists.
int session_mock::udp_output(const char* buf, int len, ikcpcb*, void* user) {
    auto* self = static_cast<session_mock*>(user);
    if (auto server = self->m_server.lock()) {
        self->m_last_send.store(kel::util::Timestamp::utc());
        // Called with m_mutex held: m_peer is stable.
        server->send_to(self->m_peer, buf, static_cast<std::size_t>(len));
    }
    return 0;
}

// The address is read through peer() because input() may change it from the I/O strand.
bool session_mock::send_plain(const char* data, std::size_t len) {
    auto server = m_server.lock();
    if (!server) {
        return false;
    }
    const asio::ip::udp::endpoint to = peer();
    m_last_send.store(kel::util::Timestamp::utc());
    return server->send_to(to, data, len);
}

// In KCP mode the message is queued under the peer's lock and the flush scheduled after it is
// released; a negative ikcp_send result means KCP could not fragment it. In plain mode one message
// is one datagram, so oversized ones are refused rather than cut.
bool session_mock::safe_send_pack(const char* data, std::size_t len) {
    if (m_kcp_on) {
        int result = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_kcp == nullptr) {
                return false;
            }
            result = ikcp_send(m_kcp, data, static_cast<int>(len));
        }
        if (result < 0) {
            unified_out::error_out("kcp send failed (%d): a message of %zu bytes needs too many fragments, conv: %llu",
                                   result, len, static_cast<unsigned long long>(m_conv));
            return false;
        }
        schedule_flush();
        return true;
    }
    if (len > kMaxPlainDatagram) {
        unified_out::error_out("udp send refused: a message of %zu bytes is larger than one datagram (%zu), conv: %llu",
                               len, kMaxPlainDatagram, static_cast<unsigned long long>(m_conv));
        return false;
    }
    return send_plain(data, len);
}

void session_mock::schedule_flush() {
    // exchange returns the previous value: with a flush already pending, that flush carries this
    // message too, so a burst of sends posts one task.
    if (m_flush_pending.exchange(true)) {
        return;
    }
    auto server = m_server.lock();
    if (!server) {
        return;
    }
    // Held weakly so a queued flush does not keep a removed peer alive.
    std::weak_ptr<session_mock> weak = weak_from_this();
    server->post_strand(server->get_io_strand(), [weak]() {
        if (auto self = weak.lock()) {
            self->flush_now();
        }
    });
}

void session_mock::flush_now() {
    // Cleared before locking: a send after this point schedules a new flush instead of relying on
    // this one.
    m_flush_pending.store(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only once ikcp_update has started the block; the KCP clock is set to now so flushed segments
    // carry current timestamps.
    if (m_kcp != nullptr && m_kcp->started != 0) {
        m_kcp->clock = now_ms();
        ikcp_flush(m_kcp);
    }
}

bool session_mock::send_packet(const kel::util::Buffer& buf) {
    return safe_send_pack(buf.read_addr(), buf.readable_size());
}

bool session_mock::send_packet(const std::string& s) { return safe_send_pack(s.data(), s.size()); }

void session_mock::wrap_disconnect(int) {
    auto server = m_server.lock();
    if (!server) {
        return;
    }
    // The service may call this while holding its own locks, which the
    // disconnect event takes again: the removal runs on the server's strand.
    const uint64_t conv = m_conv;
    // Id and address are copied now because the task may run after the peer changed address; the
    // captured server pointer keeps the server alive until then.
    const asio::ip::udp::endpoint at = peer();
    server->post_strand(server->get_io_strand(), [server, conv, at]() { server->remove_connection(conv, at); });
}

bool session_mock::get_endpoint(std::string& ip, int& port) {
    const asio::ip::udp::endpoint at = peer();
    ip = at.address().to_string();
    port = at.port();
    return true;
}

std::shared_ptr<kel::rpc::rpc_server_session> session_mock::get_shared_ptr() { return shared_from_this(); }

// Locked because input() rewrites m_peer on the I/O strand while sends read it from other threads.
asio::ip::udp::endpoint session_mock::peer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer;
}

// The peer's address follows the source of its latest KCP datagram, so replies go where the client
// now sends from.
void session_mock::input(const asio::ip::udp::endpoint& from, const char* data, std::size_t len, uint32_t clock) {
    m_last_recv.store(clock);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peer = from;
    if (m_kcp != nullptr) {
        ikcp_input(m_kcp, data, static_cast<long>(len));
    }
}

// ikcp_peeksize is negative when no whole message is queued; otherwise the string is sized one
// byte past the message and ikcp_recv copies it in, returning its length.
int session_mock::take_message(std::string& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_kcp == nullptr) {
        return -1;
    }
    const int size = ikcp_peeksize(m_kcp);
    if (size < 0) {
        return -1;
    }
    out.resize(static_cast<std::size_t>(size) + 1);
    return ikcp_recv(m_kcp, &out[0], size);
}

bool session_mock::update(uint32_t clock, uint64_t now_ns) {
    if (m_kcp_on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kcp != nullptr) {
            ikcp_update(m_kcp, clock);
        }
    }
    // Unsigned subtraction survives the 32-bit wrap: last receive 4294967290 and clock 10 give 16
    // ms. With the default 9000 ms time-out, 9001 ms of silence expires the peer.
    if (static_cast<uint32_t>(clock - m_last_recv.load()) > m_recv_timeout_ms) {
        return false;
    }
    const uint64_t last_send = m_last_send.load();
    // now_ns < last_send covers a clock that went back; otherwise a beat is due once the period
    // (3000 ms, 3×10^9 ns by default) passed since any send. send_plain restamps m_last_send, so
    // the next beat is a full period later.
    if (now_ns < last_send || now_ns - last_send >= m_heartbeat_period_ns) {
        const std::string beat = making_heartbeat_packet(static_cast<uint32_t>(m_conv));
        send_plain(beat.data(), beat.size());
    }
    return true;
}

// --- the server -------------------------------------------------------------------------

single_server::single_server(std::shared_ptr<kel::net::service_pump> pump, bool kcp, const server_timing& timing)
    : kel::net::single_session_service<session_base>(std::move(pump)),
      m_container(std::make_shared<connection_container>(kcp)),
      m_kcp(kcp),
      m_timing(timing) {
    // Seeded so a peer filed before the first tick does not start from clock 0.
    m_clock.store(now_ms());
    this->set_timer(20, m_timing.service_tick_ms, [this](unsigned short) {
        on_service_timer();
        return true;
    });
}

// The timer callbacks capture a raw this, so every timer stops before the members they use are
// destroyed.
single_server::~single_server() {
    this->stop_all_timer();
}

// Aliasing constructor: the result shares ownership of the whole server but points at its
// session_base part, which peers hold weakly.
std::weak_ptr<session_base> single_server::weak_self() {
    auto self = this->shared_from_this();
    return std::shared_ptr<session_base>(self, static_cast<session_base*>(this));
}

bool single_server::init() {
    this->start();
    if (!this->started()) {
        return false;
    }
    // The close of an earlier stop ended every timer; the service timer
    // runs whenever the socket does.
    if (!this->is_timer(20)) {
        this->set_timer(20, m_timing.service_tick_ms, [this](unsigned short) {
            on_service_timer();
            return true;
        });
    }
    return true;
}

void single_server::uninit() { this->force_shutdown(); }

// The tick's clock is stored first so strand handlers and new peers use it; expired peers are told
// to the service before this vector drops them.
void single_server::on_service_timer() {
    const uint32_t clock = now_ms();
    m_clock.store(clock);
    std::vector<std::shared_ptr<session_mock>> expired;
    m_container->update_all(clock, expired);
    for (auto& peer : expired) {
        tell_disconnect(peer);
    }
    // The expired peers are released here: each sends its disconnect.
}

void single_server::tell_disconnect(const std::shared_ptr<session_mock>& peer) {
    if (peer && m_on_disconnect) {
        m_on_disconnect(peer.get());
    }
}

void single_server::remove_connection(uint64_t conv, const endpoint_type& peer) {
    // Only the peer that was asked for: a plain-mode address now used by a
    // newer peer keeps that peer.
    std::shared_ptr<session_mock> removed = m_kcp ? m_container->remove_connection(static_cast<uint32_t>(conv))
                                                  : m_container->remove_connection(peer, conv);
    tell_disconnect(removed);
}

void single_server::handle_receive_from(const endpoint_type& source, const char* data, uint32_t len) {
    if (is_connect_packet(data, len)) {
        handle_connect(source);
    } else {
        handle_payload(source, data, len);
    }
}

// In order: make room, possibly pushing out a silent peer; draw a fresh id; send it back; file the
// peer. A connect refused by make_room gets no reply.
void single_server::handle_connect(const endpoint_type& source) {
    std::shared_ptr<session_mock> pushed_out;
    if (!m_container->make_room(source, m_timing.max_peers, pushed_out)) {
        drop_connect(source);
        return;
    }
    if (pushed_out) {
        note_push_out(pushed_out);
        tell_disconnect(pushed_out);
        // Released here unless the service still holds it: it sends its
        // disconnect, so a real client learns at once that it must connect
        // again.
        pushed_out.reset();
    }
    const uint32_t conv = m_container->get_new_conv();
    const std::string reply = making_send_back_conv_packet(conv);
    send_to(source, reply.data(), reply.size());
    std::shared_ptr<session_mock> replaced;
    std::shared_ptr<session_mock> peer = m_container->add_new_connection(weak_self(), conv, source, m_timing, &replaced);
    // A repeated connect from one address (plain mode) ends the older peer.
    tell_disconnect(replaced);
    if (m_on_connect) {
        m_on_connect(peer.get());
    }
}

void single_server::drop_connect(const endpoint_type& source) {
    uint64_t held_back = 0;
    // allow() refuses while the one-line-a-second limit holds, else reports how many were held
    // back; the logged count includes this request, so 4 held back logs 5.
    if (!m_drop_log.allow(held_back)) {
        return;
    }
    KEL_LOG_WARN << "udp server peer table is full (" << m_timing.max_peers << " peers): dropped "
                 << held_back + 1 << " connect request(s), the last from " << endpoint_to_string(source);
}

void single_server::note_push_out(const std::shared_ptr<session_mock>& peer) {
    uint64_t held_back = 0;
    if (!m_push_out_log.allow(held_back)) {
        return;
    }
    KEL_LOG_WARN << "udp server peer table is full (" << m_timing.max_peers << " peers): pushed out "
                 << held_back + 1 << " peer(s) silent since their connect, the last with conv " << peer->wrap_id();
}

void single_server::handle_payload(const endpoint_type& source, const char* data, uint32_t len) {
    const uint32_t clock = current_clock();
    if (m_kcp) {
        // A KCP datagram starts with its 4-byte conversation id, so shorter ones cannot name a
        // peer.
        if (len < 4) {
            return;
        }
        const uint32_t conv = ikcp_getconv(data);
        std::shared_ptr<session_mock> peer = m_container->heard_from(conv);
        if (!peer) {
            KEL_LOG_ERROR << "connection not exist with conv: " << conv;
            return;
        }
        peer->input(source, data, len, clock);
        // One datagram may complete several messages; all are drained, and zero-length ones are
        // taken without reaching the callback.
        for (;;) {
            const int size = peer->take_message(m_recv_message);
            if (size < 0) {
                break;
            }
            if (size > 0 && m_on_receive) {
                m_on_receive(peer.get(), m_recv_message.data(), static_cast<uint32_t>(size));
            }
        }
        return;
    }
    std::shared_ptr<session_mock> peer = m_container->heard_from(source);
    if (!peer) {
        KEL_LOG_ERROR << "connection not exist with ep: " << endpoint_to_string(source);
        return;
    }
    peer->touch(clock);
    if (m_on_receive) {
        m_on_receive(peer.get(), data, len);
    }
}

void single_server::handle_idle(const endpoint_type& source, const char* data, uint32_t len) {
    const uint32_t clock = current_clock();
    if (m_kcp) {
        // In KCP mode the heartbeat names its peer by the id it carries; in plain mode the source
        // address does.
        const auto conv = static_cast<uint32_t>(grab_conv_from_heartbeat_packet(data, len));
        std::shared_ptr<session_mock> peer = m_container->heard_from(conv);
        if (!peer) {
            KEL_LOG_ERROR << "connection not exist with conv: " << conv;
            return;
        }
        peer->touch(clock);
        return;
    }
    std::shared_ptr<session_mock> peer = m_container->heard_from(source);
    if (!peer) {
        KEL_LOG_ERROR << "connection not exist with ep: " << endpoint_to_string(source);
        return;
    }
    peer->touch(clock);
}

}  // namespace server
}  // namespace udp
}  // namespace rpc
}  // namespace kel
