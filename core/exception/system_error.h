#pragma once

#include <string>

namespace kel {
namespace util {

// The calling thread's last system error (errno) and its description.
class SystemError {
public:
    SystemError() = delete;

    static int get_last() noexcept;
    static void set_last(int error) noexcept;
    static void clear_last() noexcept;
    // The system's text for the code (strerror_r); "0" for an empty text and
    // "Cannot convert the given system error code to the system message - N"
    // when the lookup fails.
    static std::string description(int error);
    static std::string description() { return description(get_last()); }
};

}  // namespace util
}  // namespace kel
