#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/ordered_replies.h"
#include "rpc/codec/memcache/memcache_request.h"
#include "rpc/codec/memcache/memcache_response.h"

namespace kel {
namespace rpc {

// Lets a client channel speak the Memcache binary protocol. Like Redis it
// relies on order instead of ids: the channel sends in order, the codec
// keeps a queue of the responses it expects and every arriving packet
// belongs to the queue's head. Bytes that arrive while nothing is expected
// wait in the receive buffer.
//
// Owned by its ClientChannel. generate_request and remove_front_orderly run
// on callers' threads under the channel's send lock; the byte-to-frame
// function and get_meta_data on the connection's I/O thread. The queue has
// its own mutex; the receive buffer belongs to the I/O thread.
class MemcacheClientCodec : public ClientCodec {
public:
    explicit MemcacheClientCodec(const ClientCodecContext& context);
    ~MemcacheClientCodec() override;

    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> message, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;
    // Drops the entry of the request just generated, whose bytes could not
    // be sent (the channel calls it under the same send lock).
    void remove_front_orderly() override;

    std::shared_ptr<CommMessage> memcache_b2f_response_codec(const char* data, size_t length);
    kel::util::Buffer memcache_f2b_request_codec(std::shared_ptr<CommMessage> frame);

    size_t pending_size();

private:
    OrderedReplies<memcache::MemcacheResponse> m_pending;
    kel::util::Buffer m_buffer;
};

}  // namespace rpc
}  // namespace kel
