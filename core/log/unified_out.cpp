#include "core/log/unified_out.h"

#include <cstdarg>
#include <cstdlib>

namespace kel {
namespace util {

std::atomic<unified_out*> unified_out::s_instance{nullptr};
std::atomic<bool> unified_out::s_unified_out_destroy{false};

unified_out::unified_out() : m_logger(std::make_shared<logger>()) {}

std::mutex& unified_out::get_mutex() {
    static std::mutex mutex;
    return mutex;
}

unified_out* unified_out::instance() {
    unified_out* existing = s_instance.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    std::lock_guard<std::mutex> lock(get_mutex());
    existing = s_instance.load(std::memory_order_relaxed);
    if (existing == nullptr) {
        existing = new unified_out();
        s_instance.store(existing, std::memory_order_release);
        std::atexit(&unified_out::destroy);
    }
    return existing;
}

unified_out* unified_out::get_instance() {
    return s_unified_out_destroy.load(std::memory_order_acquire) ? nullptr : instance();
}

void unified_out::destroy() {
    // Threads that outlive exit (I/O threads of objects nobody stopped) may
    // still be inside a log call: the holder and its logger stay, only new
    // lines are dropped from here on.
    s_unified_out_destroy.store(true, std::memory_order_release);
}

void unified_out::set(std::shared_ptr<logger> l) {
    if (l) std::atomic_store(&m_logger, std::move(l));
}

std::shared_ptr<logger> unified_out::get() const {
    return std::atomic_load(&m_logger);
}

void unified_out::out(logger::LogLevelType level, const char* fmt, va_list args) {
    if (s_unified_out_destroy.load(std::memory_order_acquire)) return;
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
