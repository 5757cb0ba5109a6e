/*
 * Formats the full report: the message, whichever paths are set, the error number with its text,
 * and the throw site.
 */
#include "core/fs/file_system_exception.h"

#include <sstream>

namespace kel {
namespace util {

std::string FileSystemException::string() const {
  // Built on the first call only, so attach() calls made after that do not change the cached
  // report.
  if (m_cache.empty()) {
    std::ostringstream os;
    os << "File system exception: " << m_message << std::endl;
    if (!m_path.empty()) os << "File system path: " << m_path.string() << std::endl;
    if (!m_source.empty()) os << "File system source path: " << m_source.string() << std::endl;
    if (!m_destination.empty()) os << "File system destination path: " << m_destination.string() << std::endl;
    os << "System error: " << m_system_error << std::endl;
    os << "System message: " << m_system_message << std::endl;
    m_cache = os.str() + location_line();
  }
  return m_cache;
}

}  // namespace util
}  // namespace kel
