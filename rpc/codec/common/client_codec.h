#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "rpc/codec/common/codec_context.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

class ClientChannel;

// Base of the client-side codecs, itself complete: a codec with nothing but
// a name converts nothing. One per outgoing connection, owned by its
// ClientChannel through a shared pointer. `gen_id` may be called from any
// thread (its only shared state is the atomic sequence); everything else runs
// on the threads that serve the channel, without a lock, after the settings
// were made.
//
// Request ids: id mod 10 is 1 for a blocked call, else 0; id / 10 is the
// time-out in ms x 100,000 plus the sequence number, so id / 1,000,000 is the
// time-out while the sequence stays below 100,000.
class ClientCodec {
public:
    static constexpr int kDefaultTimeout = 3000;

    // `context.runtime` null takes RuntimeContext::default_context().
    explicit ClientCodec(const ClientCodecContext& context);
    virtual ~ClientCodec() = default;

    ClientCodec(const ClientCodec&) = delete;
    ClientCodec& operator=(const ClientCodec&) = delete;

    // Base: nothing.
    virtual void set_encryption_key(const std::string& key);
    // Base: nothing.
    virtual void set_authentication_data(const std::string& data);
    // Fills the reply's `id` and `is_last` (and for a push `is_push`, with the
    // topic as `method_name`); base: false, the codec reports no metadata.
    virtual bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta);
    // Base: throws kel_exception 9, `name` + " frame_to_relay failed".
    virtual void frame_to_relay(std::shared_ptr<CommMessage> frame, RpcRelay* relay);
    // Base: true.
    virtual bool is_last_response(std::shared_ptr<CommMessage> frame);
    // Base: true.
    virtual bool is_completed(std::shared_ptr<CommMessage> frame);
    // The payload of a push frame; base: empty.
    virtual kel::util::Buffer get_push_data(std::shared_ptr<CommMessage> frame);
    // The body bytes of one request; `frame` carries the call's message (a
    // RpcRelayReq in relay mode) and may get the envelope instead. Base: empty.
    virtual kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                               const std::string& method, const std::string& tracing_key,
                                               const Option& option, const Endpoint& endpoint, uint64_t id);
    // generate_request's bytes written into `out` after `headroom` free
    // bytes (for a session that frames them in place, without a copy).
    // Base: false, nothing written (the caller uses generate_request).
    virtual bool generate_request_frame(std::shared_ptr<CommMessage> frame, const std::string& service,
                                        const std::string& method, const std::string& tracing_key,
                                        const Option& option, const Endpoint& endpoint, uint64_t id,
                                        std::size_t headroom, std::string& out);
    // Drops the record of the oldest outstanding request; base: nothing.
    virtual void remove_front_orderly();
    // Drops the record of the request with this id, whose bytes never went
    // out (a call held back on a ping-pong channel that failed or ended
    // before its turn); base: nothing.
    virtual void remove_orderly(uint64_t id);

    // A fresh request id: time-out 0 takes `timeout_interval`, anything below
    // 100 then counts as 3000 ms.
    uint64_t gen_id(int timeout, bool blocked);
    bool is_send_orderly() const { return send_orderly; }
    bool is_pingpong() const { return pingpong; }
    bool is_stream_mode() const { return stream_mode; }
    bool is_writing_itself() const { return writes_itself; }
    void set_timeout_interval(int ms) { timeout_interval = ms; }
    void set_verbose_log(bool verbose_on, bool reduced_on) {
        verbose = verbose_on;
        reduced = reduced_on;
    }
    void set_encryption_type(EncryptionType type) { encryption_type = type; }

    // One received reply or push body to a frame.
    std::function<std::shared_ptr<CommMessage>(const char* data, std::size_t len)> b2f;
    // A reply frame to the call's response message.
    std::function<void(std::shared_ptr<CommMessage> frame, google::protobuf::Message& out)> f2m;
    // A request frame to the body bytes to send.
    std::function<kel::util::Buffer(std::shared_ptr<CommMessage> frame)> f2b;
    // The call's request message into the envelope of a request frame.
    std::function<bool(const google::protobuf::Message* msg, std::shared_ptr<google::protobuf::Message> envelope)>
        m2f;

protected:
    bool verbose = false;
    bool reduced = false;
    // Sequence part of request ids.
    std::atomic<uint64_t> request_seq{0};
    // Default request time-out in milliseconds.
    int timeout_interval = kDefaultTimeout;
    // Name used in error texts ("defalut", "defalut_json", "dummy", "gateway").
    std::string name;
    // Replies come back in request order and are matched to the oldest call.
    bool send_orderly = false;
    // One request on the wire at a time.
    bool pingpong = false;
    // The connection is a byte stream without the channel's framing: bytes
    // left after a complete reply are kept for the next one. The channel
    // takes this over when it makes the codec.
    bool stream_mode = false;
    // generate_request writes (part of) the request to the connection itself,
    // so its reply can arrive before the bytes it returns were sent.
    bool writes_itself = false;
    // Default body encryption of this connection.
    EncryptionType encryption_type = kEncryptionUndefined;
    // The owning channel; not owned.
    ClientChannel* channel;
    // The channel's connection; null without one.
    rpc_client_session* session;
    // Server name and verbose pool; never null.
    std::shared_ptr<RuntimeContext> runtime;
};

}  // namespace rpc
}  // namespace kel
