#pragma once

// Shared pieces of the codec tests: the contexts a channel would hand its
// codecs, sessions that record what a codec asks of them, and a logger that
// keeps its lines.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/threadpool/base_thread_pool.h"
#include "rpc/codec/common/codec_context.h"
#include "rpc/runtime_context.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

namespace test {

// What a channel hands a codec, built by the tests: a small real runtime
// (server name, verbose pool) and a frame limit that records its calls.
struct CodecWorld {
    std::shared_ptr<RuntimeContext> runtime = std::make_shared<RuntimeContext>();
    // (session, limit) of each frame-limit call.
    std::vector<std::pair<rpc_server_session*, std::size_t>> unpacker_limits;
};

inline CodecWorld& codec_world() {
    static CodecWorld world;
    return world;
}

// A fresh world whose runtime carries `server_name`.
inline void reset_codec_world(const std::string& server_name = std::string()) {
    codec_world() = CodecWorld();
    codec_world().runtime->set_server_name(server_name);
}

inline ServiceCodecContext service_context(rpc_server_session* session = nullptr,
                                           std::shared_ptr<void> library = nullptr) {
    ServiceCodecContext context;
    context.session = session;
    context.library = std::move(library);
    context.runtime = codec_world().runtime;
    if (session != nullptr) {
        context.limit_frame_length = [session](std::size_t max_length) {
            codec_world().unpacker_limits.emplace_back(session, max_length);
        };
    }
    return context;
}

inline ClientCodecContext client_context(rpc_client_session* session = nullptr) {
    ClientCodecContext context;
    context.session = session;
    context.runtime = codec_world().runtime;
    return context;
}

class FakeServerSession : public rpc_server_session {
public:
    explicit FakeServerSession(int communication_type) : rpc_server_session(communication_type) {}
    uint64_t wrap_id() override { return 7; }
    void wrap_start_heartbeat(int) override { ++heartbeat_starts; }
    void wrap_stop_heartbeat() override { ++heartbeat_stops; }
    void wrap_disconnect(int) override {}
    std::shared_ptr<rpc_server_session> get_shared_ptr() override { return nullptr; }

    int heartbeat_starts = 0;
    int heartbeat_stops = 0;
};

class FakeClientSession : public rpc_client_session {
public:
    explicit FakeClientSession(int communication_type) : rpc_client_session(communication_type) {}
    void wrap_stop_heartbeat() override { ++heartbeat_stops; }
    void wrap_disconnect(int, bool) override {}
    const Endpoint& get_endpoint() override { return m_endpoint; }
    std::shared_ptr<rpc_client_session> get_shared_ptr() override { return nullptr; }

    int heartbeat_stops = 0;
};

// Installs a logger that keeps every line for the object's lifetime, then
// puts the previous logger back.
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };

    LogCapture() : m_sink(std::make_shared<Sink>()) {
        m_previous = kel::util::unified_out::instance()->get();
        kel::util::unified_out::instance()->set(m_sink);
    }
    ~LogCapture() { kel::util::unified_out::instance()->set(m_previous); }

    std::vector<Line> lines() { return m_sink->lines(); }
    // The lines that contain `part`.
    std::vector<Line> matching(const std::string& part) {
        std::vector<Line> found;
        for (auto& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::string text() {
        std::string all;
        for (auto& line : lines()) {
            all.append(line.text).append("\n");
        }
        return all;
    }

private:
    class Sink : public kel::util::logger {
    public:
        void log(LogLevelType level, const std::string& text) override {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_lines.push_back(Line{static_cast<int>(level), text});
        }
        std::vector<Line> lines() {
            std::lock_guard<std::mutex> guard(m_mutex);
            return m_lines;
        }

    private:
        std::mutex m_mutex;
        std::vector<Line> m_lines;
    };

    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<kel::util::logger> m_previous;
};

}  // namespace test
}  // namespace rpc
}  // namespace kel
