#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer/buffer.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/gateway/gateway_types.h"

namespace kel {
namespace rpc {

class gw_packer;

// The codec of a client channel to a gateway. Requests are whole frames
// written by generate_request; the channel runs in stream mode and this codec
// cuts the replies and pushes out of its own receive buffer. The symmetric
// key and the gateway's RSA public key come from the gateway login (the
// client hands them over between its two steps).
//
// Owned by its ClientChannel. b2f runs on the connection's I/O thread (the
// receive buffer is touched there only); generate_request on the calling
// threads. The keys are guarded by a mutex, the last request id is atomic.
class GatewayClientCodec : public ClientCodec {
public:
    explicit GatewayClientCodec(const ClientCodecContext& context);
    ~GatewayClientCodec() override;

    void set_encryption_key(const std::string& key) override;
    // The PEM text of the gateway's RSA public key.
    void set_authentication_data(const std::string& data) override;
    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    void frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelay* relay) override;
    bool is_last_response(std::shared_ptr<CommMessage> frame) override;
    kel::util::Buffer get_push_data(std::shared_ptr<CommMessage> frame) override;
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;

    // The head byte of every frame of the connection, heartbeats included.
    void set_protocol_head(char head);
    // The longest frame taken (default: the packet limit): a frame whose
    // length claims more fails the connection with DecodeFail and every
    // later byte of it is dropped. Set before the first reply.
    void set_packet_max_length(std::size_t max) { m_packet_max_length = max; }
    char get_protocol_head() const { return m_head.load(); }

private:
    std::shared_ptr<CommMessage> inner_defined_b2f_codec(const char* data, std::size_t len);
    void keys(std::string& encryption_key, std::string& authentication_data) const;

    mutable std::mutex m_key_mutex;
    std::string m_authentication_data;
    std::string m_encryption_key;
    kel::util::Buffer m_buffer;
    std::atomic<char> m_head{gw::kDefaultHead};
    std::atomic<uint64_t> m_last_request_id{0};
    std::shared_ptr<gw_packer> m_packer;
    std::size_t m_packet_max_length = kel::net::kDefaultPacketMaxLength;
    // The stream was refused: the connection is closing.
    bool m_refused = false;
};

}  // namespace rpc
}  // namespace kel
