/*
 * Speaks the Redis client protocol for a client channel, where replies carry no id and come back
 * in command order. generate_request builds or accepts a RedisCommRequest, queues an expected
 * RedisResponse in m_pending and frames the commands; redis_b2f_response_codec appends received
 * bytes to m_buffer and fills the queue head, or, when nothing is expected, an unsolicited reply
 * that becomes a push if is_push accepts it. A reply the parser refuses ends the pending call with
 * a RefusedReply, and the connection is closed on the next read through m_refused and
 * m_close_pending. get_meta_data and redis_f2m_codec then map frames to call ids, push method
 * names and SubscribeRsp or UnsubscribeRsp topics. redis_loggable_commands renders encoded
 * commands for logs with AUTH arguments masked.
 */
#include "rpc/codec/redis/redis_client_codec.h"

#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/string/string_util.h"
#include "net/base/stream_packer.h"
#include "net/base/stream_unpacker.h"
#include "rpc/runtime_context.h"
#include "rpc/codec/common/log_mask.h"
#include "rpc/codec/common/refused_reply.h"
#include "rpc/codec/common/verbose_log.h"
#include "rpc/codec/redis/redis_request.h"
#include "rpc/rpc_exception.h"
#include "rpc/tracing/tracing_key.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/rpc_client_session.h"

