/*
 * Client end of one RPC connection over UDP, and the manager that creates these sessions.
 * add_socket builds a session and starts it. on_connect sends the connect request, and the service
 * timer enforces the connect time-out. The connect reply carries the conversation id and, in KCP
 * mode, creates the KCP block that wraps every later datagram. Outgoing messages pass through
 * send_bytes: in KCP mode they are queued and a flush is scheduled, in plain mode each is sent as
 * one datagram. Incoming datagrams are sorted by handle_datagram, and the KCP block is touched
 * only under m_kcp_mutex, never while an owner callback runs.
 */
#include "rpc/transports/udp/rpc_client_session.h"

#include <utility>

#include "core/log/log.h"
#include "core/time/timestamp.h"
#include "net/base/address.h"
#include "rpc/transports/udp/connect_packet.h"

namespace kel {
namespace rpc {
namespace udp {
namespace client {

using kel::rpc::kcp::ikcp_create;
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

session_base::session_base(i_client& owner, const client_timing& timing)
    : base_type(owner), kel::rpc::rpc_client_session(kel::rpc::kCommunicationUdp) {
    this->set_max_msg_num(kMaxMsgNum);
    this->set_heartbeat_unit(timing.heartbeat_unit_ms);
    // on_service_timer's result is returned from this callback: false after a connect time-out,
    // and once connected false in plain mode, where there is no KCP clock to drive.
    this->set_timer(kServiceTimer, timing.service_tick_ms, [this](unsigned short) { return on_service_timer(); });
}

session_base::~session_base() {
    // The lock makes release wait for a flush, update or input running on another thread.
    std::lock_guard<std::mutex> lock(m_kcp_mutex);
    if (m_kcp != nullptr) {
        ikcp_release(m_kcp);
        m_kcp = nullptr;
    }
}

void session_base::set_kcp(bool kcp) {
    m_kcp_on = kcp;
    m_communication_type = kcp ? kel::rpc::kCommunicationKcp : kel::rpc::kCommunicationUdp;
}

void session_base::set_connect_timeout(int ms) {
    if (ms > 0) {
        m_connect_timeout = ms;
    }
}

// The 32-bit result wraps around, so elapsed times must be taken as unsigned differences, as
// on_service_timer does.
uint32_t session_base::now_ms() { return static_cast<uint32_t>(kel::util::Timestamp::utc() / 1000000ULL); }

// --- sending -------------------------------------------------------------------------

bool session_base::send_packet(const kel::util::Buffer& buf) {
    return send_bytes(buf.read_addr(), buf.readable_size());
}

bool session_base::send_packet(const std::string& s) { return send_bytes(s.data(), s.size()); }

bool session_base::send_bytes(const char* data, std::size_t len) {
    // False before the connect reply has arrived and after a close or a disconnect datagram.
    if (!m_is_connected.load()) {
        return false;
    }
    if (m_kcp_on) {
        int result = -1;
        {
            std::lock_guard<std::mutex> lock(m_kcp_mutex);
            if (m_kcp == nullptr) {
                return false;
            }
            // A length above INT_MAX turns negative here, which ikcp_send rejects with -1.
            result = ikcp_send(m_kcp, data, static_cast<int>(len));
        }
        if (result < 0) {
            unified_out::error_out("kcp send failed (%d): a message of %zu bytes needs too many fragments, session: %llu",
                                   result, len, static_cast<unsigned long long>(this->id()));
            return false;
        }
        // The message is only queued in KCP; without this flush it would wait for the next
        // ikcp_update.
        schedule_flush();
        return true;
    }
    // Plain mode has no fragmentation, so a message that does not fit one datagram is refused
    // instead of being truncated.
    if (len > kMaxPlainDatagram) {
        unified_out::error_out("udp send refused: a message of %zu bytes is larger than one datagram (%zu), session: %llu",
                               len, kMaxPlainDatagram, static_cast<unsigned long long>(this->id()));
        return false;
    }
    return send_datagram(data, len);
}

void session_base::schedule_flush() {
    // exchange returns the previous flag, so only the first of several concurrent senders posts a
    // flush and the rest ride on it.
    if (m_flush_pending.exchange(true)) {
        return;
    }
    this->post_strand(this->m_io_strand, [this]() {
        // Cleared before the lock is taken, so a message queued after this point schedules a new
        // flush rather than being lost between the flag and the flush.
        m_flush_pending.store(false);
        std::lock_guard<std::mutex> lock(m_kcp_mutex);
        if (m_kcp != nullptr && m_kcp->started != 0) {
            // The block's clock is set so the segments flushed now carry a current timestamp.
            m_kcp->clock = now_ms();
            kel::rpc::kcp::ikcp_flush(m_kcp);
        }
    });
}

bool session_base::send_datagram(const char* data, std::size_t len) {
    return this->strand_aware_send_msg(this->m_peer_addr, data, len, kSendRetryMs);
}

int session_base::udp_output(const char* buf, int len, ikcpcb*, void* user) {
    // KCP ignores the result; a failed send comes back through on_send_error instead.
    static_cast<session_base*>(user)->send_datagram(buf, static_cast<std::size_t>(len));
    return 0;
}

void session_base::send_heartbeat() {
    // The heartbeat carries the conversation id, which stays 0 until the connect reply arrives.
    const std::string beat = making_heartbeat_packet(m_conv.load());
    send_datagram(beat.data(), beat.size());
}

// --- rpc_client_session ----------------------------------------------------------------

std::shared_ptr<kel::rpc::rpc_client_session> session_base::get_shared_ptr() {
    // Aliasing constructor: shares ownership of the whole session but points at its
    // rpc_client_session base.
    return std::shared_ptr<kel::rpc::rpc_client_session>(this->shared_from_this(),
                                                         static_cast<kel::rpc::rpc_client_session*>(this));
}

void session_base::wrap_stop_heartbeat() { this->stop_timer(kHeartbeatTimer); }

void session_base::wrap_disconnect(int, bool) { this->force_shutdown(); }

const kel::rpc::Endpoint& session_base::get_endpoint() {
    // Port 0 means the endpoint was never filled, so it is built once from the peer address;
    // add_socket normally copies the caller's endpoint in first.
    if (m_endpoint.port() == 0) {
        m_endpoint.set_communication_type(static_cast<kel::rpc::CommunicationType>(m_communication_type));
        m_endpoint.set_ip(this->m_peer_addr.address().to_string());
        m_endpoint.set_port(this->m_peer_addr.port());
    }
    return m_endpoint;
}

// --- connection ------------------------------------------------------------------------

void session_base::on_connect() {
    this->start_heartbeat(kHeartbeatInterval, kHeartbeatMaxAbsence);
    uint32_t start = now_ms();
    // 0 means "not started" to on_service_timer, so a clock reading of exactly 0 is stored as 1.
    m_connect_start.store(start == 0 ? 1 : start);
    const std::string request = making_connect_packet();
    send_datagram(request.data(), request.size());
}

bool session_base::on_service_timer() {
    const uint32_t now = now_ms();
    if (m_is_connecting.load()) {
        const uint32_t start = m_connect_start.load();
        // Unsigned difference survives wrap-around: start 4294967290 and now 10 give 16 ms
        // elapsed.
        if (start != 0 && static_cast<uint32_t>(now - start) > static_cast<uint32_t>(m_connect_timeout)) {
            on_connect_fail(std::error_code(110, std::system_category()));
            return false;
        }
        return true;
    }
    if (m_kcp_on && m_is_connected.load()) {
        std::lock_guard<std::mutex> lock(m_kcp_mutex);
        if (m_kcp != nullptr) {
            ikcp_update(m_kcp, now);
        }
    }
    // In plain mode, returning false after connecting stops this timer, because nothing remains
    // for it to do.
    return m_kcp_on;
}

void session_base::on_connect_fail(const std::error_code& ec) {
    unified_out::warning_out("on_connect_fail cannot create socket: %s, %d", ec.message().c_str(), ec.value());
    m_is_connected.store(false);
    m_is_connecting.store(false);
    // The owner is told first; del_socket then removes the session from the pool.
    owner().on_connect_fail(this);
    owner().del_socket(this->id());
}

bool session_base::on_heartbeat_error() {
    const std::string peer = endpoint_to_string(this->m_peer_addr);
    unified_out::info_out("%llu %s is not available.", static_cast<unsigned long long>(this->id()), peer.c_str());
    owner().del_socket(this->id());
    return false;
}

void session_base::on_send_error(const std::error_code& ec, msg_type& msg) {
    base_type::on_send_error(ec, msg);
    owner().del_socket(this->id());
}

void session_base::on_close() {
    base_type::on_close();
    m_is_connected.store(false);
    m_is_connecting.store(false);
    // A connection the owner saw ends with on_disconnect, whatever closed
    // it (disconnect datagram, heartbeat loss, send error, wrap_disconnect).
    if (m_owner_connected.exchange(false)) {
        owner().on_disconnect(this);
    }
    // A closed session is never reused: it leaves the pool.
    owner().del_socket(this->id());
}

// --- receiving -------------------------------------------------------------------------

std::size_t session_base::on_msg_sync_handle(in_container_type& msgs) {
    std::size_t n = 0;
    for (auto& msg : msgs) {
        // Only the server this session connected to is heard.
        if (msg.peer == this->m_peer_addr) {
            handle_datagram(msg.content.data(), msg.content.size());
        }
        // Every message counts as handled, including those dropped because they came from another
        // peer.
        ++n;
    }
    msgs.clear();
    return n;
}

void session_base::handle_datagram(const char* data, std::size_t len) {
    // Control datagrams are checked before the connected test, so a reply or disconnect is acted
    // on in any state; data is dropped until connected.
    if (is_heartbeat_packet(data, len)) {
        owner().on_idle(this);
        return;
    }
    if (is_send_back_conv_packet(data, len)) {
        handle_connect_reply(data, len);
        return;
    }
    if (is_disconnect_packet(data, len)) {
        // Removing the session from the pool is expected to close it, and on_close then reports
        // on_disconnect if the owner had seen on_connect.
        owner().del_socket(this->id());
        m_is_connected.store(false);
        return;
    }
    if (!m_is_connected.load()) {
        return;
    }
    if (m_kcp_on) {
        handle_kcp_payload(data, len);
        return;
    }
    owner().on_receive(this, data, static_cast<unsigned>(len));
}

void session_base::handle_connect_reply(const char* data, std::size_t len) {
    // The server answers one connect request once; a repeated or late reply
    // changes nothing.
    if (!m_is_connecting.load() || m_is_connected.load()) {
        return;
    }
    // The conversation id is narrowed to 32 bits, the width of KCP's conv field.
    const uint32_t conv = static_cast<uint32_t>(grab_conv_from_send_back_conv_packet(data, len));
    unified_out::info_out("connect succeed conv:%u", conv);
    if (m_kcp_on) {
        std::lock_guard<std::mutex> lock(m_kcp_mutex);
        m_kcp = ikcp_create(conv, this);
        if (m_kcp == nullptr) {
            unified_out::error_out("kcp block cannot be created, session: %llu",
                                   static_cast<unsigned long long>(this->id()));
            // The session stays in the connecting state, so the service timer later reports a
            // connect failure.
            return;
        }
        m_kcp->output = &session_base::udp_output;
        // Arguments are nodelay on, a 2 ms internal interval, fast resend after 1 skipped ack, and
        // congestion window off.
        ikcp_nodelay(m_kcp, 1, 2, 1, 1);
    }
    // The conversation id is stored before the connected flag, so a sender that sees the connected
    // flag also sees the right id in heartbeats and in the KCP check.
    m_conv.store(conv);
    m_is_connected.store(true);
    m_is_connecting.store(false);
    m_owner_connected.store(true);
    owner().on_connect(this);
}

void session_base::handle_kcp_payload(const char* data, std::size_t len) {
    // Segments of another conversation are not ours.
    if (len < kel::rpc::kcp::IKCP_OVERHEAD || ikcp_getconv(data) != m_conv.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_kcp_mutex);
        if (m_kcp == nullptr) {
            return;
        }
        ikcp_input(m_kcp, data, static_cast<long>(len));
    }
    // Every message this datagram completed, each in a buffer of its size.
    for (;;) {
        int size = 0;
        {
            std::lock_guard<std::mutex> lock(m_kcp_mutex);
            if (m_kcp == nullptr) {
                return;
            }
            size = ikcp_peeksize(m_kcp);
            if (size < 0) {
                return;
            }
            // One extra byte keeps &m_recv_message[0] valid even for a zero-size message.
            m_recv_message.resize(static_cast<std::size_t>(size) + 1);
            // Peek and receive run under one lock hold, so the size cannot change between them;
            // on_receive then runs with the lock released.
            size = ikcp_recv(m_kcp, &m_recv_message[0], size);
        }
        if (size < 0) {
            return;
        }
        // Empty messages are consumed but not passed on.
        if (size > 0) {
            owner().on_receive(this, m_recv_message.data(), static_cast<unsigned>(size));
        }
    }
}

// --- the manager -----------------------------------------------------------------------

session_udp_manager::session_udp_manager(std::shared_ptr<kel::net::service_pump> pump, bool kcp)
    : base_type(std::move(pump)), m_kcp(kcp) {}

session_udp_manager::~session_udp_manager() = default;

bool session_udp_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, int connect_timeout) {
    asio::ip::address address;
    // Only a literal IP address is accepted; host names are not resolved here.
    if (ep.ip().empty() || !kel::net::parse_address(ep.ip(), address)) {
        unified_out::error_out("invalid IP address %s.", ep.ip().c_str());
        return false;
    }
    auto session = this->create_object(static_cast<i_client&>(*this), m_timing);
    if (!session) {
        return false;
    }
    session->set_kcp(m_kcp);
    session->set_ctx_id(ctx_id);
    session->set_local_addr(0, std::string());
    // Ports are masked to 16 bits: 70000 becomes 4464.
    session->set_server_addr(static_cast<unsigned short>(static_cast<uint32_t>(ep.port()) & 0xFFFFu), ep.ip());
    // Keeps the caller's endpoint, so get_endpoint does not rebuild it when the port is nonzero.
    session->endpoint().CopyFrom(ep);
    session->set_connect_timeout(connect_timeout);
    if (!this->add_object(session)) {
        return false;
    }
    auto pump = this->get_service_pump();
    if (pump && pump->is_started()) {
        session->start();
    }
    return true;
}

void session_udp_manager::on_connect(session_base* s) {
    // An event whose callback was never set is dropped; the same holds for the other three
    // forwarders.
    if (m_on_connect) {
        m_on_connect(s);
    }
}

void session_udp_manager::on_disconnect(session_base* s) {
    if (m_on_disconnect) {
        m_on_disconnect(s);
    }
}

void session_udp_manager::on_connect_fail(session_base* s) {
    if (m_on_connect_fail) {
        m_on_connect_fail(s);
    }
}

void session_udp_manager::on_receive(session_base* s, const char* data, unsigned len) {
    if (m_on_receive) {
        m_on_receive(s, data, len);
    }
}

}  // namespace client
}  // namespace udp
}  // namespace rpc
}  // namespace kel
