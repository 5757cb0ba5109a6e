#pragma once

// The one include for logging: the logger interface, the process-wide facade,
// stream-style lines, console colours and the logging statements.
//
//   KEL_LOG_ERROR << "lost " << id;      // "[function:line] lost 7" at level E
//   KEL_PLAIN_LOG(2) << "text";           // "text" at level W, no prefix
//   kel::util::unified_out::info_out("started %d", n);

#include "core/log/console.h"
#include "core/log/log_saver.h"
#include "core/log/logger.h"
#include "core/log/unified_out.h"
#include "core/string/stream.h"

#define KEL_LOG_AT(level) \
    ::kel::util::log_saver(__func__, __LINE__, ::kel::util::logger::LogLevelType(level)).fs()

#define KEL_LOG_DEBUG KEL_LOG_AT(::kel::util::logger::kDebug)
#define KEL_LOG_INFO KEL_LOG_AT(::kel::util::logger::kInfo)
#define KEL_LOG_WARN KEL_LOG_AT(::kel::util::logger::kWarning)
#define KEL_LOG_ERROR KEL_LOG_AT(::kel::util::logger::kError)
#define KEL_LOG_FATAL KEL_LOG_AT(::kel::util::logger::kFatal)

#define KEL_PLAIN_LOG(level) \
    ::kel::util::log_saver(::kel::util::logger::LogLevelType(level)).fs()
