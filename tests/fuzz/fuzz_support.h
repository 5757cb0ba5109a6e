#pragma once

// Small helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log/log.h"

namespace kel {
namespace fuzz {

// Silences the framework's log lines: targets log on nearly every input.
void quiet_logs();

// Splits the input into pieces at a chosen byte so that parsers see their
// bytes arrive in more than one read: the first byte gives the piece size.
template <typename Fn>
void in_pieces(const uint8_t* data, size_t size, Fn&& feed) {
    if (size == 0) {
        return;
    }
    const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
    ++data;
    --size;
    for (size_t pos = 0; pos < size; pos += piece) {
        if (!feed(reinterpret_cast<const char*>(data) + pos, piece < size - pos ? piece : size - pos)) {
            return;
        }
    }
}

}  // namespace fuzz
}  // namespace kel
