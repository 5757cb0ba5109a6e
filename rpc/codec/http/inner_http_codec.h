#pragma once

// Ordinary typed calls over HTTP/1.1 with JSON bodies: the HTTP mapping of
// the HTTP codec (same byte functions, frames, packers and "Kel-ID"), except
// that the request body is the JSON of the request message (or, without a
// body, its query parameters), and every reply is status 200 carrying the
// JSON of an http::HttpInnerMessage {code, message}: code 0 with the
// response's JSON text, or an error code and text.

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/common/service_codec.h"

namespace kel {
namespace rpc {

namespace http {
class HttpResponse;
}  // namespace http

// The request message from the frame's http::HttpRequest: its body as JSON,
// else its query parameters; code 5 when they do not fit the message.
void HttpFrameRequest2MCodec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& request);
// Sets the http::HttpResponse body to the JSON of `message`; true when not empty.
bool HttpM2FrameResponseCodec(const google::protobuf::Message* message,
                              std::shared_ptr<google::protobuf::Message> http_response);
// The response message from the frame's http::HttpResponse, or the carried
// error (a non-zero code); code 5 for a body that is not what it should be.
void HttpFrameResponse2MCodec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& response);
// Sets the http::HttpRequest body to the JSON of `message`.
bool HttpM2FrameRequestCodec(const google::protobuf::Message* message,
                             std::shared_ptr<google::protobuf::Message> http_request);

// Service side of one inner HTTP connection: made when the connection is
// accepted (HTTP packer pair on the session, heartbeat stopped), owned by the
// ServiceChannel; threads as HttpServiceCodec, no lock of its own.
class InnerHttpServiceCodec : public ServiceCodec {
public:
    explicit InnerHttpServiceCodec(const ServiceCodecContext& context);

    // Method from the path without its first character ("/" and "" call the
    // default method); code 5 for a frame that is not an HttpRequest, 100
    // when no method name results.
    void get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service, MetaData& meta) override;
    kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message> response,
                                        const MetaData& meta) override;
    // generate_response's bytes, written straight into `frame` after
    // `headroom` free bytes.
    bool generate_response_frame(std::shared_ptr<google::protobuf::Message> response, const MetaData& meta,
                                 std::size_t headroom, std::string& frame) override;
    kel::util::Buffer generate_error(const MetaData& meta, int code, const std::string& text) override;
    // An http::HttpBehavior names the default method.
    void set_custom_behavior(const std::shared_ptr<google::protobuf::Message>& behavior) override;
    // Also bounds what the session's HTTP unpacker buffers for one message.
    void set_packet_max_length(std::size_t max) override;

private:
    // The status 200 reply carrying {code, message} as JSON.
    std::shared_ptr<http::HttpResponse> reply_message(const MetaData& meta, int code, std::string message);
    kel::util::Buffer reply(const MetaData& meta, int code, std::string message);

    std::string m_default_method;
};

// Client side of one inner HTTP connection (HTTP packer pair on the session,
// heartbeat stopped). Replies are matched by "Kel-ID"; threads as ClientCodec.
class InnerHttpClientCodec : public ClientCodec {
public:
    explicit InnerHttpClientCodec(const ClientCodecContext& context);

    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    // The response JSON of the reply, unchanged, in the relay's serialized_data.
    void frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelay* relay) override;
    // GET "/" + method with the request's JSON (or, in relay mode, the
    // RpcRelayReq's serialized data) as body.
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;
};

}  // namespace rpc
}  // namespace kel
