#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rpc/codec/common/service_codec.h"
#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

// Service side of the framework's own protocol: requests arrive as RpcMessage
// envelopes with a Request body; replies, errors and pushes leave as
// envelopes with a Response body. Owned by its ServiceChannel; runs on the
// channel's I/O thread and workers without a lock (see ServiceCodec).
class DefaultServiceCodec : public ServiceCodec {
public:
    explicit DefaultServiceCodec(const ServiceCodecContext& context);

    // Throws 5 for a frame without envelope, 100 (EmptyRequest) for one
    // without request, 1 (NoSuchService) when the request names another
    // service.
    void get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service, MetaData& meta) override;
    kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message> response,
                                        const MetaData& meta) override;
    kel::util::Buffer generate_error(const MetaData& meta, int code, const std::string& text) override;
    bool generate_response_frame(std::shared_ptr<google::protobuf::Message> response, const MetaData& meta,
                                 std::size_t headroom, std::string& frame) override;
    // A large request body's block goes back to the block cache, and so do
    // the bytes of a body left undecoded.
    void release_body(CommMessage& frame) override;
    // A large snappy request's frame takes the bytes and keeps its body
    // there, undecoded until f2m. Other frames, and every frame of a codec
    // whose b2f was replaced, leave the bytes with the caller.
    std::shared_ptr<CommMessage> b2f_taking(std::string& bytes, std::size_t offset) override;
    kel::util::Buffer generate_push(const std::string& topic, const std::string& suffix,
                                    std::shared_ptr<google::protobuf::Message> msg) override;
    // Also limits the unpacker of the channel's TCP, TLS or Unix-domain
    // session.
    void set_packet_max_length(std::size_t max) override;

    // A large snappy request's frame keeps a copy of its body, undecoded
    // until f2m (see parse_request_leaving_body).
    std::shared_ptr<CommMessage> inner_defined_b2f_codec(const char* data, std::size_t len);
    kel::util::Buffer inner_defined_f2b_codec(std::shared_ptr<CommMessage> frame);
    void inner_defined_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out);

protected:
    // Body encoding of messages that name none.
    SerializeType serialize_type = kSerializeProtobuf;

private:
    // The codec's own b2f, told apart from one a derived codec installs.
    struct OwnB2f {
        DefaultServiceCodec* codec;
        std::shared_ptr<CommMessage> operator()(const char* data, std::size_t len) const {
            return codec->inner_defined_b2f_codec(data, len);
        }
    };
    // b2f of `data`; `owner`, when given, holds `data` and may be taken by
    // the frame.
    std::shared_ptr<CommMessage> frame_of(const char* data, std::size_t len, std::string* owner);

    // A reply envelope with pack time, sender and is_last set.
    std::shared_ptr<RpcMessage> new_envelope(bool is_last) const;
    // The reply envelope of generate_response without its body.
    std::shared_ptr<RpcMessage> response_head(const MetaData& meta) const;
    // The reply envelope of generate_response, its body written; null when
    // the response cannot be serialized (logged).
    std::shared_ptr<RpcMessage> response_envelope(const std::shared_ptr<google::protobuf::Message>& response,
                                                  const MetaData& meta);
};

}  // namespace rpc
}  // namespace kel
