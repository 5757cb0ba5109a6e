#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/default/default_conversions.h"
#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

// Client side of the framework's own protocol: requests leave as RpcMessage
// envelopes with a Request body; replies and pushes arrive as envelopes with
// a Response body. Owned by its ClientChannel; runs on the threads that
// serve the channel without a lock (see ClientCodec).
class DefaultClientCodec : public ClientCodec {
public:
    explicit DefaultClientCodec(const ClientCodecContext& context);

    // False for a frame without envelope; else the reply's id, tracing key,
    // is_last and disable_verbose_log, and for a push its topic and suffix.
    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    // The response body as it was before compression and encryption. A
    // body with nothing to undo moves out of the frame into the relay: the
    // frame is spent on it.
    void frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelay* relay) override;
    bool is_last_response(std::shared_ptr<CommMessage> frame) override;
    // [int32 n, host order][type name + '\0', n bytes][decoded body]; empty
    // unless the frame is a push with a body and a type name.
    kel::util::Buffer get_push_data(std::shared_ptr<CommMessage> frame) override;
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;
    // The same bytes written after `headroom` free bytes; the frame keeps
    // the call's message (the envelope is spent by the writing).
    bool generate_request_frame(std::shared_ptr<CommMessage> frame, const std::string& service,
                                const std::string& method, const std::string& tracing_key, const Option& option,
                                const Endpoint& endpoint, uint64_t id, std::size_t headroom,
                                std::string& out) override;

    std::shared_ptr<CommMessage> inner_defined_b2f_codec(const char* data, std::size_t len);
    kel::util::Buffer inner_defined_f2b_codec(std::shared_ptr<CommMessage> frame);
    void inner_defined_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out);

protected:
    // Body encoding of requests whose option names none.
    SerializeType serialize_type = kSerializeProtobuf;

private:
    // The request envelope of generate_request, its body written; with
    // `deferred`, a body that can go straight into the frame is left there
    // instead (its pieces not empty).
    std::shared_ptr<RpcMessage> request_envelope(const std::shared_ptr<CommMessage>& frame, const std::string& service,
                                                 const std::string& method, const std::string& tracing_key,
                                                 const Option& option, uint64_t id, DeferredBody* deferred = nullptr);
};

}  // namespace rpc
}  // namespace kel
