#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/service_codec.h"
#include "rpc/codec/gateway/gateway_types.h"
#include "rpc/protocol/gateway.pb.h"

namespace kel {
namespace rpc {

class gw_packer;

// The codec of a service channel that speaks the gateway protocol. The
// channel runs in stream mode: the session hands on every chunk it read
// (pass-through unpacker) and this codec cuts frames from its own receive
// buffer; replies go out as whole frames through a gw_packer. Replies mirror
// the request's layout, compression and encryption; pushes use the settings
// of set_transfer_type.
//
// Owned by its ServiceChannel. b2f runs on the connection's I/O thread (the
// receive buffer is touched there only); the encoding operations run on the
// sending threads. The keys may be replaced by the hosting program at any
// time (a login handler) and are guarded by a mutex.
class GatewayServiceCodec : public ServiceCodec {
public:
    explicit GatewayServiceCodec(const ServiceCodecContext& context);
    ~GatewayServiceCodec() override;

    void get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service, MetaData& meta) override;
    void frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelayReq* relay) override;
    kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message> response,
                                        const MetaData& meta) override;
    // generate_response's bytes, written straight into `frame` after
    // `headroom` free bytes.
    bool generate_response_frame(std::shared_ptr<google::protobuf::Message> response, const MetaData& meta,
                                 std::size_t headroom, std::string& frame) override;
    kel::util::Buffer generate_error(const MetaData& meta, int code, const std::string& text) override;
    kel::util::Buffer generate_push(const std::string& topic, const std::string& suffix,
                                    std::shared_ptr<google::protobuf::Message> msg) override;
    void set_packet_max_length(std::size_t max) override;
    // The symmetric key (DES or AES) of this connection.
    virtual void set_encryption_key(const std::string& key);
    // The PEM text of the RSA private key that opens RSA data sections.
    virtual void set_authentication_data(const std::string& data);

    // The head byte of every frame of the connection, heartbeats included.
    void set_protocol_head(char head);
    // Encryption and compression of pushes.
    void set_transfer_type(gw::EncryptionType encryption, gw::CompressType compress);

private:
    std::shared_ptr<CommMessage> inner_defined_b2f_codec(const char* data, std::size_t len);
    kel::util::Buffer inner_defined_f2b_codec(std::shared_ptr<CommMessage> frame);
    void inner_defined_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out);
    void keys(std::string& encryption_key, std::string& authentication_data) const;
    // Writes the data section of `msg`, the reply to the call `meta`
    // describes.
    void write_response(const std::shared_ptr<google::protobuf::Message>& response, const MetaData& meta,
                        const std::shared_ptr<gw::GatewayRpcMessage>& msg) const;

    mutable std::mutex m_key_mutex;
    std::string m_authentication_data;
    std::string m_encryption_key;
    kel::util::Buffer m_buffer;
    std::atomic<char> m_head{gw::kDefaultHead};
    std::atomic<int> m_push_encryption{gw::kGwBase64};
    std::atomic<int> m_push_compress{gw::kGwNoCompress};
    // The packer the connection's frames go out through (null when the
    // session is not a plain stream connection).
    std::shared_ptr<gw_packer> m_packer;
    std::string m_service_name;
};

}  // namespace rpc
}  // namespace kel
