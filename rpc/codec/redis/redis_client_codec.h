#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer/buffer.h"
#include "core/log/log_rate_limiter.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/ordered_replies.h"
#include "rpc/codec/redis/redis_comm_request.h"
#include "rpc/codec/redis/redis_response.h"

namespace kel {
namespace rpc {

// Lets a client channel speak the Redis client protocol. Replies carry no id
// and come back in command order, so the channel sends in order (the codec is
// send-orderly) and the codec keeps a queue of the responses it expects; the
// bytes that arrive fill the queue's head. A reply while nothing is expected
// is unsolicited (a MONITOR line, a published message) and goes to the
// channel as a push. SubscribeReq / UnsubscribeReq calls become (P)SUBSCRIBE
// and (P)UNSUBSCRIBE commands. An unsolicited reply that is neither (a
// plain reply nobody asked for) is dropped, its log line rate-limited.
//
// A reply the codec cannot take (malformed bytes, a length or count claim
// over the packet limit, or a reply growing past it) is refused: the call
// it belongs to ends with DecodeFail, the connection is closed and every
// later byte of it is dropped.
//
// Owned by its ClientChannel. generate_request and remove_front_orderly run
// on callers' threads under the channel's send lock; the byte-to-frame
// function and get_meta_data on the connection's I/O thread; the queue is
// guarded by its own mutex, the receive buffer and the partial unsolicited
// reply belong to the I/O thread.
class RedisClientCodec : public ClientCodec {
public:
    explicit RedisClientCodec(const ClientCodecContext& context);
    ~RedisClientCodec() override;

    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> message, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;
    // Drops the entry of the request just generated, whose bytes could not
    // be sent (the channel calls it under the same send lock).
    void remove_front_orderly() override;

    std::shared_ptr<CommMessage> redis_b2f_response_codec(const char* data, size_t length);
    kel::util::Buffer redis_f2b_request_codec(std::shared_ptr<CommMessage> frame);
    void redis_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& message);

    // Responses still expected (for tests and diagnostics).
    size_t pending_size();
    // The longest reply taken (default: the packet limit); set before the
    // first request.
    void set_packet_max_length(std::size_t max) { m_packet_max_length = max; }
    // A reply was refused: the connection is being closed.
    bool refused() const { return m_refused; }

private:
    // Closes the connection of a refusal once (I/O thread).
    void close_refused();
    // Ends the connection after a refusal of `response` (the queue's head
    // when `queued`): the frame that fails its call, or null.
    std::shared_ptr<CommMessage> refuse(const std::shared_ptr<redis::RedisResponse>& response, bool queued);
    // Whether a complete unsolicited reply goes to the channel as a push.
    bool is_push(const redis::RedisResponse& response) const;

    OrderedReplies<redis::RedisResponse> m_pending;
    kel::util::Buffer m_buffer;
    // An unsolicited reply whose bytes have only partly arrived.
    std::shared_ptr<redis::RedisResponse> m_partial_push;
    std::atomic<bool> m_monitor{false};
    std::size_t m_packet_max_length = kel::net::kDefaultPacketMaxLength;
    bool m_refused = false;
    // The refused connection is still to be closed.
    bool m_close_pending = false;
    kel::util::log_rate_limiter m_dropped_log;
};

// The bytes of encoded commands as a log text: "\r\n" shown as "|", and the
// arguments of AUTH commands replaced by "<masked>".
std::string redis_loggable_commands(const kel::util::Buffer& bytes);

}  // namespace rpc
}  // namespace kel
