/*
 * Maps typed RPC calls onto HTTP/1.1 messages with JSON bodies, for both ends of a connection. The
 * free conversion functions turn a parsed http::HttpRequest or HttpResponse frame into a protobuf
 * message and back. Each codec constructor installs HTTP packers on the session and plugs its
 * b2f/f2b byte functions and f2m/m2f conversions into the base codec. On the service side
 * get_meta_data pulls the id, method, tracing key and authentication out of the request, and every
 * reply, success or error, goes through reply_message as a status 200 response whose body is the
 * JSON of an HttpInnerMessage. The client side builds a GET to "/" + method, reads the id back
 * from the reply and unwraps the inner message, throwing its code when it is non-zero.
 */
#include "rpc/codec/http/inner_http_codec.h"

#include <limits>
#include <string>
#include <utility>

#include <rapidjson/document.h>

#include "core/buffer/block_cache.h"
#include "core/json/pbjson/pbjson.h"
#include "core/log/log.h"
#include "http/log_mask.h"
#include "rpc/codec/http/http_conversions.h"
#include "rpc/codec/http/http_packer.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

namespace pbjson = kel::util::pbjson;

namespace {

// Content-Type value put on every reply that reply_message builds.
constexpr const char* kContentType = "text/json";

// Reads an unsigned decimal id; false (id untouched) when it is not one.
bool parse_id(const std::string& text, uint64_t& id) {
    // An empty string is not an id, so the caller's id keeps its old value.
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Rejects the digit before value * 10 + digit could pass the uint64_t maximum:
        // "18446744073709551615" is accepted, while "18446744073709551616" fails at its last digit
        // because 1844674407370955161 > (max - 6) / 10.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    // id is written only after every character has passed, so a failed parse leaves it unchanged.
    id = value;
    return true;
}

// Id text comes from the peer, so it goes through the log-mask helper before it appears in a log
// line.
std::string shown(const std::string& text) {
    return kel::http::loggable_raw_bytes(text.data(), text.size());
}

// The JSON text of a message; HttpM2FrameResponseCodec treats an empty result as failure.
std::string to_json(const google::protobuf::Message* message) {
    std::string json;
    pbjson::pb2json(message, json, true, true);
    return json;
}

// The HttpInnerMessage of a reply body; code 5 with `what` when it is not one.
http::HttpInnerMessage inner_message_of(const http::HttpResponse& response, const std::string& what) {
    http::HttpInnerMessage inner;
    std::string error;
    // A non-zero return means the body is not the JSON of an HttpInnerMessage; the parser's error
    // text is appended to `what`.
    if (pbjson::json2pb(response.body(), &inner, error, true) != 0) {
        throw kel_exception(DecodeFail, what + error);
    }
    return inner;
}

}  // namespace

// ---- conversions -------------------------------------------------------------

void HttpFrameRequest2MCodec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& request) {
    // A null frame and a frame that holds some other message type end in the same DecodeFail.
    const auto* http_request = frame ? dynamic_cast<const http::HttpRequest*>(frame->message.get()) : nullptr;
    if (http_request == nullptr) {
        throw kel_exception(DecodeFail, "http f2m body failed: the frame is not an http request");
    }
    std::string error;
    // A non-empty body wins: it is parsed as JSON, and the query parameters are then ignored.
    if (!http_request->body().empty()) {
        if (pbjson::json2pb(http_request->body(), &request, error, true) != 0) {
            throw kel_exception(DecodeFail, "http f2m body failed: " + error);
        }
        return;
    }
    // With neither a body nor parameters, the request message is left exactly as the caller passed
    // it.
    if (http_request->params().empty()) {
        return;
    }
    // Each query parameter becomes a string member of one JSON object, so ?a=1&b=x gives
    // {"a":"1","b":"x"} before the conversion into the message.
    rapidjson::Document object(rapidjson::kObjectType);
    auto& allocator = object.GetAllocator();
    for (const auto& param : http_request->params()) {
        object.AddMember(rapidjson::Value(param.first.c_str(), allocator),
                         rapidjson::Value(param.second.c_str(), allocator), allocator);
    }
    if (pbjson::jsonobject2pb(&object, &request, error, true) != 0) {
        throw kel_exception(DecodeFail, "http f2m param failed: " + error);
    }
}

