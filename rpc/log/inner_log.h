#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/timer/timer_manager.h"

namespace kel {
namespace util {
class EventLoop;
}  // namespace util

namespace rpc {
namespace log {

class Log;

// The pieces the server puts together when it replaces the console with its
// named log file. Called on the thread that starts the server.

// Bytes per file of a size given in MiB (0: daily files). The shift runs in
// 64 bits, so sizes of 2048 MiB and more stay exact; a negative size means
// daily files too.
unsigned long log_size_in_bytes(int max_size_mib);

// The delay from `now` to the first run of the hourly log tick: whole
// seconds until the next local midnight, plus one, so that the tick falls
// within the first second of the new day.
std::chrono::seconds first_log_tick_delay(std::chrono::system_clock::time_point now);

// Makes the named log `directory` + name + ".log" (an empty directory: the
// default one) and, when it opens, installs it as the process logger with
// the level the previous process logger had. Null, with the previous
// logger left in place, when the log cannot be created.
std::shared_ptr<Log> install_inner_log(const std::string& directory, const std::string& name,
                                       int max_files, int max_size_mib);

// Schedules on `loop` the hourly tick that logs "create and delete expired
// logs! " + server name, first run just after the next local midnight.
// The tick runs on the loop's thread. An empty id when `loop` is null.
util::TimerId schedule_log_tick(util::EventLoop* loop, const std::string& server_name);

}  // namespace log
}  // namespace rpc
}  // namespace kel
