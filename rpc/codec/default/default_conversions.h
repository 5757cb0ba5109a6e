#pragma once

// The conversions of the framework's own protocol, shared by its service and
// client codecs: a frame body is one serialized RpcMessage envelope whose
// Request or Response carries the call's message encoded by the envelope's
// serialize type (1 protobuf, 2 JSON), then enciphered (every encryption type
// but 0 and 4), then compressed (1 snappy, 2 raw deflate, 3 gzip; 0 and 5
// snappy-compress texts of 10240 bytes or more). Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "core/buffer/buffer.h"
#include "core/buffer/scratch_buffer.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

class RuntimeContext;

// Texts shorter than this stay uncompressed under compress type 0 or 5.
constexpr std::size_t kAutoCompressThreshold = 10240;

// Now, in microseconds since the Unix epoch (the envelopes' pack time).
uint64_t now_microseconds();

// The envelope parsed from one frame body (kel_exception 5 "ParseFromArray
// failed" when it does not parse); with `verbose` on and the envelope's
// disable_verbose_log off, a copy is logged as received (on the verbose pool
// of `runtime` when it has one).
// With `expect_request` (the service side) a large request's body is read
// into a block of the block cache, for release_request_body to give back.
std::shared_ptr<google::protobuf::Message> defined_b2f_codec(const char* data, std::size_t len, bool verbose,
                                                             bool reduced, const RuntimeContext* runtime,
                                                             bool expect_request = false);

// The client side's parse of a large snappy-compressed, not enciphered
// reply (not a push, nor one whose Response holds an error besides its
// body), unless the envelope is to be logged with `verbose`: the envelope
// is parsed without its body, which is decompressed straight from `data`
// into the frame's decoded_body (a block of the block cache, given back
// when the frame goes), so the body is never copied on its own. False, with
// `frame` untouched, for any other frame (and for a body that does not
// decompress: f2m reports that).
bool parse_decoded_reply(const char* data, std::size_t len, bool verbose, EncryptionType default_encryption,
                         CommMessage& frame);

// The service side's parse of a large snappy-compressed, not enciphered
// request, unless the envelope is to be logged with `verbose`: the envelope
// without its body, which stays undecoded in the frame's undecoded_bytes
// until f2m decompresses it, once the call is served; a frame refused before
// costs the envelope's parse only. With `owner` (the string that holds
// `data`), the frame takes it and the body stays where it lies; without, the
// frame keeps a copy of the body. False, with `frame` and `owner` untouched,
// for any other frame.
bool parse_request_leaving_body(const char* data, std::size_t len, bool verbose, EncryptionType default_encryption,
                                std::string* owner, CommMessage& frame);

// The request body of a frame's envelope is decoded and read no more: its
// storage (or the decoded body's, or the undecoded one's) goes back to the
// block cache (the body is left empty).
void release_request_body(CommMessage& frame);

// The serialized envelope; empty when `msg` is not a RpcMessage, kel_exception 6
// when it cannot be serialized. Logged as sent unless its
// disable_verbose_log is set.
kel::util::Buffer define_f2b_codec(const std::shared_ptr<google::protobuf::Message>& msg, bool reduced,
                                   const RuntimeContext* runtime);

// A body that goes into its frame without a text of its own: snappy
// compresses it straight into the frame (write_frame_with_body). Holds the
// pieces of the serialized message (its long fields by reference: the
// message must outlive the writing) in one of the thread's scratch blocks,
// leased only once a body is deferred.
struct DeferredBody {
    std::optional<kel::util::ScratchBuffer> area;
    std::vector<std::pair<const char*, std::size_t>> pieces;
    std::size_t size = 0;
    bool taken = false;  // a body was deferred
};

// Takes `msg` as the envelope's body when it would be snappy-compressed
// without encipherment (protobuf, not enciphered, snappy or a long text under
// compress type 0 or 5), setting the compress type as encode_body does;
// false (nothing changed) for any other body.
bool defer_message_body(const google::protobuf::Message& msg, RpcMessage& envelope, DeferredBody& body);
// The same for an encoded text (a relayed request); `text` must outlive the
// writing.
bool defer_text_body(const std::string& text, RpcMessage& envelope, DeferredBody& body);
// The envelope with the deferred body written into `out` after `headroom`
// free bytes, in a block of the block cache: the same bytes as the
// envelope serialized with the compressed body set (define_f2b_frame), but
// the body is compressed in place. The envelope's body stays empty.
// kel_exception 6 when it cannot be written.
void write_frame_with_body(RpcMessage& envelope, DeferredBody& body, std::size_t headroom, std::string& out);

// The same serialized envelope written into `out` after `headroom` free
// bytes (for a packer that frames it in place), in a block from the block
// cache. The envelope is spent: when it is not logged, its body's storage
// goes back to the cache. kel_exception 6 when it cannot be serialized.
bool define_f2b_frame(const std::shared_ptr<RpcMessage>& envelope, bool reduced, const RuntimeContext* runtime,
                      std::size_t headroom, std::string& out);

// Writes `msg` as the encoded body of the envelope's Request (or Response),
// creating that body when another was set. True without doing anything for a
// null message or an envelope that is not a RpcMessage; false when `msg`
// cannot be serialized.
bool defined_m2f_request_codec(const google::protobuf::Message* msg,
                               std::shared_ptr<google::protobuf::Message> envelope);
bool defined_m2f_response_codec(const google::protobuf::Message* msg,
                                std::shared_ptr<google::protobuf::Message> envelope);

// Encryption and compression of an encoded body by the envelope's types;
// under compress type 0 or 5 a long text is snappy-compressed and the type
// becomes 1.
void encode_body(std::string& text, RpcMessage& envelope);

// The same for a text that stays the caller's: `out` receives the encoded
// copy of `text`.
void encode_body(const std::string& text, std::string& out, RpcMessage& envelope);

// Whether a body of these types differs from the encoded message: false for
// compress type 0 or 5 and encryption type 0 or 4, where decode_body only
// copies.
bool needs_decoding(int compress, int encryption);

// The reverse: uncompressed unless `compress` is 0 or 5 (to at most
// `max_length` bytes), then deciphered unless `encryption` is 0 or 4. An
// unknown type, corrupt input or a body that inflates past the limit is
// kel_exception DecodeFail: never an empty body taken for a good one.
std::string decode_body(const std::string& body, int compress, int encryption,
                        std::size_t max_length = kel::net::kDefaultPacketMaxLength);

// Decodes the request or response body of the frame's envelope (or the one
// the frame left in its bytes, see parse_request_leaving_body) into `out`;
// the defaults stand in for an envelope that names no serialize or
// encryption type. A response carrying an Error throws that error; a body
// that cannot be decoded (also an unsupported serialize type) is DecodeFail.
void defined_f2m_codec(const std::shared_ptr<CommMessage>& frame, google::protobuf::Message& out,
                       SerializeType default_serialize, EncryptionType default_encryption);

}  // namespace rpc
}  // namespace kel
