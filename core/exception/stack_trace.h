#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kel {
namespace util {

// The calling thread's stack as a list of return addresses, innermost first,
// with a text form for fatal reports and crash dumps. Capture does no symbol
// lookup; it is safe from any thread.
class StackTrace {
public:
    struct Frame {
        void* address = nullptr;
        std::string module;
        std::string function;
        std::string filename;
        int line = 0;

        // "0x%016X: module!function file(line)" with placeholders.
        std::string string() const;
    };

    // Captures the stack without this constructor's frame and the next
    // `skip` frames (its innermost callers).
    explicit StackTrace(int skip = 0);

    const std::vector<Frame>& frames() const noexcept { return m_frames; }
    // Every frame followed by a newline.
    std::string string() const;

private:
    std::vector<Frame> m_frames;
};

std::ostream& operator<<(std::ostream& os, const StackTrace::Frame& frame);
std::ostream& operator<<(std::ostream& os, const StackTrace& trace);

}  // namespace util
}  // namespace kel
