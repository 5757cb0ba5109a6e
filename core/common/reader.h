#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel {
namespace util {

// Abstract byte source; File and Pipe supply `read`, this base turns it into
// whole-content and line operations. Used by one thread at a time.
class Reader {
public:
    Reader() = default;
    Reader(const Reader&) = default;
    Reader(Reader&&) = default;
    Reader& operator=(const Reader&) = default;
    Reader& operator=(Reader&&) = default;
    virtual ~Reader() = default;

    // Up to size bytes into buffer; 0 at the end of the source.
    virtual size_t read(void* buffer, size_t size) = 0;

    // Reads with an 8192-byte scratch until a call returns less than that.
    std::vector<uint8_t> read_all_bytes();
    std::string read_all_text();
    // The non-empty lines ended by CR or LF; text after the last line end is
    // not returned.
    std::vector<std::string> read_all_lines();
};

}  // namespace util
}  // namespace kel
