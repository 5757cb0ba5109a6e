/*
 * Turns the byte stream of a MySQL client connection into frames. The server's opening packet is
 * parsed as the greeting and handed to the channel as an authentication push; every later response
 * fills the oldest queued MysqlResponse holder. generate_request frames a MysqlRequest first and
 * only then queues a holder for it, so holders line up with requests on the wire. The I/O thread
 * peeks the queue head, fills it outside the lock and pops it once complete. m_seq_id doubles as
 * the state switch: -1 routes bytes to the greeting, any other value to responses, and bytes past
 * a finished frame wait in m_rest.
 */
#include "rpc/codec/mysql/mysql_codec.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/log/log.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "rpc/runtime_context.h"
#include "rpc/codec/common/verbose_log.h"
#include "rpc/rpc_exception.h"
#include "rpc/tracing/tracing_key.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/rpc_client_session.h"
#include "rpc/transports/tcp/rpc_client_session_mysql.h"

namespace kel {
namespace rpc {

using mysql::MysqlHandshakeResponse;
using mysql::MysqlRequest;
using mysql::MysqlResponse;

void install_mysql_packers(rpc_client_session* session) {
    if (session == nullptr) {
        return;
    }
    // Only stream transports get the pass-through pair; the heartbeat below is stopped for every
    // non-null session, whatever its type.
    const int type = session->get_communication_type();
    if (type == kCommunicationTcp || type == kCommunicationSsl || type == kCommunicationUds) {
        auto packer = std::make_shared<kel::net::stream_packer>();
        // Never cuts: the codec frames the MySQL packets itself.
        auto unpacker =
            std::make_shared<kel::net::stream_unpacker>(static_cast<std::size_t>(std::numeric_limits<int64_t>::max()));
        // When set_packer_pair refuses the session, the same pair goes through
        // set_mysqls_packer_pair instead.
        if (!tcp::client::set_packer_pair(session, packer, unpacker)) {
            tcp::client::set_mysqls_packer_pair(session, packer, unpacker);
        }
    }
    session->wrap_stop_heartbeat();
}

MysqlClientCodec::MysqlClientCodec(const ClientCodecContext& context)
    : ClientCodec(context), m_handshake(std::make_shared<MysqlHandshakeResponse>()) {
    name = "mysql";
    send_orderly = true;
    pingpong = true;
    stream_mode = true;
    install_mysql_packers(session);
    // Both lambdas capture this, so they are valid only while the codec lives.
    b2f = [this](const char* data, std::size_t len) { return mysql_b2f_response_codec(data, len); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return mysql_f2b_request_codec(std::move(frame)); };
}

MysqlClientCodec::~MysqlClientCodec() {
    // The holder queue is cleared under m_mutex because remove_orderly may run on another thread.
    m_handshake.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear();
}

std::size_t MysqlClientCodec::pending_count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

void MysqlClientCodec::disconnect(const char* why) {
    KEL_LOG_ERROR << "mysql connection out of step, closing it: " << why;
    if (session != nullptr) {
        // The connection is dropped because a stream whose framing is lost cannot be
        // resynchronised: later bytes would be read into the wrong holder.
        session->wrap_disconnect(0, false);
    }
}

std::shared_ptr<CommMessage> MysqlClientCodec::mysql_b2f_response_codec(const char* data, std::size_t len) {
    std::string input;
    // With kept bytes, they and the new ones are joined into a local copy and parsed together.
    // Without them, the caller's bytes are parsed in place with no copy.
    if (!m_rest.empty()) {
        input.swap(m_rest);
        if (data != nullptr && len > 0) {
            input.append(data, len);
        }
        data = input.data();
        len = input.size();
    }
    // Reached with no bytes and no leftovers when stream mode asks again after the last frame; a
    // stream-mode call with no new bytes still parses m_rest above.
    if (data == nullptr || len == 0) {
        return nullptr;
    }
    std::size_t taken = 0;
    std::shared_ptr<CommMessage> frame =
        m_seq_id.load() == -1 ? feed_greeting(data, len, taken) : feed_response(data, len, taken);
    // Leftovers are kept only after a finished frame, e.g. len 100 and taken 60 keep 40 bytes for
    // the next call, which stream mode makes at once.
    if (frame && taken < len) {
        m_rest.assign(data + taken, len - taken);
    }
    return frame;
}

std::shared_ptr<CommMessage> MysqlClientCodec::feed_greeting(const char* data, std::size_t len,
                                                              std::size_t& taken) {
    // Preset to len so every early null return counts the whole input as consumed.
    taken = len;
    if (m_handshake->disallowed) {
        // A refusing server closes the connection; nothing after it counts.
        return nullptr;
    }
    // Negative is a parse failure, 0 means more bytes are needed, and positive means the greeting
    // is complete.
    const int result = m_handshake->consume_until_complete(data, &taken);
    if (result < 0) {
        kel::util::unified_out::warning_out("handshake failed, because the greeting does not parse (errno %d)",
                                            errno);
        disconnect("malformed greeting");
        return nullptr;
    }
    if (result == 0) {
        return nullptr;
    }
    // A refusal leaves m_seq_id at -1, so later bytes come back here and are dropped by the
    // disallowed check above.
    if (m_handshake->disallowed) {
        KEL_LOG_WARN << "handshake failed, because:" << m_handshake->get_error_msg();
    } else {
        // The client's next packet continues the server's numbering, e.g. greeting seqid 0 gives
        // 1.
        m_seq_id.store(m_handshake->get_seqid() + 1);
        KEL_LOG_DEBUG << "rev[] handshake, seq_id: " << m_seq_id.load() << ", info: " << *m_handshake;
    }
    // Returned whether allowed or refused; get_meta_data marks it as the auth push by pointer
    // identity.
    return m_handshake;
}

std::shared_ptr<CommMessage> MysqlClientCodec::feed_response(const char* data, std::size_t len, std::size_t& taken) {
    std::shared_ptr<MysqlResponse> head;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pending.empty()) {
            // Only peeked: the head stays queued while its bytes are parsed outside the lock, so
            // generate_request is not blocked by parsing.
            head = m_pending.front();
        }
    }
    taken = len;
    if (!head) {
        // Bytes nobody asked for.
        return nullptr;
    }
    const int result = head->consume_until_complete(data, &taken);
    std::string refusal;
    // The refusal is sent as soon as the request is seen, even while the response is still
    // incomplete (result 0).
    if (result >= 0 && head->take_local_infile_reply(refusal)) {
        // The server named a file of ours: no file is read, the empty
        // packet tells the server there is no data.
        KEL_LOG_WARN << "LOAD DATA LOCAL INFILE request refused, id: " << head->stream_id();
        if (session != nullptr) {
            session->send_packet(refusal);
        }
    }
    if (result < 0) {
        // EMSGSIZE from the parser marks a size-limit breach rather than malformed bytes, and only
        // the log text differs.
        disconnect(errno == EMSGSIZE ? "response over its size limit" : "malformed response");
        return nullptr;
    }
    if (result == 0) {
        return nullptr;
    }
    m_seq_id.store(head->get_seqid());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Popped only if still in front: remove_orderly may have erased it meanwhile, and then a
        // newer holder must not be popped instead.
        if (!m_pending.empty() && m_pending.front() == head) {
            m_pending.pop_front();
        }
    }
    if (!head->disable_verbose_log()) {
        kel::util::log_saver line(__func__, __LINE__, kel::util::logger::kDebug);
        line.fs() << "rev[" << tracing::extract_tracing_id(head->tracing_key()) << "] seq_id: " << head->get_seqid()
                  << ", stream_id: " << head->stream_id();
        if (head->is_error_packet()) {
            line.fs() << ", error_code: " << head->get_error_code() << ", error_msg: " << head->get_error_msg();
        }
    }
    return head;
}

