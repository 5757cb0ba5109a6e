/*
 * Builds whole-content reads on the pure virtual read: bytes are gathered chunk by chunk, then
 * turned into text or split into lines.
 */
#include "core/common/reader.h"

namespace kel {
namespace util {

namespace {
constexpr size_t kChunkSize = 8192;
}

std::vector<uint8_t> Reader::read_all_bytes() {
    std::vector<uint8_t> result;
    uint8_t chunk[kChunkSize];
    size_t got;
    do {
        got = read(chunk, kChunkSize);
        result.insert(result.end(), chunk, chunk + got);
    } while (got == kChunkSize);
    return result;
}

std::string Reader::read_all_text() {
    std::vector<uint8_t> bytes = read_all_bytes();
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Reader::read_all_lines() {
    std::vector<uint8_t> bytes = read_all_bytes();
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t byte : bytes) {
        if (byte == '\r' || byte == '\n') {
            // Empty lines are skipped, so a CR LF pair ends only one line.
            if (!line.empty()) {
                lines.push_back(line);
                line.clear();
            }
        } else {
            line.push_back(static_cast<char>(byte));
        }
    }
    return lines;
}

}  // namespace util
}  // namespace kel
