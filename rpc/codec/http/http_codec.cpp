/*
 * Converts between HTTP messages and the framework's call metadata, for both the service and the
 * client side. Each constructor installs the HTTP packers when a session exists and points the b2f
 * and f2b callbacks at its inner codecs, which pass the codec's verbose flag and runtime to the
 * http_conversions functions. On the service side, get_meta_data reads the method and call fields
 * from a decoded HttpRequest. Before a reply is encoded, prepare_reply stamps its id, status,
 * headers and optional gzip, and a message of another type becomes an error reply. On the client
 * side, generate_request lays call headers over the HttpRequest, and get_meta_data recovers the
 * call id from the reply.
 */
#include "rpc/codec/http/http_codec.h"

#include <limits>
#include <string>
#include <utility>

#include "core/compress/compress.h"
#include "core/log/log.h"
#include "http/log_mask.h"
#include "http/uri.h"
#include "rpc/runtime_context.h"
#include "rpc/codec/http/http_conversions.h"
#include "rpc/codec/http/http_packer.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

namespace {

// Used when a reply has no Content-Type, in every error reply, and filled into client-side
// responses that lack one.
constexpr const char* kDefaultContentType = "text/json";
constexpr const char* kAcceptCharset = "UTF-8,iso-8859-1;q=0.5";
constexpr const char* kServerName = "kel/1.6.0(linux)";

// Reads an unsigned decimal id; on failure `reason` says why.
bool parse_id(const std::string& text, uint64_t& id, std::string& reason) {
    uint64_t value = 0;
    // An empty string starts as not ok, so it fails without entering the loop.
    bool ok = !text.empty();
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checks for overflow before multiplying: "18446744073709551615" (the uint64 maximum) is
        // accepted, because at the last digit value equals (max-5)/10, while
        // "18446744073709551616" fails, because value exceeds (max-6)/10.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            ok = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!ok) {
        // The text goes through loggable_raw_bytes because it comes from the peer and may hold
        // unprintable bytes.
        reason = "(" + kel::http::loggable_raw_bytes(text.data(), text.size()) + ") is not an unsigned decimal";
        return false;
    }
    id = value;
    return true;
}

// The returned pointer points into the map and is valid only while the map is unchanged.
const std::string* find_field(const google::protobuf::Map<std::string, std::string>& fields, const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
}

}  // namespace

// ---- service side ----------------------------------------------------------

HttpServiceCodec::HttpServiceCodec(const ServiceCodecContext& context) : ServiceCodec(context) {
    // A codec made without a session gets no packers, and set_packet_max_length then skips the
    // frame limit.
    if (session != nullptr) {
        install_http_packers(session);
    }
    // Both lambdas capture this, so they must not run after the codec is destroyed.
    b2f = [this](const char* data, std::size_t len) { return inner_b2f_codec(data, len); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return inner_f2b_codec(std::move(frame)); };
}

std::shared_ptr<CommMessage> HttpServiceCodec::inner_b2f_codec(const char* data, std::size_t len) {
    return std::make_shared<CommMessage>(http_b2f_request_codec(data, len, verbose, runtime.get()));
}

kel::util::Buffer HttpServiceCodec::inner_f2b_codec(std::shared_ptr<CommMessage> frame) {
    return http_f2b_response_codec(frame->message, verbose, runtime.get());
}

void HttpServiceCodec::get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service,
                                     MetaData& meta) {
    // A null frame and a message of another type both throw DecodeFail.
    const auto* request = frame ? dynamic_cast<const http::HttpRequest*>(frame->message.get()) : nullptr;
    if (request == nullptr) {
        throw kel_exception(DecodeFail, "kel::rpc::kProtocolHttp frame with protocol not ok [" + service + "]");
    }
    const std::string& path = request->path();
    std::string method;
    // Only the first slash is removed: "/a/b" gives "a/b", while "" and "/" give the default
    // method.
    if (path.size() < 2) {
        method = m_default_method;
    } else {
        method = path.substr(1);
        if (method == "favicon.ico") {
            method = m_default_method;
        }
    }
    // This happens only when no HttpBehavior has set a default method and the path is short or is
    // "/favicon.ico".
    if (method.empty()) {
        throw kel_exception(EmptyRequest, "Service [" + service + "]");
    }
    meta.set_method_name(method);

    const auto& headers = request->headers();
    if (const std::string* key = find_field(headers, "TracingKey")) {
        meta.set_tracing_key(*key);
    }
    if (const std::string* auth = find_field(headers, "Authentication")) {
        meta.set_authentication_data(*auth);
    }
    if (const std::string* accept = find_field(headers, "Accept-Encoding")) {
        // Any occurrence of "gzip" in the header selects gzip for the reply.
        if (accept->find("gzip") != std::string::npos) {
            meta.set_compress_type(kCompressGzip);
        }
    }
    if (const std::string* connection = find_field(headers, "Connection")) {
        if (kel::http::case_insensitive_equal(*connection, "close")) {
            meta.set_is_close_connection(true);
        }
    }
    // A non-numeric id is logged but does not fail the call; meta keeps whatever id it already
    // had.
    if (!request->id().empty()) {
        uint64_t id = 0;
        std::string reason;
        if (parse_id(request->id(), id, reason)) {
            meta.set_id(id);
        } else {
            kel::util::unified_out::error_out("Http id is not numeric %s", reason.c_str());
        }
    }
}

