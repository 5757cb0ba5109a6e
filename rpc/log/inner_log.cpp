/*
 * Sizes, installs and times the server's named log. Sizes convert from MiB, and the new Log takes
 * over the process logger while keeping its level. A repeating timer on an event loop then marks
 * each hour, starting just after local midnight.
 */
#include "rpc/log/inner_log.h"

#include <time.h>

#include <ctime>

#include "core/log/log.h"
#include "core/timer/event_loop.h"
#include "rpc/log/log.h"

namespace kel {
namespace rpc {
namespace log {

unsigned long log_size_in_bytes(int max_size_mib) {
    // Log treats a max size of 0 as daily rotation, so negative sizes fall into the same case.
    if (max_size_mib <= 0) return 0;
    // Shifting by 20 multiplies by 1048576: 10 MiB gives 10485760 bytes.
    return static_cast<unsigned long>(max_size_mib) << 20;
}

std::chrono::seconds first_log_tick_delay(std::chrono::system_clock::time_point now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm date;
    ::localtime_r(&seconds, &date);
    // mktime normalizes an overflowing day, so 31 January + 1 becomes 1 February; tm_isdst -1 lets
    // it decide daylight saving for that midnight.
    date.tm_mday += 1;
    date.tm_hour = 0;
    date.tm_min = 0;
    date.tm_sec = 0;
    date.tm_isdst = -1;
    auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&date));
    // At 23:59:30 the result is 30 + 1 = 31 seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(midnight - now) + std::chrono::seconds(1);
}

std::shared_ptr<Log> install_inner_log(const std::string& directory, const std::string& name,
                                       int max_files, int max_size_mib) {
    util::unified_out* out = util::unified_out::instance();
    std::shared_ptr<util::logger> previous = out->get();
    // With no previous logger, the new log starts at debug.
    util::logger::LogLevelType level = previous ? previous->get_level() : util::logger::kDebug;

    auto log = std::make_shared<Log>(directory, name, static_cast<unsigned short>(max_files),
                                     log_size_in_bytes(max_size_mib));
    if (!log->is_open()) return nullptr;
    out->set(log);
    // Applied through Log::set_level, which also sets the spdlog logger's level and flush
    // threshold.
    log->set_level(level);
    return log;
}

util::TimerId schedule_log_tick(util::EventLoop* loop, const std::string& server_name) {
    if (loop == nullptr) return util::TimerId();
    // The delay is measured on the system clock but added to the loop's own clock.
    auto first = util::EventLoop::clock::now() + first_log_tick_delay(std::chrono::system_clock::now());
    // server_name is captured by value, so the tick does not depend on the caller's string.
    return loop->schedule_at_with_repeat<-1>(first, std::chrono::hours(1), [server_name]() {
        util::unified_out::info_out("create and delete expired logs! %s", server_name.c_str());
    });
}

}  // namespace log
}  // namespace rpc
}  // namespace kel
