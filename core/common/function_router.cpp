/*
 * Out-of-line parts of the router: the duplicate test with its error line, copying one entry out
 * of the map, and the type-mismatch warning.
 */
#include "core/common/function_router.h"

#include "core/log/log.h"

namespace kel {
namespace util {

bool function_router::check_duplicate(const std::string& key) const {
    if (m_handlers.count(key) == 0) {
        return false;
    }
    unified_out::error_out("router key:%s is already exists", key.c_str());
    return true;
}

bool function_router::get(const std::string& key, entry* out) const {
    auto it = m_handlers.find(key);
    if (it == m_handlers.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

void function_router::report_mismatch(const std::string& key) {
    unified_out::warning_out("router key:%s is registered for other argument types",
                             key.c_str());
}

}  // namespace util
}  // namespace kel
