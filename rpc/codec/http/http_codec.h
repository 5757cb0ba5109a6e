#pragma once

// Calls as plain HTTP/1.1 messages: the frame of a call is an
// http::HttpRequest, the frame of a reply an http::HttpResponse. The method
// comes from the request path; the headers "Kel-ID", "TracingKey",
// "Authentication" and "Disable-Verbose" carry the request id, the tracing
// key, the authentication data and the logging switch.

#include <cstddef>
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

// Service side of one HTTP connection: made when the connection is accepted
// (it puts the HTTP packer pair on the session and stops its heartbeat) and
// owned by the ServiceChannel. Frames are decoded on the session's I/O
// thread or a worker, replies encoded on the thread completing the call; no
// lock of its own (the default method is set before the first frame).
class HttpServiceCodec : public ServiceCodec {
public:
    explicit HttpServiceCodec(const ServiceCodecContext& context);

    // Method name from the path ("/a/b" calls "a/b"; "/", "" and
    // "/favicon.ico" call the default method); code 5 for a frame that is
    // not an HttpRequest, code 100 when no method name results.
    void get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service, MetaData& meta) override;
    // The reply to an HttpResponse of the method (gzipped when the request
    // accepted gzip); a message of another type is answered as error 6.
    kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message> response,
                                        const MetaData& meta) override;
    // generate_response's bytes, written straight into `frame` after
    // `headroom` free bytes.
    bool generate_response_frame(std::shared_ptr<google::protobuf::Message> response, const MetaData& meta,
                                 std::size_t headroom, std::string& frame) override;
    // The error text as body; the status is the code when it is an HTTP
    // error status (400-599), else 500.
    kel::util::Buffer generate_error(const MetaData& meta, int code, const std::string& text) override;
    // An http::HttpBehavior names the default method; other messages are ignored.
    void set_custom_behavior(const std::shared_ptr<google::protobuf::Message>& behavior) override;
    // Also bounds what the session's HTTP unpacker buffers for one message.
    void set_packet_max_length(std::size_t max) override;

    const std::string& default_method() const { return m_default_method; }

private:
    std::shared_ptr<CommMessage> inner_b2f_codec(const char* data, std::size_t len);
    kel::util::Buffer inner_f2b_codec(std::shared_ptr<CommMessage> frame);
    // Lays the reply's id, status, fields and compression over the
    // HttpResponse; false for a message of another type.
    bool prepare_reply(const std::shared_ptr<google::protobuf::Message>& response, const MetaData& meta);
    // The error 6 reply to a response of another type (logged).
    kel::util::Buffer wrong_reply_error(const std::shared_ptr<google::protobuf::Message>& response,
                                        const MetaData& meta);

    std::string m_default_method;
};

// Client side of one HTTP connection: made with the ClientChannel (it puts
// the HTTP packer pair on the session and stops its heartbeat). Send-orderly:
// replies without "Kel-ID" go to the oldest pending call. Threads as
// ClientCodec.
class HttpClientCodec : public ClientCodec {
public:
    explicit HttpClientCodec(const ClientCodecContext& context);

    // Always the last reply of its call; false (oldest pending call) when the
    // reply carries no usable "Kel-ID".
    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    // The frame's HttpRequest with "Host", "TracingKey", "Authentication",
    // "Disable-Verbose", "Kel-ID", "Accept-Encoding" and "Connection" laid
    // over its headers; an empty buffer for a frame of another type.
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;

private:
    std::shared_ptr<CommMessage> inner_b2f_codec(const char* data, std::size_t len);
    kel::util::Buffer inner_f2b_codec(std::shared_ptr<CommMessage> frame);
};

}  // namespace rpc
}  // namespace kel
