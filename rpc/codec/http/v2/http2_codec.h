#pragma once

// Calls as gRPC over HTTP/2 (cleartext or TLS, no protocol negotiation of
// its own): the request and response are the user's protobuf messages, each
// carried as one gRPC length-prefixed message in the DATA of one stream; the
// path names "/service/method"; a reply ends with the trailers "grpc-status"
// and "grpc-message". The connection machinery is http/v2's H2Context: one
// per connection, fed by the codec in stream mode.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/client_codec.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/common/service_codec.h"
#include "rpc/codec/http/v2/h2_flow_sender.h"
#include "rpc/codec/http/v2/h2_output.h"
#include "rpc/codec/http/v2/http2_frame.h"

namespace kel {
namespace http {
class H2Context;
class H2StreamContext;
}  // namespace http

namespace rpc {

// Fills `message` from the frame's body (one gRPC message: flag byte, 4-byte
// big-endian length, payload; a non-zero flag means gzip). Throws the
// carried error when the frame's "grpc-status" is not "0" (its text the
// percent-decoded "grpc-message"), and DecodeFail (5) for a length prefix
// that does not match the body, a payload that does not parse, or a reply
// that ended without a message (with or without "grpc-status: 0": a call
// must not succeed with a response the peer never sent). An empty request
// body leaves the message as it is.
void h2_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& message);

// The service side of one gRPC connection, owned by its ServiceChannel.
// Received bytes are decoded on the session's I/O thread (stream mode) under
// the decode mutex; replies are encoded on whatever thread completes the
// call. The open-stream set has its own mutex, never held together with the
// decode mutex; the flow sender has its own and is taken after either. What
// the codec writes itself (acknowledgements, control frames, DATA that
// waited for window) gathers in its H2Output and is handed to the session,
// without waiting, after those locks are released.
class Http2ServiceCodec : public ServiceCodec {
public:
    explicit Http2ServiceCodec(const ServiceCodecContext& context);
    ~Http2ServiceCodec() override;

    // "/pkg.Svc/Echo" calls Echo of pkg.Svc: code 5 for a frame that is not
    // an Http2Frame, 100 for an empty path or another service. Sets the
    // metadata's stream_id, and its id to the stream id, so that an error
    // raised before the call knows its stream.
    void get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service, MetaData& meta) override;
    // One gRPC message on the request's stream; the first reply of a stream
    // carries the response headers, the last one the trailers "grpc-status: 0".
    kel::util::Buffer generate_response(std::shared_ptr<google::protobuf::Message> response,
                                        const MetaData& meta) override;
    // generate_response's bytes in `frame`, for a session that queues whole
    // messages as they are (headroom 0; any other headroom: false, nothing
    // done). A reply that fits the peer's windows is framed first and the
    // message serialized straight into its DATA frames, so it is not copied
    // before the socket; otherwise `frame` holds what generate_response
    // would return.
    bool generate_response_frame(std::shared_ptr<google::protobuf::Message> response, const MetaData& meta,
                                 std::size_t headroom, std::string& frame) override;
    // The trailers "grpc-status" (the framework code) and "grpc-message" (the
    // text, percent-encoded as gRPC asks), with the response headers first
    // when the stream had none yet.
    kel::util::Buffer generate_error(const MetaData& meta, int code, const std::string& text) override;

    // At most one request per call; empty while none is complete. A request
    // that ends without a message (HEADERS only) is not handed out: its
    // stream is answered with the error EmptyRequest (100). Throws
    // DecodeFail when the connection cannot go on (not HTTP/2, a connection
    // error answered with GOAWAY, a request longer than the packet limit).
    std::shared_ptr<CommMessage> h2_b2f_codec(const char* data, std::size_t len);
    // The bytes to send for a reply frame (possibly a stand-in when the
    // codec had to write the frames itself, see H2FlowSender).
    kel::util::Buffer h2_f2b_codec(std::shared_ptr<CommMessage> frame);

    // Frames the codec writes itself (control frames, DATA that waited for
    // window) go to `writer` instead of the channel's session, and
    // `progress` tells how far the writer has written (everything at once
    // when not given): for a codec without a session (tests, fuzzing). Set
    // before the first bytes.
    void set_connection_writer(H2Output::Sink writer, H2Output::Progress progress = nullptr) {
        m_writer = std::move(writer);
        m_progress = std::move(progress);
    }

private:
    // The bytes to send for a reply on `frame`'s stream: `body_len` bytes of
    // `body`, or (body null) one gRPC message of `message`, whose sizes are
    // cached, serialized where it goes. `method` names it in errors. With
    // `whole`, a reply that fits the windows is framed into it and the
    // result is empty.
    kel::util::Buffer reply_bytes(const Http2Frame& frame, const char* body, std::size_t body_len,
                                  const google::protobuf::Message* message, const std::string& method,
                                  std::string* whole);
    // reply_bytes for the handler's `response` to the call `meta` describes;
    // a response that does not serialize is answered with EncodeFail.
    kel::util::Buffer response_bytes(const std::shared_ptr<google::protobuf::Message>& response,
                                     const MetaData& meta, std::string* whole);
    // The trailers of error `code` on the stream, after `headers` when given.
    kel::util::Buffer error_bytes(int stream_id, kel::util::Buffer& headers, int code, const std::string& text);
    // Makes the context, the output and the sender on the first bytes.
    void start_connection();
    // Hands the output to the session with `lock` (the decode mutex)
    // released; a flooded connection is ended with GOAWAY ENHANCE_YOUR_CALM
    // and DecodeFail is thrown. Returns with the lock released.
    void flush_output(std::unique_lock<std::mutex>& lock);
    // The response header block of a stream's first reply frame.
    void encode_response_headers(kel::util::Buffer& out, const Http2Frame& frame);
    bool take_open_stream(uint64_t stream_id);
    // Answers a request that ended without a message with the error
    // EmptyRequest on its stream (written through the output); decode mutex.
    void reject_empty_request(int stream_id);

