#pragma once

#include "core/buffer/buffer.h"

namespace kel {
namespace http {

class H2Context;

// Appends the HEADERS (+CONTINUATION), DATA and trailer frames of one
// outgoing message on `stream_id` to `out`, cut at the peer's maximum frame
// size, then a pending connection-level WINDOW_UPDATE. `headers` and
// `trailers` are HPACK-encoded blocks; `headers` is emptied when written.
// May run on any thread while the receive side of `ctx` runs elsewhere.
void pack_h2_message(kel::util::Buffer* out, kel::util::Buffer& headers, kel::util::Buffer& trailers,
                     const kel::util::Buffer& body, int stream_id, H2Context* ctx, bool end_stream,
                     bool with_headers);

}  // namespace http
}  // namespace kel
