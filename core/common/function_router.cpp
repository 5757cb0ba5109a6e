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

}  // namespace util
}  // namespace kel
