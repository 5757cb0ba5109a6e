#pragma once

// Shared pieces of the codec tests: the stand-ins the test binary links in
// place of the codecs' road to channels and server (fake_codec_link.cpp),
// sessions that record what a codec asks of them, and a logger that keeps
// its lines.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/threadpool/base_thread_pool.h"
#include "rpc/transports/rpc_session.h"

namespace kel {
namespace rpc {

class ClientChannel;
class ServiceChannel;

namespace test {

// What the codecs reach through their channel: its session and context.
struct FakeServiceChannel {
    rpc_server_session* session = nullptr;
    std::shared_ptr<void> context;
};
struct FakeClientChannel {
    rpc_client_session* session = nullptr;
};

// The codecs' channel arguments are opaque to them and only handed back to
// the link functions, which turn them into the fakes again.
inline ServiceChannel* as_channel(FakeServiceChannel& fake) {
    return reinterpret_cast<ServiceChannel*>(&fake);
}
inline ClientChannel* as_channel(FakeClientChannel& fake) {
    return reinterpret_cast<ClientChannel*>(&fake);
}

// The answers of the link functions; reset by every fixture.
struct LinkState {
    std::string server_name;
    std::shared_ptr<kel::util::base::ThreadPool> verbose_pool;
    // (session, limit) of each set_unpacker_max_length call.
    std::vector<std::pair<rpc_server_session*, std::size_t>> unpacker_limits;
};
LinkState& link_state();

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
