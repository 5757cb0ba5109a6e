/*
 * Hands out per-thread trace ids: the upper 48 bits come from one random draw and the low 16 bits
 * from a counter.
 */
#include "rpc/tracing/span_id_generator.h"

namespace kel {
namespace rpc {

thread_local SpanIdGenerator tls_span_id_gen;

uint64_t SpanIdGenerator::next() {
    // A counter of 0 means the first call or a wrap after 65535 ids, so a fresh value is drawn.
    if (counter == 0) {
        if (!seeded) {
            kel::util::init_fast_rand_seed(&seed);
            seeded = true;
        }
        random = kel::util::fast_rand(&seed);
        counter = 1;
    }
    uint16_t c = counter;
    counter = static_cast<uint16_t>(c + 1);
    return (random & ~static_cast<uint64_t>(0xFFFF)) | c;
}

}  // namespace rpc
}  // namespace kel
