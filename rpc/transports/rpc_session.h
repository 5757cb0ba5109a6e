#pragma once

// The two connection interfaces of the RPC layer. Client channels and service
// channels never see a concrete session class: they send through these
// interfaces and attach themselves to them as user data. The TLS record and
// its set-up (ssl_conf, ssl_verify) come with them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/ip/udp.hpp>

#include "core/buffer/buffer.h"
#include "net/base/statistic.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/transports/ssl_conf.h"

namespace kel {
namespace rpc {

// One outgoing connection as the RPC client sees it. Every client session
// class has it as a second base beside its kel::net session template; the
// session's pool owns the object. The user data (the ClientChannel) is held
// strongly here, the channel refers back weakly. `send_packet`,
// `wrap_disconnect`, `wrap_stop_heartbeat` and `wrap_open_reconnect` are called
// from any thread; the rest from the session's strand or before it starts.
class rpc_client_session {
public:
    explicit rpc_client_session(int communication_type) : m_communication_type(communication_type) {}
    virtual ~rpc_client_session() = default;

    rpc_client_session(const rpc_client_session&) = delete;
    rpc_client_session& operator=(const rpc_client_session&) = delete;

    // Stores the owner's object and releases the one stored before.
    void set_user_data(std::shared_ptr<void> data) { m_user_data = std::move(data); }
    const std::shared_ptr<void>& get_user_data() const { return m_user_data; }
    void set_ctx_id(const std::string& ctx_id) { m_ctx_id = ctx_id; }
    std::string get_ctx_id() const { return m_ctx_id; }
    void set_as_short(bool is_short) { m_is_short = is_short; }
    bool is_short() const { return m_is_short; }
    int get_communication_type() const { return m_communication_type; }

    // Queues the bytes as one message.
    virtual bool send_packet(const kel::util::Buffer&) { return false; }
    virtual bool send_packet(const std::string&) { return false; }
    // Queues the bytes as one message without waiting, past the queue limit
    // when it is full; false when the link is not ready. For writers that
    // bound what they queue themselves (HTTP/2). A session without a queue
    // of its own sends as send_packet does.
    virtual bool post_packet(const char* data, std::size_t len) { return send_packet(std::string(data, len)); }
    // The free bytes a sender leaves in front of a message it builds for
    // send_frame; 0: the session takes no frames (send with send_packet).
    virtual std::size_t frame_headroom() { return 0; }
    // Queues `frame` (frame_headroom() free bytes, then the message) as
    // send_packet queues its bytes, framed in place without a copy; the
    // string is taken only when queued. A headroom that no longer fits the
    // session's packer is handled by copying, as send_packet does.
    virtual bool send_frame(std::string& frame, std::size_t headroom) {
        return frame.size() > headroom && send_packet(frame.substr(headroom));
    }
    // Messages ever queued on the link, and those of them that have left it
    // (written whole, or dropped with the link): a message queued when the
    // first read N has gone once the second reaches N. Both 0 when the
    // session does not count.
    virtual std::pair<uint64_t, uint64_t> send_totals() const { return {0, 0}; }
    // The id the session's pool assigned.
    virtual uint64_t wrap_id() { return 0; }
    virtual void wrap_stop_heartbeat() = 0;
    // Forced shutdown after `delay` ms at the latest; `reconnect` sets the
    // auto-reconnect flag first.
    virtual void wrap_disconnect(int delay, bool reconnect) = 0;
    virtual void wrap_open_reconnect() {}
    // Whether the session connects again by itself once its link is lost.
    virtual bool wrap_is_reconnect() { return false; }
    // Asked by the owner in on_disconnect (the session's strand): whether
    // the session connects again by itself, so that the owner may keep the
    // lost connection's place for it. A session that answers true reports
    // every failed attempt of that reconnection through on_connect_fail
    // with wrap_is_reconnect() still true, and the end of the reconnection
    // without a connection (an attempt given up, or no new start after the
    // close) through on_connect_fail with wrap_is_reconnect() false.
    virtual bool wrap_keep_for_reconnect() { return false; }
    // The endpoint given to add_socket; one given without a port is completed
    // from the session's target (and peer) address.
    virtual const Endpoint& get_endpoint() = 0;
    // A strong reference to the session itself; std::bad_weak_ptr once expired.
    virtual std::shared_ptr<rpc_client_session> get_shared_ptr() = 0;

protected:
    std::shared_ptr<void> m_user_data;
    std::string m_ctx_id;
    bool m_is_short = false;
    int m_communication_type = 0;
    Endpoint m_endpoint;
};

// One accepted connection as a service sees it. Every server session class
// (and the UDP server's per-peer object) has it as a second base; the
// session's pool owns the object, and the user data is the service's
// ServiceChannel. Sending and disconnecting may be called from any thread.
class rpc_server_session {
public:
    explicit rpc_server_session(int communication_type) : m_communication_type(communication_type) {}
    virtual ~rpc_server_session() = default;

