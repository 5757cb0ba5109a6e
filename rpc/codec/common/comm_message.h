#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "core/buffer/block_cache.h"
#include "core/buffer/buffer.h"

namespace kel {
namespace rpc {

// One frame between a session and a codec: the protobuf message it carries
// (the envelope for the framework's own protocols; null for frames of raw
// protocol data) and the name of its kind, set by derived frames. Always made
// with std::make_shared and passed on as std::shared_ptr; one thread works on
// a frame at a time.
class CommMessage : public std::enable_shared_from_this<CommMessage> {
public:
    CommMessage() = default;
    explicit CommMessage(std::shared_ptr<google::protobuf::Message> msg) : message(std::move(msg)) {}
    // A decoded body's block, and undecoded bytes, go back to the block
    // cache.
    virtual ~CommMessage() {
        if (body_decoded) {
            kel::util::BlockCache::give(std::move(decoded_body));
        }
        release_undecoded_body();
    }

    virtual bool valid() const { return true; }
    // Writes the frame's bytes to `out`; -1 when the frame cannot do that.
    virtual int serialize_to(kel::util::Buffer* out);
    // Hands the unread bytes of `in` to consume_partial_data and consumes as
    // many as it reports used; returns its result.
    virtual int consume_partial_buf(kel::util::Buffer& in);
    // Parses a piece of a stream; `*len` gets the number of bytes used. -1
    // (and `*len` untouched) for frames that do not parse streams.
    virtual int consume_partial_data(const void* data, std::size_t* len);

    std::shared_ptr<google::protobuf::Message> message;
    std::string type_name;
    // The call's message already decoded from the frame bytes (decompressed,
    // deciphered), when the codec did that while parsing the envelope; the
    // envelope's own body is empty then. Read by the codec's f2m (and by
    // frame_to_relay on the client side).
    std::string decoded_body;
    bool body_decoded = false;
    // The call's message still encoded, when the codec leaves it for f2m to
    // decode once the call is served (the envelope's own body is empty
    // then): `undecoded_size` bytes from `undecoded_offset` on in
    // `undecoded_bytes`, which the frame owns (the received bytes handed
    // over to it, or a copy of the body).
    std::string undecoded_bytes;
    std::size_t undecoded_offset = 0;
    std::size_t undecoded_size = 0;
    bool body_undecoded = false;

    const char* undecoded_body() const { return undecoded_bytes.data() + undecoded_offset; }
    // The undecoded body is read no more: its bytes go back to the block
    // cache.
    void release_undecoded_body() {
        if (body_undecoded) {
            kel::util::BlockCache::give(std::move(undecoded_bytes));
            undecoded_offset = 0;
            undecoded_size = 0;
            body_undecoded = false;
        }
    }
};

}  // namespace rpc
}  // namespace kel
