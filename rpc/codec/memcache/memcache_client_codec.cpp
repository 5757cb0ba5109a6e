/*
 * Encodes Memcache binary-protocol requests for a client channel and matches the bytes coming back
 * to the requests waiting for them. generate_request queues an expected response tagged with a
 * fresh opaque, then returns the request bytes stamped with that opaque. The byte-to-frame
 * function buffers incoming bytes and lets the queue's head consume packets until it is complete.
 * Packets arriving when no request waits are skipped and counted for a rate-limited warning. A
 * refused packet fails the head's call with a RefusedReply and closes the connection: at once when
 * there is no head, otherwise on the next byte-to-frame call.
 */
#include "rpc/codec/memcache/memcache_client_codec.h"

#include <string>
#include <utility>

#include "core/log/log.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "rpc/codec/common/refused_reply.h"
#include "rpc/runtime_context.h"
#include "rpc/rpc_exception.h"
#include "rpc/tracing/tracing_key.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/rpc_client_session.h"

namespace kel {
namespace rpc {

namespace {

constexpr int kCommTcp = 0;
constexpr int kCommUds = 5;

// The packet bytes as a log text: printable ASCII as it is, the rest as
// \xNN, so a binary header does not garble the log.
std::string loggable_bytes(const kel::util::Buffer& bytes) {
    // Example: the bytes 'o', 'k', 0x0A log as ok\x0a; a backslash is escaped too, as \x5c, so
    // every escape in the log is unambiguous.
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    const char* p = bytes.read_addr();
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

MemcacheClientCodec::MemcacheClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    name = "memcache";
    send_orderly = true;
    if (session != nullptr) {
        const int type = session->get_communication_type();
        // Only these two communication types get the stream packer and unpacker; any other type
        // keeps its framing and is only logged.
        if (type == kCommTcp || type == kCommUds) {
            tcp::client::set_packer_pair(session, std::make_shared<kel::net::stream_packer>(),
                                         std::make_shared<kel::net::stream_unpacker>());
        } else {
            KEL_LOG_ERROR << "memcache needs a TCP or Unix-domain connection, communication type " << type
                          << " keeps its framing";
        }
        session->wrap_stop_heartbeat();
    }
    stream_mode = true;
    b2f = [this](const char* data, size_t length) { return memcache_b2f_response_codec(data, length); };
    // f2b passes opaque 0, so bytes encoded through it are not stamped; only generate_request
    // stamps an opaque and queues a response.
    f2b = [this](std::shared_ptr<CommMessage> frame) { return memcache_f2b_request_codec(std::move(frame), 0); };
}

MemcacheClientCodec::~MemcacheClientCodec() {
    m_pending.clear();
    m_buffer.clear();
}

size_t MemcacheClientCodec::pending_size() {
    return m_pending.size();
}

kel::util::Buffer MemcacheClientCodec::generate_request(std::shared_ptr<CommMessage> message, const std::string&,
                                                        const std::string& method, const std::string& tracing_key,
                                                        const Option& option, const Endpoint&, uint64_t id) {
    // A frame of any other type fails the call with InvalidParameter, naming the method.
    auto request = std::dynamic_pointer_cast<memcache::MemcacheRequest>(message);
    if (!request) {
        throw kel_exception(InvalidParameter, method);
    }
    request->set_tracing_key(tracing_key);
    request->set_disable_verbose_log(option.disable_verbose_log());
    // Runs under the channel's send lock: one request at a time.
    if (++m_opaque == 0) {
        m_opaque = 1;
    }
    auto response = std::make_shared<memcache::MemcacheResponse>();
    response->set_opaque(m_opaque);
    response->set_max_length(m_packet_max_length);
    response->set_stream_id(id);
    response->set_pipelined_count(request->pipelined_count());
    response->set_tracing_key(tracing_key);
    response->set_disable_verbose_log(option.disable_verbose_log());
    // When the call allows verbose logging, the codec's own verbose flag decides; a call that
    // disables it stays quiet whatever that flag says.
    if (!option.disable_verbose_log()) {
        request->set_disable_verbose_log(!verbose);
        response->set_disable_verbose_log(!verbose);
    }
    // The entry is queued before the bytes are returned for sending, so it is in place when the
    // reply comes; if the send fails, remove_front_orderly takes it back.
    m_pending.push(std::move(response));
    return memcache_f2b_request_codec(std::move(request), m_opaque);
}

void MemcacheClientCodec::remove_front_orderly() {
    if (send_orderly) {
        // withdraw_last takes the newest entry, the one generate_request just pushed under the
        // same send lock, not the head that may still be waiting for a reply.
        m_pending.withdraw_last();
    }
}

kel::util::Buffer MemcacheClientCodec::memcache_f2b_request_codec(std::shared_ptr<CommMessage> frame,
                                                                  uint32_t opaque) {
    auto request = std::dynamic_pointer_cast<memcache::MemcacheRequest>(frame);
    if (!request) {
        throw kel_exception(EncodeFail, "memcache_f2b_request_codec is not MemcacheRequest.");
    }
    kel::util::Buffer bytes;
    request->serialize_to(&bytes);
    // Opaque 0 leaves the serialized headers as written, which is the f2b path.
    if (opaque != 0) {
        memcache::stamp_opaque(bytes, opaque);
    }
    if (!request->disable_verbose_log()) {
        KEL_LOG_INFO << "send[" << tracing::extract_tracing_id(request->tracing_key()) << "]:("
                     << loggable_bytes(bytes) << ") len:(" << bytes.size() << ")";
    }
    return bytes;
}

std::shared_ptr<CommMessage> MemcacheClientCodec::memcache_b2f_response_codec(const char* data, size_t length) {
    // The first call after a refusal with a head performs the deferred close; later calls find
    // nothing pending and just return null.
    if (m_refused) {
        // The connection is closing; nothing more of it is read.
        close_refused();
        return nullptr;
    }
    // A call with no data still runs over bytes already buffered, for example replies that arrived
    // together with the previous head's.
    if (data != nullptr && length != 0) {
        m_buffer.append(data, length);
    }
    std::shared_ptr<memcache::MemcacheResponse> response = m_pending.front();
    if (!response) {
        // Nobody waits: complete packets are dropped, a partial one waits.
        std::string why;
        int dropped = 0;
        int state = 0;
        // skip_packet returns 1 for each whole packet it removes, a negative value with a reason
        // for a packet it refuses, and anything else when only part of a packet is buffered.
        while ((state = memcache::MemcacheResponse::skip_packet(m_buffer, m_packet_max_length, &why)) == 1) {
            ++dropped;
        }
        log_dropped(dropped);
        if (state < 0) {
            return refuse(nullptr, why);
        }
        if (m_buffer.empty()) {
            m_buffer.clear();
        }
        return nullptr;
    }
    // A nonzero return means the head has taken everything it waits for; packets it passed over
    // are added to the dropped count.
    const bool complete = response->consume_partial_buf(m_buffer) != 0;
    log_dropped(response->take_dropped());
    if (response->refused()) {
        return refuse(response, response->refusal());
    }
    if (m_buffer.empty()) {
        m_buffer.clear();
    }
    // Incomplete: the head stays queued and the rest of its replies come with later bytes.
    if (!complete) {
        return nullptr;
    }
    // Removed only when complete, so the next call's head is the following request.
    m_pending.finish(response);
    if (!response->disable_verbose_log()) {
        KEL_LOG_DEBUG << "rev[" << tracing::extract_tracing_id(response->tracing_key()) << "]";
    }
    return response;
}

void MemcacheClientCodec::log_dropped(int count) {
    if (count <= 0) {
        return;
    }
    // Counts add up while the limiter holds lines back, so the next warning reports every packet
    // dropped since the last one: 3 dropped with the line held back, then 2, gives one warning of
    // 5.
    m_dropped_unlogged += static_cast<uint64_t>(count);
    uint64_t held_back = 0;
    if (m_dropped_log.allow(held_back)) {
        KEL_LOG_WARN << "dropped " << m_dropped_unlogged << " memcache packet(s) of no waiting request";
        m_dropped_unlogged = 0;
    }
}

std::shared_ptr<CommMessage> MemcacheClientCodec::refuse(const std::shared_ptr<memcache::MemcacheResponse>& head,
                                                         const std::string& why) {
    m_refused = true;
    // Buffered bytes are discarded, because after a refusal the packet boundaries in the stream
    // can no longer be relied on.
    m_buffer.clear();
    const std::string reason = "memcache reply refused: " + why;
    KEL_LOG_ERROR << reason << (head ? ", id " + std::to_string(head->stream_id()) : std::string(" (unasked)"))
                  << "; closing the connection";
    // The channel completes the failed call with the frame returned here
    // and asks for the next frame at once: the connection is closed then, so
    // the call gets its own error rather than the one of the closing.
    m_close_pending = true;
    // With no call to fail, nothing is returned and the connection closes at once.
    if (!head) {
        close_refused();
        return nullptr;
    }
    // The head leaves the queue before the channel sees its failure.
    m_pending.finish(head);
    // The reply carries the head's stream id, so the channel fails that call with DecodeFail.
    return std::make_shared<RefusedReply>(head->stream_id(), DecodeFail, reason);
}

void MemcacheClientCodec::close_refused() {
    // The flag makes the disconnect happen once, whichever of refuse and the byte-to-frame
    // function gets here first.
    if (!m_close_pending) {
        return;
    }
    m_close_pending = false;
    if (session != nullptr) {
        session->wrap_disconnect(0, false);
    }
}

bool MemcacheClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    // A RefusedReply carries no tracing key; its id and last flag are enough to end the failed
    // call.
    if (const auto* refused = dynamic_cast<const RefusedReply*>(frame.get())) {
        meta.set_id(refused->stream_id());
        meta.set_is_last(true);
        return true;
    }
    auto response = std::dynamic_pointer_cast<memcache::MemcacheResponse>(frame);
    if (!response) {
        throw kel_exception(DecodeFail, "memcache get_meta_data frame is not MemcacheResponse.");
    }
    meta.set_id(response->stream_id());
    // Each response is the last frame of its call, since generate_request queues one entry per
    // request, however many packets it pipelines.
    meta.set_is_last(true);
    meta.set_tracing_key(response->tracing_key());
    return true;
}

}  // namespace rpc
}  // namespace kel
