#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer/buffer.h"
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
// and (P)UNSUBSCRIBE commands.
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

private:
    OrderedReplies<redis::RedisResponse> m_pending;
    kel::util::Buffer m_buffer;
    // An unsolicited reply whose bytes have only partly arrived.
    std::shared_ptr<redis::RedisResponse> m_partial_push;
    std::atomic<bool> m_monitor{false};
};

// The bytes of encoded commands as a log text: "\r\n" shown as "|", and the
// arguments of AUTH commands replaced by "<masked>".
std::string redis_loggable_commands(const kel::util::Buffer& bytes);

}  // namespace rpc
}  // namespace kel
