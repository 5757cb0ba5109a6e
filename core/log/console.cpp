/*
 * Maps colour values to fixed 8-byte ANSI escape strings and writes them to stdout through stdio,
 * gated by one process-wide relaxed atomic switch. set_color writes the background escape before
 * the foreground one, and restore writes the reset entry, then the white foreground.
 */
#include "core/log/console.h"

#include <atomic>
#include <cstdio>

namespace kel {
namespace util {

namespace {

// Every entry of both tables must be exactly this many bytes, because fwrite copies this count and
// ignores the terminator.
constexpr size_t kEscapeSize = 8;

const char* const kForeground[16] = {
    "\033[22;30m", "\033[22;34m", "\033[22;32m", "\033[22;36m",
    "\033[22;31m", "\033[22;35m", "\033[22;33m", "\033[22;37m",
    "\033[01;30m", "\033[01;34m", "\033[01;32m", "\033[01;36m",
    "\033[01;31m", "\033[01;35m", "\033[01;33m", "\033[01;37m",
};

// Background 0 is the reset sequence, not a black background.
const char* const kBackground[16] = {
    "\033[00000m", "\033[02;44m", "\033[02;42m", "\033[02;46m",
    "\033[02;41m", "\033[02;45m", "\033[02;43m", "\033[02;47m",
    "\033[00;40m", "\033[00;44m", "\033[00;42m", "\033[00;46m",
    "\033[00;41m", "\033[00;45m", "\033[00;43m", "\033[00;47m",
};

}  // namespace

const char* Console::foreground_escape(Color color) {
    // The mask keeps any value in range: 17 selects entry 1, and -1, cast to 0xFFFFFFFF, selects
    // 15.
    return kForeground[static_cast<uint32_t>(color) & 15];
}

const char* Console::background_escape(Color color) {
    return kBackground[static_cast<uint32_t>(color) & 15];
}

namespace {

std::atomic<bool> s_enabled{true};

}  // namespace

void Console::set_enabled(bool enabled) { s_enabled.store(enabled, std::memory_order_relaxed); }

bool Console::is_enabled() { return s_enabled.load(std::memory_order_relaxed); }

void Console::set_color(Color foreground, Color background) {
    if (!is_enabled()) {
        return;
    }
    std::fwrite(background_escape(background), 1, kEscapeSize, stdout);
    std::fwrite(foreground_escape(foreground), 1, kEscapeSize, stdout);
}

void Console::restore() {
    if (!is_enabled()) {
        return;
    }
    std::fwrite(kBackground[0], 1, kEscapeSize, stdout);
    std::fwrite(kForeground[7], 1, kEscapeSize, stdout);
}

}  // namespace util
}  // namespace kel
