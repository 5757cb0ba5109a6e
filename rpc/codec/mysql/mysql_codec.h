#pragma once

// The client codec of MySQL channels: MysqlRequest frames to bytes, received
// bytes to MysqlResponse frames, matched to their requests by order (the
// protocol carries no request id). The server greeting that opens every
// connection becomes an authentication push for the MySQL authenticator.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/mysql/internal/mysql_message.h"

namespace kel {
namespace rpc {

class rpc_client_session;

// One per MySQL client channel, owned by the ClientChannel. Made on the
// session's I/O thread while the channel is made: it puts the pass-through
// packer pair on the session (TCP, MySQL over TLS, Unix-domain socket) and
// stops the session's heartbeat. Its channel runs in stream mode (it asks for
// more frames with no new bytes until none comes), since one read may end one
// response and carry bytes after it.
//
// Threads: generate_request and remove_front_orderly on callers' threads
// (under the channel's orderly mutex); remove_orderly on the thread that
// gives a held call up; mysql_b2f_response_codec and
// get_meta_data on the session's I/O thread, one call at a time. m_mutex
// guards m_pending.
class MysqlClientCodec : public ClientCodec {
public:
    explicit MysqlClientCodec(const ClientCodecContext& context);
    ~MysqlClientCodec() override;

    // The greeting is a push marked is_auth; every frame is the last one of
    // its call, with the call's id and tracing key. Always true.
    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    // The bytes of a MysqlRequest (or its subclasses), with a response holder
    // queued for it. InvalidParameter (202) for another frame; EncodeFail (6)
    // for a payload too long to frame (nothing is queued or sent).
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;
    // Drops the holder of the request just generated, whose bytes could not
    // be sent (the newest one: the channel calls this under the same orderly
    // lock as generate_request, so older holders belong to requests on the
    // wire).
    void remove_front_orderly() override;
    // Drops the holder of the request with this id, wherever it is queued: a
    // call held back by the channel whose bytes never went out. Any thread.
    void remove_orderly(uint64_t id) override;

    // The next complete frame from the received bytes (and bytes kept from
    // an earlier call); null while none is complete. I/O thread.
    std::shared_ptr<CommMessage> mysql_b2f_response_codec(const char* data, std::size_t len);
    // The framed bytes of a request; throws EncodeFail when it cannot be framed.
    kel::util::Buffer mysql_f2b_request_codec(std::shared_ptr<CommMessage> frame);

    // -1 while the greeting is awaited, then the last sequence id seen.
    int sequence_id() const { return m_seq_id.load(); }
    std::size_t pending_count();

private:
    std::shared_ptr<CommMessage> feed_greeting(const char* data, std::size_t len, std::size_t& taken);
    std::shared_ptr<CommMessage> feed_response(const char* data, std::size_t len, std::size_t& taken);
    void disconnect(const char* why);

    std::mutex m_mutex;
    std::list<std::shared_ptr<mysql::MysqlResponse>> m_pending;
    std::shared_ptr<mysql::MysqlHandshakeResponse> m_handshake;
    std::atomic<int> m_seq_id{-1};
    // Bytes that arrived after the end of the last complete frame.
    std::string m_rest;
};

// Puts the pass-through packer pair on a MySQL client session of
// communication type 0 (TCP), 2 (MySQL over TLS) or 5 (Unix-domain) and
// stops its heartbeat. Session's I/O strand, while its channel is made.
void install_mysql_packers(rpc_client_session* session);

}  // namespace rpc
}  // namespace kel
