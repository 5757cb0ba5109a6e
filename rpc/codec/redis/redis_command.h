#pragma once

// Encoders of Redis commands into the client request form of the Redis
// serialization protocol: an array of bulk strings, "*<count>\r\n" followed by
// "$<length>\r\n<bytes>\r\n" per argument. Each writes one whole command to
// the end of `out`, or nothing at all when it fails. Pure functions, callable
// from any thread.

#include <cstdarg>
#include <string>
#include <vector>

#include "core/buffer/buffer.h"

namespace kel {
namespace rpc {
namespace redis {

// A printf-style command: the text is split into arguments at spaces outside
// single or double quotes, quotes group (a backslash before the closing quote
// character keeps it), and the conversions %s (const char*), %b (pointer and
// size_t length), %% and the printf integer and floating-point conversions
// append to the current argument without ever splitting it. False (nothing
// written) for a null buffer or format, an unclosed quote or an unsupported
// conversion.
bool redis_command_formatv(kel::util::Buffer* out, const char* format, va_list args);
bool redis_command_format(kel::util::Buffer* out, const char* format, ...);
// The same splitting and quoting with no conversions: '%' is literal. False
// for a null buffer or an empty text.
bool redis_command_no_format(kel::util::Buffer* out, const std::string& command);
// Every element one argument, byte for byte. False for an empty list.
bool redis_command_by_components(kel::util::Buffer* out, const std::vector<std::string>& components);

}  // namespace redis
}  // namespace rpc
}  // namespace kel
