/*
 * Turns each WebSocket data message into a WebsocketMessage protobuf by parsing its JSON text, and
 * turns a WebsocketMessage back into JSON text. Both codecs install the same b2f and f2b lambdas
 * over the two free functions, plus an f2m that reads the call's payload out of an embedded JSON
 * string: params on the service side, result or error on the client side. Outgoing messages are
 * built by generate_response, generate_error and generate_request, and each of them is encoded
 * through f2b. Decoding problems surface as DecodeFail exceptions, and verbose logging hands a
 * masked copy of the text to post_verbose_log.
 */
#include "rpc/codec/ws/ws_codec.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/pbjson/pbjson.h"
#include "core/log/log.h"
#include "rpc/client/client_channel.h"
#include "rpc/codec/common/log_mask.h"
#include "rpc/codec/common/verbose_log.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

namespace {

// The line reads head, then the masked text, then ") len:(N)", where N counts the unmasked text; a
// 7-byte text therefore ends in ") len:(7)". Sent text is logged at info level and received text
// at debug level.
void log_text(const RuntimeContext* runtime, const char* head, bool is_send, const std::string& text) {
    // The line owns its copy; credentials are masked before it is queued.
    std::string line = head;
    line += mask_secret_json(text);
    line += ") len:(";
    line += std::to_string(text.size());
    line += ")";
    // The lambda takes the finished line by move, so the deferred log call never refers to the
    // caller's text or to this stack frame.
    post_verbose_log(runtime, [line = std::move(line), is_send]() {
        if (is_send) {
            kel::util::unified_out::info_out("%s", line.c_str());
        } else {
            kel::util::unified_out::debug_out("%s", line.c_str());
        }
    });
}

// JSON of a call's message with every singular field present.
std::string full_json(const google::protobuf::Message* msg) {
    std::string json;
    // Unlike ws_defined_f2b_codec, which leaves defaults out, this embedded params or result text
    // keeps every singular field, so zero values reach the peer explicitly.
    kel::util::pbjson::pb2json(msg, json, true, true);
    return json;
}

// Null for a null frame or for a frame whose message is not a WebsocketMessage; callers turn null
// into DecodeFail, false or "last".
const WebsocketMessage* ws_message(const std::shared_ptr<CommMessage>& frame) {
    return frame ? dynamic_cast<const WebsocketMessage*>(frame->message.get()) : nullptr;
}

}  // namespace

std::shared_ptr<google::protobuf::Message> ws_defined_b2f_codec(const char* data, std::size_t len, bool verbose,
                                                                const RuntimeContext* runtime) {
    // Null data is read as an empty text and len is ignored, so nothing is dereferenced.
    std::string text(data == nullptr ? "" : data, data == nullptr ? 0 : len);
    auto msg = std::make_shared<WebsocketMessage>();
    std::string error;
    // A nonzero return from json2pb means failure, and its error text goes into the exception;
    // logging happens only after a successful parse, so text that cannot be parsed is never
    // logged.
    if (kel::util::pbjson::json2pb(text, msg.get(), error, true) != 0) {
        throw kel_exception(DecodeFail, "defined_b2f_codec failed " + error);
    }
    if (verbose) {
        log_text(runtime, "rev:(", false, text);
    }
    return msg;
}

kel::util::Buffer ws_defined_f2b_codec(const std::shared_ptr<google::protobuf::Message>& msg, bool verbose,
                                       const RuntimeContext* runtime) {
    std::string text;
    kel::util::pbjson::pb2json(msg.get(), text, true, false);
    if (verbose) {
        log_text(runtime, "send:(", true, text);
    }
    kel::util::Buffer out;
    out.append(text);
    return out;
}

// ---- service -------------------------------------------------------------------

WsServiceCodec::WsServiceCodec(const ServiceCodecContext& context) : ServiceCodec(context) {
    // These lambdas capture this, so they are valid only while the codec exists; verbose and
    // runtime are read at each call, not at construction.
    b2f = [this](const char* data, std::size_t len) {
        return std::make_shared<CommMessage>(ws_defined_b2f_codec(data, len, verbose, runtime.get()));
    };
    f2b = [this](std::shared_ptr<CommMessage> frame) {
        // A null frame is encoded as a null message rather than rejected here.
        return ws_defined_f2b_codec(frame ? frame->message : nullptr, verbose, runtime.get());
    };
    f2m = [this](std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
        inner_f2m_codec(std::move(frame), out);
    };
    // The heartbeat is stopped only when a session is attached to the context.
    if (session != nullptr) {
        session->wrap_stop_heartbeat();
    }
}

void WsServiceCodec::get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service, MetaData& meta) {
    const WebsocketMessage* msg = ws_message(frame);
    // The service name goes into the error text so the failing route can be identified.
    if (msg == nullptr) {
        throw kel_exception(DecodeFail, "kel::rpc::default frame with protocol not ok [" + service + "]");
    }
    meta.set_id(msg->id());
    meta.set_method_name(msg->method_name());
    meta.set_tracing_key(msg->tracing_key());
    meta.set_authentication_data(msg->authentication_data());
    meta.set_is_last(msg->is_last());
}

