// HTTP/2 from the wire: a connection context (the first input byte chooses
// the server or the client side; a server sees the connection preface
// first) consumes frames arriving in pieces, decoding header blocks with
// HPACK; streams that ended are taken and freed as a codec would (one
// returned with part of its body stays in the table).

#include <cstdint>
#include <memory>
#include <string>

#include "core/buffer/buffer.h"
#include "fuzz/fuzz_support.h"
#include "http/v2/h2_context.h"
#include "http/v2/h2_stream_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    if (size == 0) {
        return 0;
    }
    using namespace kel::http;
    const bool client = (data[0] & 1) != 0;
    H2Context ctx(nullptr, client);
    if (ctx.init() != 0) {
        return 0;
    }
    ctx.set_writer([](const char*, size_t) { return 0; });
    kel::util::Buffer pending;
    if (!client) {
        pending.append(H2_CONNECTION_PREFACE_PREFIX, H2_CONNECTION_PREFACE_PREFIX_SIZE);
    }
    kel::fuzz::in_pieces(data + 1, size - 1, [&](const char* piece, size_t len) {
        pending.append(piece, len);
        for (;;) {
            kel::util::BufferIterator it(&pending);
            const size_t before = it.bytes_left();
            H2ConsumeResult r = ctx.consume(it);
            if (r.code == H2_CONSUME_MORE) {
                return true;
            }
            pending.consume(before - it.bytes_left());
            // A stream that ended left the table and belongs to the caller;
            // one returned with part of its body stays the table's.
            auto* stream = static_cast<H2StreamContext*>(r.msg);
            if (stream != nullptr && ctx.find_stream(stream->stream_id()) != stream) {
                delete stream;
            }
            if (r.code != H2_CONSUME_OK) {
                return false;
            }
            if (pending.empty()) {
                return true;
            }
        }
    });
    return 0;
}
