#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kel {
namespace util {

// Abstract byte sink; File and Pipe supply `write`, this base adds text and
// line operations (a subclass that overrides `write` brings them back into
// scope with `using Writer::write;`). Used by one thread at a time.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = default;
    Writer(Writer&&) = default;
    Writer& operator=(const Writer&) = default;
    Writer& operator=(Writer&&) = default;
    virtual ~Writer() = default;

    // Returns the number of bytes written.
    virtual size_t write(const void* buffer, size_t size) = 0;
    virtual void flush() {}

    size_t write(const std::string& text) { return write(text.data(), text.size()); }
    // Each line followed by "\n"; stops at the first short write and returns
    // the number of lines written completely.
    size_t write(const std::vector<std::string>& lines);
};

}  // namespace util
}  // namespace kel
