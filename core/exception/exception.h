#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/exception/fatal.h"
#include "core/exception/source_location.h"
#include "core/exception/stack_trace.h"
#include "core/exception/system_error.h"

namespace kel {
namespace util {

// Base of the foundation's exceptions. Carries a message and the source
// location of its throw site; what() is the whole multi-line report, built
// once by the virtual string() and cached. Used by one thread at a time.
//
// Throw with the location attached:
//   KEL_THROW(SystemException("Cannot open the file!", SystemError::get_last()));
class Exception : public std::exception {
public:
    explicit Exception(const std::string& message) : m_message(message) {}
    ~Exception() override = default;

    // The cached report; "Out of memory!" when it cannot be built.
    const char* what() const noexcept override;
    // "Exception: " + message, then "Source location: " + location when set,
    // each line ended by a newline.
    virtual std::string string() const;

    const std::string& message() const noexcept { return m_message; }
    const SourceLocation& location() const noexcept { return m_location; }

    // Attaches the throw site (before the first what()).
    Exception& attach(const SourceLocation& location) noexcept {
        m_location = location;
        return *this;
    }

protected:
    // The location line, or nothing when the location is empty.
    std::string location_line() const;

    mutable std::string m_cache;
    std::string m_message;
    SourceLocation m_location;
};

// A wrong argument (for example a malformed UUID text).
class ArgumentException : public Exception {
public:
    using Exception::Exception;
};

// A failed system call: adds the error number and the system's text for it.
class SystemException : public Exception {
public:
    // Throw sites pass SystemError::get_last().
    SystemException(const std::string& message, int error);
    explicit SystemException(const std::string& message)
        : SystemException(message, SystemError::get_last()) {}

    // "System exception: ", "System error: ", "System message: " and
    // "Source location: " lines.
    std::string string() const override;

    int system_error() const noexcept { return m_system_error; }
    const std::string& system_message() const noexcept { return m_system_message; }

protected:
    int m_system_error;
    std::string m_system_message;
};

// `location + exception` attaches the location and yields the exception with
// its own static type, ready to throw.
template <class T, class = std::enable_if_t<std::is_base_of<Exception, std::decay_t<T>>::value>>
std::decay_t<T> operator+(const SourceLocation& location, T&& e) {
    std::decay_t<T> copy(std::forward<T>(e));
    copy.attach(location);
    return copy;
}

}  // namespace util
}  // namespace kel

// Throws the exception with this statement's source location attached.
#define KEL_THROW(...) throw(KEL_SOURCE_LOCATION + (__VA_ARGS__))
