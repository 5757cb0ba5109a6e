#pragma once

#include <cstdarg>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/buffer/buffer.h"
#include "core/string/stream.h"
#include "rpc/codec/common/comm_message.h"

namespace kel {
namespace rpc {
namespace redis {

// The request frame of a Redis client channel: one or more commands (a
// pipeline) already encoded in the Redis serialization protocol, with the
// number of replies they will get. The first failed add sets the error flag,
// after which nothing more is added and the request refuses to serialize.
// Built by one thread, then handed to the client; not shared while built.
class RedisCommRequest : public CommMessage {
public:
    RedisCommRequest();
    ~RedisCommRequest() override;
    RedisCommRequest(const RedisCommRequest& other);
    RedisCommRequest& operator=(const RedisCommRequest& other);
    RedisCommRequest(RedisCommRequest&& other) noexcept;
    RedisCommRequest& operator=(RedisCommRequest&& other) noexcept;

    // The command text split at spaces, with quotes; '%' is literal.
    bool add_command(const std::string& command);
    bool AddCommand(const std::string& command) { return add_command(command); }
    // A printf-style command (see redis_command_formatv).
    bool add_commandv(const char* format, va_list args);
    bool AddCommandV(const char* format, va_list args) { return add_commandv(format, args); }
    bool add_command_with_args(const char* format, ...);
    // Every element one argument.
    bool add_command_by_components(const std::vector<std::string>& components);
    bool AddCommandByComponents(const std::vector<std::string>& components) {
        return add_command_by_components(components);
    }

    // Appends every encoded command to `out` and returns 1; -1 (logged) when
    // an add has failed.
    int serialize_to(kel::util::Buffer* out) override;
    // "[ERROR]" after a failed add, else the encoded bytes.
    void print(std::ostream& os) const;
    // Back to an empty request; the monitor flag stays.
    void clear();

    int command_size() const { return m_command_size; }
    // The number of replies the codec waits for; the bytes stay.
    void reset_command_size(int size) { m_command_size = size; }
    bool has_error() const { return m_has_error; }
    const kel::util::Buffer& buffer() const { return m_buf; }

    void set_tracing_key(const std::string& key) { m_tracing_key = key; }
    std::string tracing_key() const { return m_tracing_key; }
    void set_stream_id(unsigned long long id) { m_stream_id = id; }
    unsigned long long stream_id() const { return m_stream_id; }
    // Marks a request that carries MONITOR: the codec then names every
    // unsolicited reply "monitor".
    void set_monitor_flag() { m_monitor = true; }
    bool is_moniotr() const { return m_monitor; }
    void set_disable_verbose_log(bool disable) { m_disable_verbose_log = disable; }
    bool disable_verbose_log() const { return m_disable_verbose_log; }

protected:
    // Runs one encoder on the request's buffer under the error-flag rules.
    template <typename Encode>
    bool add_with(Encode&& encode) {
        if (m_has_error) {
            return false;
        }
        if (!encode(&m_buf)) {
            m_has_error = true;
            return false;
        }
        ++m_command_size;
        return true;
    }

private:
    int m_command_size = 0;
    bool m_has_error = false;
    kel::util::Buffer m_buf;
    std::string m_tracing_key;
    unsigned long long m_stream_id = 0;
    bool m_monitor = false;
    bool m_disable_verbose_log = false;
};

class RedisRequest;
std::ostream& operator<<(std::ostream& os, const RedisRequest& request);
kel::util::stream& operator<<(kel::util::stream& os, const RedisRequest& request);

}  // namespace redis
}  // namespace rpc
}  // namespace kel