// Returns false both when the target is not an HttpResponse and when the JSON came out empty.
bool HttpM2FrameResponseCodec(const google::protobuf::Message* message,
                              std::shared_ptr<google::protobuf::Message> http_response) {
    auto* response = dynamic_cast<http::HttpResponse*>(http_response.get());
    if (response == nullptr) {
        return false;
    }
    response->set_body(to_json(message));
    return !response->body().empty();
}

void HttpFrameResponse2MCodec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& response) {
    const auto* http_response = frame ? dynamic_cast<const http::HttpResponse*>(frame->message.get()) : nullptr;
    if (http_response == nullptr) {
        throw kel_exception(DecodeFail, "HttpFrameResponse2MCodec failed.the frame is not an http response");
    }
    // The reply body is always an HttpInnerMessage wrapper; its message field holds the response
    // JSON only when the code is 0.
    const http::HttpInnerMessage inner = inner_message_of(*http_response, "HttpFrameResponse2MCodec failed.");
    if (inner.code() != 0) {
        // A non-zero code becomes the exception's error code and carries the service's text, so
        // the caller sees the remote error rather than a decode failure.
        throw kel_exception(static_cast<ErrorCode>(inner.code()), inner.message(), true);
    }
    std::string error;
    // On success inner.message() is the response's own JSON text, which is parsed a second time
    // into the typed response.
    if (pbjson::json2pb(inner.message(), &response, error, true) != 0) {
        throw kel_exception(DecodeFail, "HttpFrameResponse2MCodec failed." + error);
    }
}

// Unlike the response direction, this returns true even when the JSON is empty.
bool HttpM2FrameRequestCodec(const google::protobuf::Message* message,
                             std::shared_ptr<google::protobuf::Message> http_request) {
    auto* request = dynamic_cast<http::HttpRequest*>(http_request.get());
    if (request == nullptr) {
        return false;
    }
    request->set_body(to_json(message));
    return true;
}

// ---- service side ------------------------------------------------------------

InnerHttpServiceCodec::InnerHttpServiceCodec(const ServiceCodecContext& context) : ServiceCodec(context) {
    // Packers are installed only when there is a session; the byte and message functions are set
    // either way.
    if (session != nullptr) {
        install_http_packers(session);
    }
    // Incoming bytes are parsed as requests and outgoing frames are serialized as responses, the
    // reverse of the client codec.
    b2f = [this](const char* data, std::size_t len) {
        return std::make_shared<CommMessage>(http_b2f_request_codec(data, len, verbose, runtime.get()));
    };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return http_f2b_response_codec(frame->message, verbose, runtime.get()); };
    f2m = &HttpFrameRequest2MCodec;
    m2f = &HttpM2FrameResponseCodec;
}

