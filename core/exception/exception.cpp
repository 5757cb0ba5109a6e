/*
 * Builds the multi-line text reports of Exception and SystemException. Each report is built by the
 * virtual string() on its first call and stored in the shared m_cache. Later calls and what()
 * return that stored text.
 */
#include "core/exception/exception.h"

#include <sstream>

namespace kel {
namespace util {

const char* Exception::what() const noexcept {
    try {
        // string() is virtual, so a SystemException caches its longer report here. Building can
        // throw, which noexcept forbids, hence the catch.
        if (m_cache.empty()) string();
        return m_cache.c_str();
    } catch (...) {
        return "Out of memory!";
    }
}

std::string Exception::location_line() const {
    std::string location = m_location.string();
    if (location.empty()) return location;
    std::ostringstream os;
    os << "Source location: " << location << std::endl;
    return os.str();
}

std::string Exception::string() const {
    // Only the first call builds the text, so a location attached after that call never shows up
    // in it.
    if (m_cache.empty()) {
        std::ostringstream os;
        os << "Exception: " << m_message << std::endl;
        m_cache = os.str() + location_line();
    }
    return m_cache;
}

// The description is looked up now, so errno changing later does not alter the message.
SystemException::SystemException(const std::string& message, int error)
    : Exception(message), m_system_error(error), m_system_message(SystemError::description(error)) {}

std::string SystemException::string() const {
    if (m_cache.empty()) {
        std::ostringstream os;
        os << "System exception: " << m_message << std::endl;
        os << "System error: " << m_system_error << std::endl;
        os << "System message: " << m_system_message << std::endl;
        m_cache = os.str() + location_line();
    }
    return m_cache;
}

}  // namespace util
}  // namespace kel