    H2Output::Sink m_writer;
    H2Output::Progress m_progress;
    std::mutex m_decode_mutex;
    std::shared_ptr<kel::http::H2Context> m_context;
    std::unique_ptr<H2Output> m_output;
    std::unique_ptr<H2FlowSender> m_sender;
    kel::util::Buffer m_decode_buffer;
    bool m_ready = false;
    std::mutex m_open_mutex;
    std::set<uint64_t> m_open_streams;
};

// The client side of one gRPC connection, owned by its ClientChannel.
// Decoding, stream creation and encoding run under the codec's one mutex,
// and the codec writes the HEADERS and DATA of every request itself, so
// stream ids and HPACK blocks reach the wire in the order they were made;
// what generate_request returns is the frame that closes the request (or a
// harmless one-byte WINDOW_UPDATE while DATA waits for window). The written
// bytes gather in the codec's H2Output and are handed to the session,
// without waiting, after the mutex is released.
//
// A reply stream may carry several gRPC messages (server streaming): each
// becomes a frame of its own, in order, and only the last one of the stream
// is marked stream_end (with the trailers in its header). A message is
// handed on once the next one or the end of its stream has arrived, so that
// the last message of a stream carries the end mark.
class Http2ClientCodec : public ClientCodec {
public:
    explicit Http2ClientCodec(const ClientCodecContext& context);
    ~Http2ClientCodec() override;

    // id = the request id of the stream's call, is_last = the stream ended.
    bool get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) override;
    // POST "/service/method" with the request as one gRPC message. An empty
    // buffer (the call fails at once) when the stream cannot be opened.
    kel::util::Buffer generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                       const std::string& method, const std::string& tracing_key,
                                       const Option& option, const Endpoint& endpoint, uint64_t id) override;

    // One reply message per call, in order; empty while none is ready.
    // Throws DecodeFail for bytes before any request ("H2Context not find")
    // and when the connection cannot go on, TooLongFrame for a message
    // longer than the packet limit.
    std::shared_ptr<CommMessage> h2_b2f_codec(const char* data, std::size_t len);
    kel::util::Buffer h2_f2b_codec(std::shared_ptr<CommMessage> frame);

    // As Http2ServiceCodec::set_connection_writer; set before the first request.
    void set_connection_writer(H2Output::Sink writer, H2Output::Progress progress = nullptr) {
        m_writer = std::move(writer);
        m_progress = std::move(progress);
    }
    // The longest reply message kept; a longer one fails the connection with
    // TooLongFrame (the channel then closes it).
    void set_packet_max_length(std::size_t max) { m_packet_max_length = max; }

private:
    // As Http2ServiceCodec::flush_output, with the codec mutex.
    void flush_output(std::unique_lock<std::mutex>& lock);
    // Closes the session of a connection that cannot carry more calls (as
    // the channel does when decoding fails); without the codec mutex.
    void close_connection();
    // Turns what `stream` has received into reply frames queued in m_replies;
    // `ended`: the stream left the table (the codec owns it then).
    void take_replies(kel::http::H2StreamContext* stream, bool ended);
    std::shared_ptr<Http2Frame> reply_frame(const kel::http::H2StreamContext& stream);

    H2Output::Sink m_writer;
    H2Output::Progress m_progress;
    std::size_t m_packet_max_length = kel::net::kDefaultPacketMaxLength;
    std::mutex m_mutex;
    std::shared_ptr<kel::http::H2Context> m_context;
    std::unique_ptr<H2Output> m_output;
    std::unique_ptr<H2FlowSender> m_sender;
    kel::util::Buffer m_decode_buffer;
    bool m_ready = false;
    // Reply frames ready to hand out, in order.
    std::deque<std::shared_ptr<Http2Frame>> m_replies;
    // Per open stream: the last complete message not yet handed out, and
    // whether the stream handed out one before.
    struct HeldMessage {
        kel::util::Buffer message;
        bool earlier = false;
    };
    std::map<int, HeldMessage> m_held;
};

// Percent-encoding of "grpc-message" (bytes outside 0x20-0x7E and '%'), and
// its decoding (a malformed escape is kept as it is).
std::string grpc_percent_encode(const std::string& text);
std::string grpc_percent_decode(const std::string& text);

}  // namespace rpc
}  // namespace kel