    rpc_server_session(const rpc_server_session&) = delete;
    rpc_server_session& operator=(const rpc_server_session&) = delete;

    // Stores the service's object and releases the one stored before.
    void set_user_data(std::shared_ptr<void> data) { m_user_data = std::move(data); }
    const std::shared_ptr<void>& get_user_data() const { return m_user_data; }
    int get_communication_type() const { return m_communication_type; }

    virtual bool send_packet(const kel::util::Buffer&) { return false; }
    virtual bool send_packet(const std::string&) { return false; }
    virtual bool safe_send_pack(const char*, std::size_t) { return false; }
    // As rpc_client_session::post_packet and send_totals.
    virtual bool post_packet(const char* data, std::size_t len) { return safe_send_pack(data, len); }
    // As rpc_client_session::frame_headroom and send_frame; send_frame
    // retries as safe_send_pack does.
    virtual std::size_t frame_headroom() { return 0; }
    // Whether send_frame queues a frame without a copy, and the headroom to
    // leave in front of it: a session with a headroom, or one whose packer
    // adds nothing and takes whole wire messages as they are (headroom 0).
    virtual bool takes_frames(std::size_t& headroom) {
        headroom = frame_headroom();
        return headroom > 0;
    }
    virtual bool send_frame(std::string& frame, std::size_t headroom) {
        return frame.size() > headroom && safe_send_pack(frame.data() + headroom, frame.size() - headroom);
    }
    virtual std::pair<uint64_t, uint64_t> send_totals() const { return {0, 0}; }
    virtual bool send_packet(const asio::ip::udp::endpoint&, const kel::util::Buffer&) { return false; }
    virtual bool send_packet(const asio::ip::udp::endpoint&, const std::string&) { return false; }
    virtual bool safe_send_pack(const asio::ip::udp::endpoint&, const char*, std::size_t) { return false; }
    virtual uint64_t wrap_id() = 0;
    virtual void wrap_start_heartbeat(int interval) = 0;
    virtual void wrap_stop_heartbeat() = 0;
    virtual void set_heartbeat_data(const std::string& data) { m_heartbeat_data = data; }
    // Closes at once for a delay below 1, else once the send queue drained and
    // at the latest when the delay (ms) ran out.
    virtual void wrap_disconnect(int delay) = 0;
    // The peer's address; false (arguments untouched) when it cannot be told.
    virtual bool get_endpoint(std::string&, int&) { return false; }
    virtual kel::net::statistic get_session_statistic() { return kel::net::statistic(); }
    // A strong reference to the session itself; std::bad_weak_ptr once expired.
    virtual std::shared_ptr<rpc_server_session> get_shared_ptr() = 0;

protected:
    std::shared_ptr<void> m_user_data;
    int m_communication_type = 0;
    std::string m_heartbeat_data;
};

}  // namespace rpc
}  // namespace kel