namespace kel {
namespace rpc {

namespace {

// The session communication types that get the pass-through packer pair.
constexpr int kCommTcp = 0;
constexpr int kCommUds = 5;

// "|" for every "\r\n" of `text`.
void append_replaced(std::string& out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // A lone '\r' or '\n' is copied as is, e.g. "a\r\nb" becomes "a|b".
        if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') {
            out.push_back('|');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
}

bool iequals(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Only a is upper-cased, so b must already be in upper case.
        const char c = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// Reads "<marker><decimal>\r\n" at `pos`; false when the bytes are not that.
bool read_header(const char* p, size_t n, size_t& pos, char marker, size_t& value) {
    if (pos >= n || p[pos] != marker) {
        return false;
    }
    size_t i = pos + 1;
    value = 0;
    bool any = false;
    while (i < n && p[i] >= '0' && p[i] <= '9') {
        value = value * 10 + static_cast<size_t>(p[i] - '0');
        any = true;
        ++i;
    }
    // Needs at least one digit and the full "\r\n": "*2\r\n" gives value 2 and moves pos 4 bytes
    // on, while "*\r\n" or a cut-off "*2\r" fails.
    if (!any || i + 1 >= n || p[i] != '\r' || p[i + 1] != '\n') {
        return false;
    }
    pos = i + 2;
    return true;
}

}  // namespace

std::string redis_loggable_commands(const kel::util::Buffer& bytes) {
    const char* p = bytes.read_addr();
    const size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    size_t pos = 0;
    // Example: "*2\r\n$4\r\nAUTH\r\n$3\r\npwd\r\n" gives "*2|$4|AUTH|$3|" followed by kMaskedValue
    // and "|". Several commands in one buffer are rendered one after another.
    while (pos < n) {
        const size_t command_start = pos;
        size_t count = 0;
        if (!read_header(p, n, pos, '*', count)) {
            // Bytes that are not a command header are shown as they are, with line breaks
            // replaced, and rendering ends there.
            append_replaced(out, p + command_start, n - command_start);
            return out;
        }
        append_replaced(out, p + command_start, pos - command_start);
        bool masked = false;
        for (size_t a = 0; a < count; ++a) {
            const size_t arg_start = pos;
            size_t length = 0;
            // The argument body and its trailing "\r\n" must fit in the buffer, otherwise the rest
            // is shown raw.
            if (!read_header(p, n, pos, '$', length) || pos + length + 2 > n) {
                append_replaced(out, p + arg_start, n - arg_start);
                return out;
            }
            append_replaced(out, p + arg_start, pos - arg_start);
            if (a == 0) {
                // The first argument decides whether every later argument of this command is
                // masked.
                masked = iequals(p + pos, length, "AUTH");
            }
            if (masked && a > 0) {
                out.append(kMaskedValue);
            } else {
                append_replaced(out, p + pos, length);
            }
            out.push_back('|');
            // Skips the body and its "\r\n", which was written as the '|' above.
            pos += length + 2;
        }
    }
    return out;
}

RedisClientCodec::RedisClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    name = "redis";
    send_orderly = true;
    // The packer pair goes only on TCP and Unix-domain sessions; the heartbeat is stopped on any
    // session.
    if (session != nullptr) {
        const int type = session->get_communication_type();
        if (type == kCommTcp || type == kCommUds) {
            tcp::client::set_packer_pair(session, std::make_shared<kel::net::stream_packer>(),
                                         std::make_shared<kel::net::stream_unpacker>());
        }
        session->wrap_stop_heartbeat();
    }
    stream_mode = true;
    b2f = [this](const char* data, size_t length) { return redis_b2f_response_codec(data, length); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return redis_f2b_request_codec(std::move(frame)); };
    f2m = [this](std::shared_ptr<CommMessage> frame, google::protobuf::Message& message) {
        redis_f2m_codec(std::move(frame), message);
    };
}

RedisClientCodec::~RedisClientCodec() {
    m_pending.clear();
    m_buffer.clear();
}

size_t RedisClientCodec::pending_size() {
    return m_pending.size();
}

kel::util::Buffer RedisClientCodec::generate_request(std::shared_ptr<CommMessage> message, const std::string&,
                                                     const std::string& method, const std::string& tracing_key,
                                                     const Option& option, const Endpoint&, uint64_t id) {
    std::shared_ptr<redis::RedisCommRequest> request = std::dynamic_pointer_cast<redis::RedisCommRequest>(message);
    if (!request) {
        // A call that is not a Redis command is accepted only if its protobuf payload is a
        // SubscribeReq or UnsubscribeReq.
        const google::protobuf::Message* payload = message ? message->message.get() : nullptr;
        const auto* subscribe = dynamic_cast<const SubscribeReq*>(payload);
        const auto* unsubscribe = dynamic_cast<const UnsubscribeReq*>(payload);
        if (subscribe == nullptr && unsubscribe == nullptr) {
            throw kel_exception(InvalidParameter, method);
        }
        auto built = std::make_shared<redis::RedisRequest>();
        const std::string& topics = subscribe != nullptr ? subscribe->topic() : unsubscribe->topic();
        // Each space-separated topic becomes its own command, chosen by a trailing '*': "news a.*"
        // gives "subscribe news" and "psubscribe a.*".
        for (const std::string& topic : kel::util::string_util::split(topics, ' ')) {
            const bool pattern = !topic.empty() && topic.back() == '*';
            const char* format = subscribe != nullptr ? (pattern ? "psubscribe %s" : "subscribe %s")
                                                      : (pattern ? "punsubscribe %s" : "unsubscribe %s");
            built->add_command_with_args(format, topic.c_str());
        }
        request = std::move(built);
    }
    request->set_tracing_key(tracing_key);
    request->set_stream_id(id);
    request->set_disable_verbose_log(option.disable_verbose_log());
    // Once set, nothing in this file clears m_monitor, so every later unsolicited reply on this
    // connection is a push.
    if (request->is_moniotr()) {
        m_monitor.store(true);
    }

    auto response = std::make_shared<redis::RedisResponse>();
    response->set_max_length(m_packet_max_length);
    response->set_stream_id(id);
    // One response object collects the replies of every command in the request, e.g. 2 topics
    // expect 2 replies.
    response->set_need_reply(request->command_size());
    response->set_tracing_key(tracing_key);
    response->set_disable_verbose_log(option.disable_verbose_log());
    // An explicit opt-out silences both sides; otherwise the codec's verbose switch decides.
    if (!option.disable_verbose_log()) {
        request->set_disable_verbose_log(!verbose);
        response->set_disable_verbose_log(!verbose);
    }
    // Queued before framing; a framing failure after this point leaves the entry to
    // remove_front_orderly.
    m_pending.push(std::move(response));
    return f2b(std::move(request));
}

void RedisClientCodec::remove_front_orderly() {
    if (send_orderly) {
        // The caller's own entry is the latest one queued: the channel holds its
        // send lock from generate_request to here.
        m_pending.withdraw_last();
    }
}

kel::util::Buffer RedisClientCodec::redis_f2b_request_codec(std::shared_ptr<CommMessage> frame) {
    auto request = std::dynamic_pointer_cast<redis::RedisCommRequest>(frame);
    if (!request) {
        throw kel_exception(EncodeFail, "redis_f2b_request_codec is not RedisRequest.");
    }
    kel::util::Buffer bytes;
    request->serialize_to(&bytes);
    if (!request->disable_verbose_log()) {
        // Only the bracket format differs between pooled and direct logging.
        const bool pooled = static_cast<bool>(runtime->verbose_pool());
        std::string trace_id = tracing::extract_tracing_id(request->tracing_key());
        // Rendered now, on the caller's thread, so the deferred log line does not touch the
        // buffer.
        std::string text = redis_loggable_commands(bytes);
        const unsigned long long stream_id = request->stream_id();
        const size_t length = bytes.size();
        post_verbose_log(runtime.get(), [pooled, trace_id = std::move(trace_id), text = std::move(text), stream_id, length]() {
            KEL_LOG_INFO << "send[" << trace_id << "]: [" << stream_id << (pooled ? "](" : "] (") << text
                         << ") len:(" << length << ")";
        });
    }
    return bytes;
}

std::shared_ptr<CommMessage> RedisClientCodec::redis_b2f_response_codec(const char* data, size_t length) {
    // After a refusal every later byte is dropped; the first call here also performs the pending
    // close.
    if (m_refused) {
        // The connection is closing; nothing more of it is read.
        close_refused();
        return nullptr;
    }
    if (data != nullptr && length != 0) {
        m_buffer.append(data, length);
    }
    for (;;) {
        if (m_buffer.empty()) {
            // clear() also resets the buffer's read and write positions, not just its contents.
            m_buffer.clear();
            return nullptr;
        }
        std::shared_ptr<redis::RedisResponse> response;
        bool queued = false;
        if (m_partial_push) {
            // The rest of an unsolicited reply comes before anything else.
            response = m_partial_push;
        } else {
            // A null front means nothing is expected, and the bytes start an unsolicited reply.
            response = m_pending.front();
            queued = response != nullptr;
        }
        if (!response) {
            // Stream id 0 marks the reply as unsolicited; get_meta_data turns such replies into
            // pushes.
            response = std::make_shared<redis::RedisResponse>();
            response->set_need_reply(1);
            response->set_stream_id(0);
            response->set_disable_verbose_log(!verbose);
            response->set_max_length(m_packet_max_length);
        }
        // 0 means the reply is incomplete or refused; its bytes stay consumed into the response
        // object, and the rest is awaited on the next call.
        if (response->consume_partial_buf(m_buffer) == 0) {
            if (response->refused()) {
                return refuse(response, queued);
            }
            if (!queued) {
                // Queued responses keep their partial state in m_pending, while an unsolicited one
                // is kept here so the next bytes continue it.
                m_partial_push = std::move(response);
            }
            return nullptr;
        }
        if (queued) {
            m_pending.finish(response);
        } else {
            m_partial_push.reset();
            if (!is_push(*response)) {
                uint64_t held_back = 0;
                // allow reports how many lines were suppressed since the last one written, which
                // the warning includes.
                if (m_dropped_log.allow(held_back)) {
                    KEL_LOG_WARN << "dropped a redis reply nobody asked for (" << held_back
                                 << " more dropped since the last line)";
                }
                // Drops the reply and goes on with any bytes still buffered, since one read may
                // carry several replies.
                continue;
            }
        }
        if (!response->disable_verbose_log()) {
            std::ostringstream text;
            response->print(text);
            std::string trace_id = tracing::extract_tracing_id(response->tracing_key());
            const unsigned long long stream_id = response->stream_id();
            // The reply is rendered now, because the response object may change or be freed before
            // the log line runs.
            post_verbose_log(runtime.get(), [trace_id = std::move(trace_id), body = text.str(), stream_id]() {
                KEL_LOG_DEBUG << "rev[" << trace_id << "]: [" << stream_id << "] (" << body << ") len:("
                              << body.size() << ")";
            });
        }
        // Returned with bytes possibly still buffered; stream mode calls again with no new bytes
        // to drain them.
        return response;
    }
}

std::shared_ptr<CommMessage> RedisClientCodec::refuse(const std::shared_ptr<redis::RedisResponse>& response,
                                                      bool queued) {
    m_refused = true;
    // Buffered bytes and any partial unsolicited reply are discarded because framing is lost.
    m_buffer.clear();
    m_partial_push.reset();
    const std::string reason = "redis reply refused: " + response->refusal();
    KEL_LOG_ERROR << reason << (queued ? ", id " + std::to_string(response->stream_id()) : std::string(" (unasked)"))
                  << "; closing the connection";
    // The channel completes the failed call with the frame returned here
    // and asks for the next frame at once: the connection is closed then, so
    // the call gets its own error rather than the one of the closing.
    m_close_pending = true;
    if (!queued) {
        // With no call to fail, the connection is closed right away.
        close_refused();
        return nullptr;
    }
    m_pending.finish(response);
    // Carries DecodeFail and the reason, so get_meta_data and redis_f2m_codec can end that call
    // with its own error.
    return std::make_shared<RefusedReply>(response->stream_id(), DecodeFail, reason);
}

bool RedisClientCodec::is_push(const redis::RedisResponse& response) const {
    // In monitor mode every unsolicited reply is a push, whatever its shape.
    if (m_monitor.load()) {
        return true;
    }
    if (response.reply_size() != 1) {
        return false;
    }
    const redis::RedisReply& reply = response.reply(0);
    // A push is exactly one array reply of at least 3 elements whose second element is a string or
    // status.
    return reply.is_array() && reply.size() >= 3 && (reply[1].is_string() || reply[1].is_status());
}

void RedisClientCodec::close_refused() {
    if (!m_close_pending) {
        return;
    }
    m_close_pending = false;
    if (session != nullptr) {
        session->wrap_disconnect(0, false);
    }
}

bool RedisClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    // A RefusedReply has no tracing key or reply, only the id of the call it fails.
    if (const auto* refused = dynamic_cast<const RefusedReply*>(frame.get())) {
        meta.set_id(refused->stream_id());
        meta.set_is_last(true);
        return true;
    }
    auto response = std::dynamic_pointer_cast<redis::RedisResponse>(frame);
    if (!response) {
        throw kel_exception(DecodeFail, "redis get_meta_data frame is not RedisResponse.");
    }
    meta.set_id(response->stream_id());
    meta.set_is_last(true);
    meta.set_tracing_key(response->tracing_key());
    meta.set_disable_verbose_log(response->disable_verbose_log());
    // A nonzero id is a queued call's reply; 0 marks an unsolicited push.
    if (response->stream_id() != 0) {
        return true;
    }
    if (m_monitor.load()) {
        meta.set_method_name("monitor");
    } else if (response->reply_size() == 1) {
        const redis::RedisReply& reply = response->reply(0);
        if (reply.is_array() && reply.size() >= 3 && (reply[1].is_string() || reply[1].is_status())) {
            // The second element's text becomes the push method name, or "monitor" in monitor
            // mode.
            meta.set_method_name(reply[1].text());
        }
    }
    meta.set_is_push(true);
    return true;
}

void RedisClientCodec::redis_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& message) {
    // A refused call is turned into its error here, before any reply is read.
    if (const auto* refused = dynamic_cast<const RefusedReply*>(frame.get())) {
        refused->raise();
    }
    auto response = std::dynamic_pointer_cast<redis::RedisResponse>(frame);
    if (!response) {
        throw kel_exception(DecodeFail, "redis_f2m_codec comm_msg is not RedisResponse.");
    }
    std::string topics;
    for (int i = 0; i < response->reply_size(); ++i) {
        const redis::RedisReply& reply = response->reply(i);
        // Each confirmation's second element is joined with a trailing space, e.g. two subscribe
        // replies for "a" and "b" give "a b ".
        if (reply.is_array() && reply.size() >= 2 && (reply[1].is_string() || reply[1].is_status())) {
            topics += reply[1].text();
            topics.push_back(' ');
        } else if (reply.is_error()) {
            // An error reply fails the whole call with its text, even when earlier replies were
            // confirmations.
            throw kel_exception(DecodeFail, reply.error_text());
        }
    }
    if (auto* subscribed = dynamic_cast<SubscribeRsp*>(&message)) {
        subscribed->set_topic(topics);
    } else if (auto* unsubscribed = dynamic_cast<UnsubscribeRsp*>(&message)) {
        unsubscribed->set_topic(topics);
    } else {
        throw kel_exception(DecodeFail, "redis_f2m_codec failed");
    }
}

}  // namespace rpc
}  // namespace kel