kel::util::Buffer MysqlClientCodec::mysql_f2b_request_codec(std::shared_ptr<CommMessage> frame) {
    // Any other frame type yields an empty buffer rather than an error.
    auto* request = dynamic_cast<MysqlRequest*>(frame.get());
    kel::util::Buffer out;
    if (request == nullptr) {
        return out;
    }
    if (request->serialize_to(&out) < 0) {
        throw kel_exception(EncodeFail, "mysql command too long to frame (more than 256 packets)");
    }
    if (!request->disable_verbose_log()) {
        // Values are captured by copy so the log line can run later on the verbose pool after the
        // request is gone.
        post_verbose_log(runtime.get(), [bytes = out.readable_size(), command = request->get_command(), id = request->stream_id(),
                          key = request->tracing_key()]() {
            KEL_LOG_INFO << "send[" << tracing::extract_tracing_id(key) << "]:(" << command << ") id: " << id
                         << ", len:(" << bytes << ")";
        });
    }
    return out;
}

kel::util::Buffer MysqlClientCodec::generate_request(std::shared_ptr<CommMessage> frame, const std::string&,
                                                     const std::string& method, const std::string& tracing_key,
                                                     const Option& option, const Endpoint&, uint64_t id) {
    // Only MysqlRequest and its subclasses are accepted; anything else fails with the method name
    // as the message.
    auto request = std::dynamic_pointer_cast<MysqlRequest>(frame);
    if (!request) {
        throw kel_exception(InvalidParameter, method);
    }
    // Quiet when the call asks for it or the codec's verbose switch is off.
    const bool quiet = option.disable_verbose_log() || !verbose;
    request->set_tracing_key(tracing_key);
    request->set_stream_id(id);
    request->set_disable_verbose_log(quiet);

    auto holder = std::make_shared<MysqlResponse>();
    // The holder starts from the sequence id last seen: the greeting's plus one, or the last
    // response's.
    holder->set_seqid(m_seq_id.load());
    holder->set_stream_id(id);
    holder->set_tracing_key(tracing_key);
    holder->set_disable_verbose_log(quiet);

    // Framed first: a request that cannot be framed leaves no holder behind.
    kel::util::Buffer bytes = f2b(frame);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(std::move(holder));
    }
    return bytes;
}

bool MysqlClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    auto* response = dynamic_cast<MysqlResponse*>(frame.get());
    if (response == nullptr) {
        return false;
    }
    // The greeting is recognised by pointer identity with the stored handshake object.
    if (frame.get() == m_handshake.get()) {
        meta.set_is_push(true);
        meta.set_is_auth(true);
    }
    meta.set_id(response->stream_id());
    meta.set_is_last(true);
    meta.set_tracing_key(response->tracing_key());
    return true;
}

void MysqlClientCodec::remove_front_orderly() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (send_orderly && !m_pending.empty()) {
        // pop_back, not pop_front: the failed request is the newest holder, as the channel calls
        // this under the same lock as generate_request.
        m_pending.pop_back();
    }
}

void MysqlClientCodec::remove_orderly(uint64_t id) {
    // The request never went out, so no response is being read into its
    // holder: the reader only pops a head it still finds in place.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A linear scan that erases only the first holder with this id; an unknown id changes nothing.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if ((*it)->stream_id() == id) {
            m_pending.erase(it);
            return;
        }
    }
}

}  // namespace rpc
}  // namespace kel