void WsServiceCodec::inner_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
    const WebsocketMessage* msg = ws_message(frame);
    if (msg == nullptr) {
        throw kel_exception(DecodeFail, "inner_f2m_codec frame is not WebsocketMessage.");
    }
    // A frame without params is refused even when its method and id are valid.
    if (!msg->has_params()) {
        throw kel_exception(DecodeFail, "inner_f2m_codec no params failed.");
    }
    std::string error;
    if (kel::util::pbjson::json2pb(msg->params(), &out, error, true) != 0) {
        throw kel_exception(DecodeFail, "inner_f2m_codec json2pb failed " + error);
    }
}

kel::util::Buffer WsServiceCodec::generate_response(std::shared_ptr<google::protobuf::Message> response,
                                                    const MetaData& meta) {
    auto msg = std::make_shared<WebsocketMessage>();
    // The is_last flag is passed through from meta, so a streaming handler decides which part ends
    // the call.
    msg->set_is_last(meta.is_last());
    msg->set_id(meta.id());
    msg->set_method_name(meta.method_name());
    msg->set_result(full_json(response.get()));
    return f2b(std::make_shared<CommMessage>(msg));
}

kel::util::Buffer WsServiceCodec::generate_error(const MetaData& meta, int code, const std::string& text) {
    auto msg = std::make_shared<WebsocketMessage>();
    msg->set_is_last(true);
    // An id equal to the largest uint64 is not copied, so the error carries the default id
    // instead.
    if (meta.id() != std::numeric_limits<uint64_t>::max()) {
        msg->set_id(meta.id());
    }
    // ordered_json keeps "code" before "message"; dump(-1) gives compact text and replaces invalid
    // UTF-8 instead of throwing. For example, code 5 with text "bad" gives
    // {"code":5,"message":"bad"}.
    nlohmann::ordered_json error;
    error["code"] = code;
    error["message"] = text;
    msg->set_error(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return f2b(std::make_shared<CommMessage>(msg));
}

// ---- client --------------------------------------------------------------------

WsClientCodec::WsClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    b2f = [this](const char* data, std::size_t len) {
        return std::make_shared<CommMessage>(ws_defined_b2f_codec(data, len, verbose, runtime.get()));
    };
    f2b = [this](std::shared_ptr<CommMessage> frame) {
        return ws_defined_f2b_codec(frame ? frame->message : nullptr, verbose, runtime.get());
    };
    f2m = [this](std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
        inner_f2m_codec(std::move(frame), out);
    };
    if (session != nullptr) {
        session->wrap_stop_heartbeat();
    }
}

// The service and endpoint arguments are unused because the route travels only as method_name.
kel::util::Buffer WsClientCodec::generate_request(std::shared_ptr<CommMessage> frame, const std::string&,
                                                  const std::string& method, const std::string& tracing_key,
                                                  const Option& option, const Endpoint&, uint64_t id) {
    const google::protobuf::Message* request = frame ? frame->message.get() : nullptr;
    std::string params;
    if (!option.relay_mode()) {
        params = full_json(request);
    } else if (const auto* relay = dynamic_cast<const RpcRelayReq*>(request)) {
        params = relay->serialized_data();
    } else {
        KEL_LOG_ERROR << "this request type is not RpcRelayReq";
    }
    auto msg = std::make_shared<WebsocketMessage>();
    msg->set_is_last(true);
    msg->set_method_name(method);
    msg->set_id(id);
    msg->set_tracing_key(tracing_key);
    msg->set_authentication_data(option.authentication_data());
    msg->set_params(std::move(params));
    // When a frame is given, its message is replaced by the WebsocketMessage, so the caller's
    // shared frame holds the wire message after this call.
    if (!frame) {
        frame = std::make_shared<CommMessage>();
    }
    frame->message = msg;
    return f2b(frame);
}

bool WsClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    const WebsocketMessage* msg = ws_message(frame);
    if (msg == nullptr) {
        // Only id and is_last are taken from a reply; false tells the caller the frame is not a
        // WebsocketMessage.
        return false;
    }
    meta.set_id(msg->id());
    meta.set_is_last(msg->is_last());
    return true;
}

bool WsClientCodec::is_last_response(std::shared_ptr<CommMessage> frame) {
    const WebsocketMessage* msg = ws_message(frame);
    // A frame that is not a WebsocketMessage counts as last, so the call ends instead of waiting
    // for more parts.
    return msg == nullptr ? true : msg->is_last();
}

void WsClientCodec::inner_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out) {
    const WebsocketMessage* msg = ws_message(frame);
    if (msg == nullptr) {
        throw kel_exception(DecodeFail, "inner_f2m_codec frame is not WebsocketMessage.");
    }
    std::string error;
    // result takes precedence over error; when both are present, error is never examined.
    if (msg->has_result()) {
        if (kel::util::pbjson::json2pb(msg->result(), &out, error, true) != 0) {
            throw kel_exception(DecodeFail, "result inner_f2m_codec failed " + error);
        }
        return;
    }
    if (msg->has_error()) {
        Error remote;
        if (kel::util::pbjson::json2pb(msg->error(), &remote, error, true) != 0) {
            throw kel_exception(DecodeFail, "error inner_f2m_codec failed " + error);
        }
        // The remote code is cast straight to ErrorCode, so the peer's numbering must match the
        // local one.
        throw kel_exception(static_cast<ErrorCode>(remote.code()), remote.message(), true);
    }
    // A reply with neither result nor error is treated as a decode failure.
    throw kel_exception(DecodeFail, "EmptyResponse");
}

}  // namespace rpc
}  // namespace kel
