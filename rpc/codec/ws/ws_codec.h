#pragma once

// The codecs of the WebSocket protocol: every data message on the connection
// is one WebsocketMessage written as JSON text, the request as JSON in
// params, the reply in result, a failure as {"code":..,"message":..} in
// error. The WebSocket sessions do the handshake, framing and control frames
// and hand over one data message at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/service_codec.h"

namespace kel {
namespace rpc {

// The WebsocketMessage of one received data message; DecodeFail when the
// text is not one.
std::shared_ptr<google::protobuf::Message> ws_defined_b2f_codec(const char* data, std::size_t len, bool verbose,
                                                                const RuntimeContext* runtime = nullptr);
// The JSON text of a message (default values left out).
kel::util::Buffer ws_defined_f2b_codec(const std::shared_ptr<google::protobuf::Message>& msg, bool verbose,
                                       const RuntimeContext* runtime = nullptr);

// Service side. Owned by its ServiceChannel; decoding runs where the channel
// decodes (its I/O thread or a worker), encoding on the replying thread. No
// state beyond the base; the connection's heartbeat is stopped when the codec
// is made.
class WsServiceCodec : public ServiceCodec {
public:
    explicit WsServiceCodec(const ServiceCodecContext& context);

    void get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service, MetaData& meta) override;
    kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message> response,
                                        const MetaData& meta) override;
    kel::util::Buffer generate_error(const MetaData& meta, int code, const std::string& text) override;

private:
    void inner_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out);
};

// Client side. Owned by its ClientChannel; generate_request runs on the
// calling thread, decoding on the reply path. The connection's heartbeat is
// stopped when the codec is made.
class WsClientCodec : public ClientCodec {
public:
    explicit WsClientCodec(const ClientCodecContext& context);

    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    bool is_last_response(std::shared_ptr<CommMessage> frame) override;
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;

private:
    void inner_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out);
};

}  // namespace rpc
}  // namespace kel
