/*
 * Captures return addresses with backtrace() and prints frames as "address: module!function
 * file(line)".
 */
#include "core/exception/stack_trace.h"

#include <execinfo.h>

#include <iomanip>
#include <mutex>
#include <ostream>
#include <sstream>

namespace kel {
namespace util {

namespace {

constexpr int kMaxFrames = 1024;

std::recursive_mutex& capture_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

}  // namespace

// noinline keeps this constructor as a real frame, and the extra 1 below drops it: with 10
// addresses and skip 2, n is 7, copied from addresses[3] to addresses[9]. When n is below 1 the
// trace stays empty.
__attribute__((noinline)) StackTrace::StackTrace(int skip) {
    void* addresses[kMaxFrames];
    int collected = ::backtrace(addresses, kMaxFrames);
    std::lock_guard<std::recursive_mutex> lock(capture_mutex());
    int n = collected - skip - 1;
    if (n >= 1) {
        m_frames.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) m_frames[static_cast<size_t>(i)].address = addresses[skip + 1 + i];
    }
}

std::string StackTrace::Frame::string() const {
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::string StackTrace::string() const {
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const StackTrace::Frame& frame) {
    // The caller's stream flags are restored after the hex address, so hex and uppercase do not
    // leak into later output.
    std::ios_base::fmtflags flags = os.flags();
    os << "0x" << std::hex << std::uppercase << std::setfill('0') << std::setw(16)
       << reinterpret_cast<uintptr_t>(frame.address);
    os.flags(flags);
    os << ": " << (frame.module.empty() ? "<unknown>" : frame.module) << '!'
       << (frame.function.empty() ? "??" : frame.function) << ' ' << frame.filename;
    if (frame.line > 0) os << '(' << frame.line << ')';
    return os;
}

std::ostream& operator<<(std::ostream& os, const StackTrace& trace) {
    for (const auto& frame : trace.frames()) os << frame << std::endl;
    return os;
}

}  // namespace util
}  // namespace kel
