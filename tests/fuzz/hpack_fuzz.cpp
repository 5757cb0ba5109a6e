// HPACK header blocks from the wire: one decoder (its dynamic table carried
// from header to header) decodes until the block ends or fails.

#include <cstdint>

#include "core/buffer/buffer.h"
#include "fuzz/fuzz_support.h"
#include "http/v2/hpack/hpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    kel::http::HPacker decoder;
    if (decoder.init(4096) != 0) {
        return 0;
    }
    kel::util::Buffer block;
    block.append(reinterpret_cast<const char*>(data), size);
    kel::util::BufferIterator it(&block);
    while (!it.empty()) {
        kel::http::HPacker::Header header;
        if (decoder.decode(it, &header) <= 0) {
            break;
        }
    }
    return 0;
}