kel::util::Buffer HttpServiceCodec::generate_response(std::shared_ptr<google::protobuf::Message> response,
                                                      const MetaData& meta) {
    // A response that is not an HttpResponse still produces bytes: an EncodeFail error reply.
    if (!prepare_reply(response, meta)) {
        return wrong_reply_error(response, meta);
    }
    return f2b(std::make_shared<CommMessage>(response));
}

bool HttpServiceCodec::generate_response_frame(std::shared_ptr<google::protobuf::Message> response,
                                               const MetaData& meta, std::size_t headroom, std::string& frame) {
    if (!prepare_reply(response, meta)) {
        kel::util::Buffer error = wrong_reply_error(response, meta);
        // The error bytes follow `headroom` zero bytes, matching the layout of the normal path,
        // and the method reports success either way.
        frame.assign(headroom, '\0');
        frame.append(error.read_addr(), error.readable_size());
        return true;
    }
    http_f2b_response_frame(response, verbose, runtime.get(), headroom, frame);
    return true;
}

kel::util::Buffer HttpServiceCodec::wrong_reply_error(const std::shared_ptr<google::protobuf::Message>& response,
                                                      const MetaData& meta) {
    // The type is also used in the error body, so a null response still yields readable text.
    const std::string type = response ? response->GetTypeName() : std::string("null");
    KEL_LOG_ERROR << "method [" << meta.method_name() << "] answered " << type
                  << " on an http channel, answering with an error";
    return generate_error(meta, EncodeFail, "response of method [" + meta.method_name() + "] is " + type +
                                                ", not kel.rpc.http.HttpResponse");
}

bool HttpServiceCodec::prepare_reply(const std::shared_ptr<google::protobuf::Message>& response,
                                     const MetaData& meta) {
    auto* reply = dynamic_cast<http::HttpResponse*>(response.get());
    if (reply == nullptr) {
        return false;
    }
    reply->set_id(std::to_string(meta.id()));
    // A status of 0 means the method left it unset, so it becomes 200.
    if (reply->status() == 0) {
        reply->set_status(200);
    }
    auto& headers = *reply->mutable_headers();
    // Only Content-Type keeps the method's own value; Accept-Charset and Server are always
    // overwritten.
    if (headers.find("Content-Type") == headers.end()) {
        headers["Content-Type"] = kDefaultContentType;
    }
    headers["Accept-Charset"] = kAcceptCharset;
    headers["Server"] = kServerName;
    if (meta.compress_type() == kCompressGzip) {
        // An HTTP client reads a complete gzip file: the stream is closed
        // (final block and trailer), unlike the flushed form of the framework's
        // own wire.
        std::string zipped;
        kel::util::ZLibCompressor gzip;
        // The second compress call, with no input, finishes the stream; it is skipped for an empty
        // body. On any failure the body and headers stay unchanged, because `zipped` is dropped.
        if (gzip.init("gzip", 15) && gzip.compress(reply->body(), zipped) &&
            (reply->body().empty() || gzip.compress(nullptr, 0, zipped))) {
            headers["Content-Encoding"] = "gzip";
            reply->set_body(std::move(zipped));
        } else {
            KEL_LOG_WARN << "gzip of the reply of method [" << meta.method_name() << "] failed, sent as it is";
        }
    }
    // This echoes the client's "Connection: close" so that both ends expect the connection to end.
    if (meta.is_close_connection()) {
        headers["Connection"] = "close";
    }
    return true;
}

kel::util::Buffer HttpServiceCodec::generate_error(const MetaData& meta, int code, const std::string& text) {
    auto reply = std::make_shared<http::HttpResponse>();
    reply->set_id(std::to_string(meta.id()));
    reply->set_version("1.1");
    // Only an HTTP error status can carry the code: other numbers would read
    // as success (200-299), as an interim reply (100-199) or not at all.
    reply->set_status(code >= 400 && code <= 599 ? code : 500);
    // Example: code 404 stays 404, while EncodeFail or any number outside 400-599 is sent as 500.
    auto& headers = *reply->mutable_headers();
    headers["Content-Type"] = kDefaultContentType;
    headers["Accept-Charset"] = kAcceptCharset;
    headers["Server"] = kServerName;
    reply->set_body(text);
    // This goes through f2b, so the error reply is verbose-logged like any other reply.
    return f2b(std::make_shared<CommMessage>(std::move(reply)));
}

