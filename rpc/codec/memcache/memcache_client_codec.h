#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer/buffer.h"
#include "core/log/log_rate_limiter.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/ordered_replies.h"
#include "rpc/codec/memcache/memcache_request.h"
#include "rpc/codec/memcache/memcache_response.h"

namespace kel {
namespace rpc {

// Lets a client channel speak the Memcache binary protocol. The channel
// sends in order and the codec keeps a queue of the responses it expects;
// each request carries an opaque of its own, which the server echoes, and
// the queue's head takes only the packets with its opaque. Packets of no
// waiting request (stale, unasked) are dropped, their log line
// rate-limited. A packet that is not a response, or whose body is longer
// than the packet limit, is refused: the call waiting for it ends with
// DecodeFail and the connection is closed.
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
    // The request's packets, each stamped with `opaque`.
    kel::util::Buffer memcache_f2b_request_codec(std::shared_ptr<CommMessage> frame, uint32_t opaque = 0);

    size_t pending_size();
    // The longest packet body taken (default: the packet limit); set before
    // the first request.
    void set_packet_max_length(std::size_t max) { m_packet_max_length = max; }
    // A packet was refused: the connection is being closed.
    bool refused() const { return m_refused; }

private:
    // Closes the connection of a refusal once (I/O thread).
    void close_refused();
    // Ends the connection after a refusal (`why`); the frame that fails the
    // call of `head`, or null without one.
    std::shared_ptr<CommMessage> refuse(const std::shared_ptr<memcache::MemcacheResponse>& head,
                                        const std::string& why);
    void log_dropped(int count);

    OrderedReplies<memcache::MemcacheResponse> m_pending;
    kel::util::Buffer m_buffer;
    // Opaque of the latest request; 0 is never used.
    uint32_t m_opaque = 0;
    std::size_t m_packet_max_length = kel::net::kDefaultPacketMaxLength;
    bool m_refused = false;
    // The refused connection is still to be closed.
    bool m_close_pending = false;
    kel::util::log_rate_limiter m_dropped_log;
    uint64_t m_dropped_unlogged = 0;
};

}  // namespace rpc
}  // namespace kel
