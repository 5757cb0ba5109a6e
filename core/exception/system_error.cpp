/*
 * Wraps errno and turns error codes into text with strerror_r.
 */
#include "core/exception/system_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kel {
namespace util {

namespace {

// strerror_r comes in two flavours; both end up as "text in buffer or fail".
[[maybe_unused]] bool lookup(int result, char*) { return result == 0; }
// The char* form may return a pointer to a string it does not store in buffer, so that text is
// copied into it. The 1024 matches the buffer in description().
[[maybe_unused]] bool lookup(const char* result, char* buffer) {
    if (result == nullptr) return false;
    if (result != buffer) std::snprintf(buffer, 1024, "%s", result);
    return true;
}

}  // namespace

int SystemError::get_last() noexcept { return errno; }

void SystemError::set_last(int error) noexcept { errno = error; }

void SystemError::clear_last() noexcept { errno = 0; }

std::string SystemError::description(int error) {
    char buffer[1024];
    // Zeroing first means a lookup that writes nothing leaves an empty text, which becomes "0"
    // below.
    std::memset(buffer, 0, sizeof(buffer));
    if (!lookup(::strerror_r(error, buffer, sizeof(buffer)), buffer)) {
        char fallback[128];
        std::snprintf(fallback, sizeof(fallback),
                      "Cannot convert the given system error code to the system message - %d", error);
        return fallback;
    }
    if (buffer[0] == '\0') return "0";
    return buffer;
}

}  // namespace util
}  // namespace kel