void InnerHttpServiceCodec::get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service,
                                          MetaData& meta) {
    const auto* request = frame ? dynamic_cast<const http::HttpRequest*>(frame->message.get()) : nullptr;
    if (request == nullptr) {
        throw kel_exception(DecodeFail, "kel::rpc::kProtocolHttpInner frame with protocol not ok [" + service + "]");
    }
    // An empty id leaves meta's id unset; a non-numeric id is logged and also left unset, and the
    // call goes on.
    if (!request->id().empty()) {
        uint64_t id = 0;
        if (parse_id(request->id(), id)) {
            meta.set_id(id);
        } else {
            const std::string reason = "(" + shown(request->id()) + ") is not an unsigned decimal";
            kel::util::unified_out::error_out("Http id is not numeric %s", reason.c_str());
        }
    }
    const std::string& path = request->path();
    // The path minus its first character names the method, so "/Echo" gives "Echo"; "/" and ""
    // (size under 2) fall back to m_default_method, which stays empty until set_custom_behavior
    // sets it.
    const std::string method = path.size() < 2 ? m_default_method : path.substr(1);
    // Reached when the path is that short and no default method has been configured.
    if (method.empty()) {
        throw kel_exception(EmptyRequest, "Service [" + service + "]");
    }
    meta.set_method_name(method);
    const auto& headers = request->headers();
    // Both headers are optional; a missing one leaves its meta field untouched.
    auto key = headers.find("TracingKey");
    if (key != headers.end()) {
        meta.set_tracing_key(key->second);
    }
    auto auth = headers.find("Authentication");
    if (auth != headers.end()) {
        meta.set_authentication_data(auth->second);
    }
}

std::shared_ptr<http::HttpResponse> InnerHttpServiceCodec::reply_message(const MetaData& meta, int code,
                                                                         std::string message) {
    auto response = std::make_shared<http::HttpResponse>();
    // The request id is echoed as decimal text, which the client's get_meta_data parses back to
    // match the reply to its call.
    response->set_id(std::to_string(meta.id()));
    response->set_version("1.1");
    // Status is 200 even for errors, because the outcome travels in the inner code.
    response->set_status(200);
    (*response->mutable_headers())["Content-Type"] = kContentType;
    http::HttpInnerMessage inner;
    inner.set_code(code);
    inner.set_message(std::move(message));
    // m2f is HttpM2FrameResponseCodec, set in the constructor, so the body becomes the JSON of
    // {code, message}; its boolean result is not checked here.
    m2f(&inner, response);
    return response;
}

kel::util::Buffer InnerHttpServiceCodec::reply(const MetaData& meta, int code, std::string message) {
    return f2b(std::make_shared<CommMessage>(reply_message(meta, code, std::move(message))));
}

kel::util::Buffer InnerHttpServiceCodec::generate_response(std::shared_ptr<google::protobuf::Message> response,
                                                           const MetaData& meta) {
    // The response is turned into JSON text first and then nested as a string inside the inner
    // message, so it is JSON-encoded twice on the wire.
    return reply(meta, 0, to_json(response.get()));
}

bool InnerHttpServiceCodec::generate_response_frame(std::shared_ptr<google::protobuf::Message> response,
                                                    const MetaData& meta, std::size_t headroom, std::string& frame) {
    std::shared_ptr<http::HttpResponse> reply = reply_message(meta, 0, to_json(response.get()));
    // Serializes straight into the caller's string after `headroom` bytes instead of building the
    // Buffer that generate_response returns.
    http_f2b_response_frame(reply, verbose, runtime.get(), headroom, frame);
    // The body is in the frame: its storage is kept for the next large one.
    kel::util::BlockCache::give(std::move(*reply->mutable_body()));
    // Always reports true; nothing from the write above is checked.
    return true;
}

kel::util::Buffer InnerHttpServiceCodec::generate_error(const MetaData& meta, int code, const std::string& text) {
    return reply(meta, code, text);
}

void InnerHttpServiceCodec::set_custom_behavior(const std::shared_ptr<google::protobuf::Message>& behavior) {
    // Any other behavior type is ignored, and the current default method is kept.
    if (const auto* http_behavior = dynamic_cast<const http::HttpBehavior*>(behavior.get())) {
        m_default_method = http_behavior->method_name();
    }
}

void InnerHttpServiceCodec::set_packet_max_length(std::size_t max) {
    ServiceCodec::set_packet_max_length(max);
    // The unpacker limit is applied only when there is a session and limit_frame_length is set;
    // otherwise only the base class limit changes.
    if (session != nullptr && limit_frame_length) {
        limit_frame_length(max);
    }
}

// ---- client side -------------------------------------------------------------

