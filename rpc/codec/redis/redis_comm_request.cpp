/*
 * Implements the request frame of a Redis client channel on top of the encoders in redis_command.
 * Each add_* call passes one encoder to add_with, which appends the encoded command to m_buf and
 * counts it, or sets the sticky error flag. serialize_to then hands the whole buffer to the
 * transport, and print shows it in logs. The copy and move constructors start from a default-built
 * CommMessage base, carry over only type_name from it, and take every own field by hand.
 */
#include "rpc/codec/redis/redis_comm_request.h"

#include <sstream>
#include <utility>

#include "core/log/log.h"
#include "rpc/codec/redis/redis_command.h"
#include "rpc/codec/redis/redis_request.h"

namespace kel {
namespace rpc {
namespace redis {

RedisCommRequest::RedisCommRequest() { type_name = "RedisCommRequest"; }

RedisCommRequest::~RedisCommRequest() = default;

// The new buffer starts empty, so appending the other's bytes gives an equal copy without sharing
// the other object's Buffer.
RedisCommRequest::RedisCommRequest(const RedisCommRequest& other)
    : CommMessage(),
      m_command_size(other.m_command_size),
      m_has_error(other.m_has_error),
      m_tracing_key(other.m_tracing_key),
      m_stream_id(other.m_stream_id),
      m_monitor(other.m_monitor),
      m_disable_verbose_log(other.m_disable_verbose_log) {
    type_name = other.type_name;
    m_buf.append(other.m_buf);
}

RedisCommRequest& RedisCommRequest::operator=(const RedisCommRequest& other) {
    if (this != &other) {
        type_name = other.type_name;
        m_command_size = other.m_command_size;
        m_has_error = other.m_has_error;
        // Clearing first makes the append replace this request's bytes instead of adding the
        // other's commands after them.
        m_buf.clear();
        m_buf.append(other.m_buf);
        m_tracing_key = other.m_tracing_key;
        m_stream_id = other.m_stream_id;
        m_monitor = other.m_monitor;
        m_disable_verbose_log = other.m_disable_verbose_log;
    }
    return *this;
}

RedisCommRequest::RedisCommRequest(RedisCommRequest&& other) noexcept
    : CommMessage(),
      m_command_size(other.m_command_size),
      m_has_error(other.m_has_error),
      m_buf(std::move(other.m_buf)),
      m_tracing_key(std::move(other.m_tracing_key)),
      m_stream_id(other.m_stream_id),
      m_monitor(other.m_monitor),
      m_disable_verbose_log(other.m_disable_verbose_log) {
    type_name = other.type_name;
    // The scalars are reset so the moved-from request reports no commands and no error; its buffer
    // and tracing key are left as their own moves leave them.
    other.m_command_size = 0;
    other.m_has_error = false;
    other.m_stream_id = 0;
    other.m_monitor = false;
    other.m_disable_verbose_log = false;
}

RedisCommRequest& RedisCommRequest::operator=(RedisCommRequest&& other) noexcept {
    if (this != &other) {
        m_command_size = other.m_command_size;
        m_has_error = other.m_has_error;
        m_buf = std::move(other.m_buf);
        m_tracing_key = std::move(other.m_tracing_key);
        m_stream_id = other.m_stream_id;
        m_monitor = other.m_monitor;
        m_disable_verbose_log = other.m_disable_verbose_log;
        other.m_command_size = 0;
        other.m_has_error = false;
        other.m_stream_id = 0;
        other.m_monitor = false;
        other.m_disable_verbose_log = false;
    }
    return *this;
}

bool RedisCommRequest::add_command(const std::string& command) {
    // The lambda captures by reference, which is sound because add_with calls it before returning.
    return add_with([&](kel::util::Buffer* out) { return redis_command_no_format(out, command); });
}

bool RedisCommRequest::add_commandv(const char* format, va_list args) {
    // redis_command_formatv works on its own va_copy, so the caller's args is not advanced by this
    // call.
    return add_with([&](kel::util::Buffer* out) { return redis_command_formatv(out, format, args); });
}

bool RedisCommRequest::add_command_with_args(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // args is started and ended here around its single use, as va_start requires within the
    // variadic function itself.
    const bool ok = add_commandv(format, args);
    va_end(args);
    return ok;
}

bool RedisCommRequest::add_command_by_components(const std::vector<std::string>& components) {
    return add_with(
        [&](kel::util::Buffer* out) { return redis_command_by_components(out, components); });
}

int RedisCommRequest::serialize_to(kel::util::Buffer* out) {
    // Once any add has failed, the request is refused as a whole, even though the commands added
    // before the failure are still in m_buf.
    if (m_has_error) {
        KEL_LOG_ERROR << "Reject serialization due to error in add_command";
        return -1;
    }
    // A null out is not treated as an error: the call still returns 1 and writes nothing.
    if (out != nullptr) {
        out->append(m_buf);
    }
    return 1;
}

void RedisCommRequest::print(std::ostream& os) const {
    if (m_has_error) {
        os << "[ERROR]";
        return;
    }
    // The RESP bytes go out raw, CR LF included, with no escaping.
    os.write(m_buf.read_addr(), static_cast<std::streamsize>(m_buf.size()));
}

// m_monitor is not reset, so a request marked for MONITOR keeps the mark across clear.
void RedisCommRequest::clear() {
    m_command_size = 0;
    m_has_error = false;
    m_buf.clear();
    m_tracing_key.clear();
    m_stream_id = 0;
    m_disable_verbose_log = false;
}

std::ostream& operator<<(std::ostream& os, const RedisRequest& request) {
    request.print(os);
    return os;
}

kel::util::stream& operator<<(kel::util::stream& os, const RedisRequest& request) {
    // print only writes to a std::ostream, so the text is built in a string stream first and then
    // passed to the kel stream.
    std::ostringstream text;
    request.print(text);
    os << text.str();
    return os;
}

}  // namespace redis
}  // namespace rpc
}  // namespace kel
