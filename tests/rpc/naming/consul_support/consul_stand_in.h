#pragma once

// The Consul stand-in agent (consul_stand_in.py beside this file) run for a
// test: started on a free loopback port in a folder of its own, it records
// every request it gets; the test reads the records and scripts answers.
// Used from the test's thread only.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/server/e2e_support.h"
#include "support/output_of.h"
#include "support/peer_process.h"

namespace kel_test {

// One request as the stand-in saw it.
struct AgentRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    nlohmann::json headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->get<std::string>();
    }
    bool has_header(const std::string& name) const { return headers.contains(name); }
};

// Polls `done` every 5 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class ConsulStandIn {
public:
    // Starts the agent; port() is 0 when it did not come up.
    explicit ConsulStandIn(const std::string& token = std::string()) {
        std::vector<std::string> argv = {KEL_PEER_PYTHON,
                                         std::string(KEL_SOURCE_DIR) +
                                             "/tests/rpc/naming/consul_support/consul_stand_in.py",
                                         m_dir.path};
        if (!token.empty()) {
            argv.push_back("--token");
            argv.push_back(token);
        }
        m_process = std::make_unique<PeerProcess>(argv, m_dir.path + "/agent.log");
        eventually([this] {
            std::ifstream in(m_dir.path + "/agent.port");
            return static_cast<bool>(in >> m_port);
        });
    }

    int port() const { return m_port; }
    const std::string& dir() const { return m_dir.path; }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

    // Every recorded request, in arrival order.
    std::vector<AgentRequest> requests() const {
        std::vector<AgentRequest> out;
        std::ifstream in(m_dir.path + "/requests.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
            if (doc.is_discarded()) {
                continue;  // a line being written
            }
            AgentRequest request;
            request.method = doc["method"].get<std::string>();
            request.path = doc["path"].get<std::string>();
            for (const auto& pair : doc["query"]) {
                request.query.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
            request.headers = doc["headers"];
            request.body = doc["body"].get<std::string>();
            out.push_back(std::move(request));
        }
        return out;
    }

    // The recorded requests of that method whose path starts with `prefix`.
    std::vector<AgentRequest> requests_to(const std::string& method,
                                          const std::string& prefix) const {
        std::vector<AgentRequest> out;
        for (AgentRequest& request : requests()) {
            if (request.method == method && request.path.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(std::move(request));
            }
        }
        return out;
    }

    // Waits until at least `count` such requests arrived.
    bool wait_requests(const std::string& method, const std::string& prefix, size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        return eventually([&] { return requests_to(method, prefix).size() >= count; }, limit);
    }

    // The next `times` requests of that method and path ("*" at the end: a
    // prefix) get `status` and `body`.
    bool script(const std::string& method, const std::string& path, int status,
                const std::string& body = std::string(), int times = 1) const {
        nlohmann::json doc = {
            {"method", method}, {"path", path}, {"status", status}, {"body", body}, {"times", times}};
        return control("script", doc);
    }

    // Appends one raw row (any JSON value) to the catalog.
    bool add_row(const nlohmann::json& row) const { return control("row", row); }

private:
    bool control(const std::string& what, const nlohmann::json& doc) const {
        const std::string file = m_dir.path + "/control.json";
        {
            std::ofstream out(file, std::ios::trunc);
            out << doc.dump();
        }
        const std::string status =
            output_of("curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST --data-binary @'" +
                      file + "' 'http://127.0.0.1:" + std::to_string(m_port) + "/_stand_in/" +
                      what + "'");
        return status == "200";
    }

    TempDir m_dir;
    std::unique_ptr<PeerProcess> m_process;
    int m_port = 0;
};

}  // namespace kel_test