void HttpServiceCodec::set_custom_behavior(const std::shared_ptr<google::protobuf::Message>& behavior) {
    if (const auto* http_behavior = dynamic_cast<const http::HttpBehavior*>(behavior.get())) {
        m_default_method = http_behavior->method_name();
    }
}

void HttpServiceCodec::set_packet_max_length(std::size_t max) {
    ServiceCodec::set_packet_max_length(max);
    if (session != nullptr) {
        // limit_frame_length is set only when the packers were installed, so it may be empty.
        if (limit_frame_length) {
            limit_frame_length(max);
        }
    }
}

// ---- client side -----------------------------------------------------------

HttpClientCodec::HttpClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    // This is set before the packers and callbacks exist, so that the first reply already follows
    // send order.
    send_orderly = true;
    if (session != nullptr) {
        install_http_packers(session);
    }
    b2f = [this](const char* data, std::size_t len) { return inner_b2f_codec(data, len); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return inner_f2b_codec(std::move(frame)); };
}

std::shared_ptr<CommMessage> HttpClientCodec::inner_b2f_codec(const char* data, std::size_t len) {
    return std::make_shared<CommMessage>(http_b2f_response_codec(data, len, verbose, runtime.get()));
}

kel::util::Buffer HttpClientCodec::inner_f2b_codec(std::shared_ptr<CommMessage> frame) {
    return http_f2b_request_codec(frame->message, verbose, runtime.get());
}

bool HttpClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    // The frame is taken as non-const because a Content-Type header may be added to it below.
    auto* response = frame ? dynamic_cast<http::HttpResponse*>(frame->message.get()) : nullptr;
    if (response == nullptr) {
        return false;
    }
    // HTTP has no streamed replies, so every response completes its call.
    meta.set_is_last(true);
    auto& headers = *response->mutable_headers();
    auto connection = headers.find("Connection");
    if (connection != headers.end() && kel::http::case_insensitive_equal(connection->second, "close")) {
        meta.set_is_close_connection(true);
    }
    // The default is filled in before the id checks, so even a reply matched to the oldest pending
    // call carries a Content-Type.
    if (headers.find("Content-Type") == headers.end()) {
        headers["Content-Type"] = kDefaultContentType;
    }
    if (response->id().empty()) {
        return false;
    }
    uint64_t id = 0;
    std::string reason;
    if (!parse_id(response->id(), id, reason)) {
        // A malformed id is logged and treated like a missing one: false, and the oldest pending
        // call takes the reply.
        kel::util::unified_out::error_out("http response id is error %s", reason.c_str());
        return false;
    }
    meta.set_id(id);
    return true;
}

kel::util::Buffer HttpClientCodec::generate_request(std::shared_ptr<CommMessage> frame, const std::string&,
                                                    const std::string&, const std::string& tracing_key,
                                                    const Option& option, const Endpoint& endpoint, uint64_t id) {
    auto* request = frame ? dynamic_cast<http::HttpRequest*>(frame->message.get()) : nullptr;
    if (request == nullptr) {
        KEL_LOG_ERROR << "http channel asked to send "
                      << (frame && frame->message ? frame->message->GetTypeName() : std::string("no message"))
                      << ", not kel.rpc.http.HttpRequest; nothing sent";
        return kel::util::Buffer();
    }
    auto& headers = *request->mutable_headers();
    if (headers.find("Host") == headers.end()) {
        headers["Host"] = endpoint.ip() + ":" + std::to_string(endpoint.port());
    }
    if (!tracing_key.empty()) {
        headers["TracingKey"] = tracing_key;
    }
    if (!option.authentication_data().empty()) {
        headers["Authentication"] = option.authentication_data();
    }
    // The server's request decoder reads this header and then skips the verbose line for the
    // request.
    if (option.disable_verbose_log()) {
        headers["Disable-Verbose"] = "true";
    }
    // Kel-ID and Accept-Encoding are always overwritten. Gzip is always requested, and the
    // response decoder gunzips bodies marked with it.
    headers["Kel-ID"] = std::to_string(id);
    headers["Accept-Encoding"] = "gzip";
    if (option.is_short_connection()) {
        headers["Connection"] = "close";
    }
    // f2b may still return an empty buffer when http_f2b_request_codec refuses the path, the
    // method or a header field.
    return f2b(std::move(frame));
}

}  // namespace rpc
}  // namespace kel
