#include "core/log/unified_out.h"

#include <cstdarg>
#include <cstdlib>

namespace kel {
namespace util {

unified_out* unified_out::s_instance = nullptr;
bool unified_out::s_unified_out_destroy = false;

unified_out::unified_out() : m_logger(std::make_shared<logger>()) {}

std::mutex& unified_out::get_mutex() {
    static std::mutex mutex;
    return mutex;
}

unified_out* unified_out::instance() {
    if (s_instance) return s_instance;
    std::lock_guard<std::mutex> lock(get_mutex());
    if (!s_instance) {
        s_instance = new unified_out();
        std::atexit(&unified_out::destroy);
    }
    return s_instance;
}

unified_out* unified_out::get_instance() {
    return s_unified_out_destroy ? nullptr : instance();
}

void unified_out::destroy() {
    s_unified_out_destroy = true;
    delete s_instance;
    s_instance = nullptr;
}

void unified_out::set(std::shared_ptr<logger> l) {
    if (l) m_logger = std::move(l);
}

void unified_out::out(logger::LogLevelType level, const char* fmt, va_list args) {
    if (s_unified_out_destroy) return;
    // A copy keeps the logger alive should another thread install a new one.
    std::shared_ptr<logger> l = instance()->get();
    if (l) l->logv(level, fmt, args);
}

#define KEL_UNIFIED_OUT(name, level)           \
    void unified_out::name(const char* fmt, ...) { \
        va_list args;                              \
        va_start(args, fmt);                       \
        out(level, fmt, args);                     \
        va_end(args);                              \
    }

KEL_UNIFIED_OUT(debug_out, logger::kDebug)
KEL_UNIFIED_OUT(info_out, logger::kInfo)
KEL_UNIFIED_OUT(warning_out, logger::kWarning)
KEL_UNIFIED_OUT(error_out, logger::kError)
KEL_UNIFIED_OUT(fatal_out, logger::kFatal)

#undef KEL_UNIFIED_OUT

}  // namespace util
}  // namespace kel