InnerHttpClientCodec::InnerHttpClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    if (session != nullptr) {
        install_http_packers(session);
    }
    // Mirror of the service codec: bytes are parsed as responses and frames serialized as
    // requests.
    b2f = [this](const char* data, std::size_t len) {
        return std::make_shared<CommMessage>(http_b2f_response_codec(data, len, verbose, runtime.get()));
    };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return http_f2b_request_codec(frame->message, verbose, runtime.get()); };
    f2m = &HttpFrameResponse2MCodec;
    m2f = &HttpM2FrameRequestCodec;
}

bool InnerHttpClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    const auto* response = frame ? dynamic_cast<const http::HttpResponse*>(frame->message.get()) : nullptr;
    if (response == nullptr) {
        return false;
    }
    // is_last is set before the id checks, so even a rejected reply marks the call finished, since
    // HTTP gives one reply per request.
    meta.set_is_last(true);
    if (response->id().empty()) {
        KEL_LOG_WARN << "http response id is empty";
        return false;
    }
    uint64_t id = 0;
    // A malformed id is logged and the reply reported as unmatched instead of throwing.
    if (!parse_id(response->id(), id)) {
        const std::string reason = "(" + shown(response->id()) + ") is not an unsigned decimal";
        kel::util::unified_out::error_out("http response id is error %s", reason.c_str());
        return false;
    }
    meta.set_id(id);
    return true;
}

void InnerHttpClientCodec::frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelay* relay) {
    const auto* response = frame ? dynamic_cast<const http::HttpResponse*>(frame->message.get()) : nullptr;
    if (response == nullptr) {
        throw kel_exception(DecodeFail, "FrameToRelay failed.the frame is not an http response");
    }
    // Same unwrapping as HttpFrameResponse2MCodec, including throwing the carried error code.
    const http::HttpInnerMessage inner = inner_message_of(*response, "FrameToRelay failed.");
    if (inner.code() != 0) {
        throw kel_exception(static_cast<ErrorCode>(inner.code()), inner.message(), true);
    }
    // Only the inner message text is relayed, byte for byte, without being parsed into a typed
    // message.
    relay->set_is_last(true);
    relay->set_serialized_data(inner.message());
}

kel::util::Buffer InnerHttpClientCodec::generate_request(std::shared_ptr<CommMessage> frame, const std::string&,
                                                         const std::string& method, const std::string& tracing_key,
                                                         const Option& option, const Endpoint& endpoint,
                                                         uint64_t id) {
    auto request = std::make_shared<http::HttpRequest>();
    auto& headers = *request->mutable_headers();
    headers["Host"] = endpoint.ip() + ":" + std::to_string(endpoint.port());
    // Kel-ID carries the call id as decimal text.
    headers["Kel-ID"] = std::to_string(id);
    headers["Connection"] = "keep-alive";
    // TracingKey and Authentication are always sent, even when empty, under the same names the
    // service's get_meta_data looks up.
    headers["TracingKey"] = tracing_key;
    headers["Authentication"] = option.authentication_data();
    request->set_version("1.1");
    // The method is always GET, with the request JSON in the body.
    request->set_method("GET");
    request->set_path("/" + method);
    const google::protobuf::Message* message = frame ? frame->message.get() : nullptr;
    // In relay mode the serialized data is sent unchanged; a message that is not an RpcRelayReq is
    // only logged, and the request then goes out without a body.
    if (option.relay_mode()) {
        if (const auto* relay = dynamic_cast<const RpcRelayReq*>(message)) {
            request->set_body(relay->serialized_data());
        } else {
            KEL_LOG_ERROR << "this request type is not RpcRelayReq";
        }
    } else {
        m2f(message, request);
    }
    // The caller's frame is pointed at the built HttpRequest in place of the message it held.
    if (frame) {
        frame->message = request;
    }
    return f2b(std::make_shared<CommMessage>(std::move(request)));
}

}  // namespace rpc
}  // namespace kel
