#pragma once

// The python3-zmq peer of the bus tests (peers/bus_peer.py), started in one
// of its modes with its JSON-line output in a scratch file.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peer_process.h"
#include "support/scratch.h"

namespace kel_test {

inline std::string tcp_endpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

class BusPeer {
public:
    BusPeer(const Scratch& scratch, const std::vector<std::string>& args, const std::string& name = "peer")
        : m_path(scratch.path(name + ".out")) {
        std::vector<std::string> argv = {KEL_PEER_PYTHON, "-u",
                                         std::string(KEL_SOURCE_DIR) + "/tests/mq/zmq/peers/bus_peer.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        m_process = std::make_unique<PeerProcess>(argv, m_path);
    }

    bool started() const { return m_process && m_process->started(); }
    void stop() { m_process->stop(); }
    int wait_exit(int timeout_ms) { return m_process->wait(timeout_ms); }

    // Every JSON line printed so far.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> found;
        std::ifstream in(m_path);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) {
                found.push_back(std::move(j));
            }
        }
        return found;
    }

    // The first event accepted by `match`, waiting up to `timeout_ms`.
    nlohmann::json wait_event(const std::function<bool(const nlohmann::json&)>& match,
                              int timeout_ms = 10000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (const auto& e : events()) {
                if (match(e)) {
                    return e;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return nlohmann::json();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    nlohmann::json wait_event(const std::string& name, int timeout_ms = 10000) const {
        return wait_event([&](const nlohmann::json& e) { return e.value("event", "") == name; },
                          timeout_ms);
    }

    std::string raw_output() const { return m_process->output(); }

private:
    std::string m_path;
    std::unique_ptr<PeerProcess> m_process;
};

// Polls `cond` every 5 ms up to `timeout_ms`.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// CPU time (user + system) of this process in clock ticks, from /proc.
inline long long process_cpu_ticks() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return utime + stime;
}

}  // namespace kel_test
