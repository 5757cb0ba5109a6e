/*
 * Formats a location as "file:line", or gives an empty text when unset.
 */
#include "core/exception/source_location.h"

namespace kel {
namespace util {

std::string SourceLocation::string() const {
    if (empty()) return std::string();
    return std::string(m_filename) + ":" + std::to_string(m_line);
}

}  // namespace util
}  // namespace kel
