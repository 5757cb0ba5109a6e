#pragma once

#include <cstdint>

#include "util/random.h"

namespace kel {
namespace rpc {

// The trace-id source of one thread: a random value whose low 16 bits are
// replaced by a counter, so that consecutive traces of a thread share their
// upper bits; when the counter wraps, the next trace draws a new random
// value. Per thread, so no lock.
struct SpanIdGenerator {
    bool seeded = false;
    uint16_t counter = 0;
    uint64_t random = 0;
    kel::util::FastRandSeed seed{{0, 0}};

    // The next trace id of this thread.
    uint64_t next();
};

extern thread_local SpanIdGenerator tls_span_id_gen;

}  // namespace rpc
}  // namespace kel
