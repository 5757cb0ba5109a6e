// Helper program of the name-service tests: a name service "rpc.name_service"
// hosted on the framework's own server, in a process of its own.
//
//   name_server DIR PORT EXPIRY_MS [PULL_ADDR PUB_ADDR]
//     Serves "rpc.name_service" on 127.0.0.1:PORT and writes PORT to
//     DIR/name_server.port once started. With the two bus addresses the
//     server joins the bus under the name "rpc.name_service". Runs until its
//     standard input ends.
//
// "Keepalive" (one-way KeepaliveInfoReq) registers or refreshes one
// endpoint of a service for EXPIRY_MS; "GetEndpoints" answers the live
// endpoints of a service. Every endpoint that appears or expires is
// announced as a ServiceInfo (status open or close): on the bus under the
// topic "topic.push.endpoint" with the service name as suffix, and to the
// channels that subscribed "topic.push.endpoint.<service>". Each Keepalive,
// each GetEndpoints ("get SERVICE") and each announcement is printed as one
// line on standard output.
//
// A file DIR/name_server.seed, when present, holds registrations made
// before the service listens, one "SERVICE ENDPOINT" per line (living
// EXPIRY_MS like any other), so that the first answer a caller can get
// already lists them.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/time/timestamp.h"
#include "rpc/closure.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "support/helper_io.h"

namespace {

namespace ns = kel::rpc::name_service;
using Clock = std::chrono::steady_clock;

const char kTopic[] = "topic.push.endpoint";

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Handlers run on the service's worker threads, the sweep on its own thread;
// the registrations are guarded by m_mutex, announcements are made outside
// it.
class NameService : public kel::rpc::ServiceBase {
public:
    NameService(kel::rpc::Server* server, bool bus, int expiry_ms)
        : m_server(server), m_bus(bus), m_expiry(expiry_ms) {
        set_service_name("rpc.name_service", "");
        register_cb_fire_forget<ns::KeepaliveInfoReq>("Keepalive", &NameService::keepalive, this);
        register_cb<ns::QueryServiceListReq, ns::QueryServiceListRsp>(
            "GetEndpoints", &NameService::get_endpoints, this);
    }

    void keepalive(std::shared_ptr<ns::KeepaliveInfoReq> req) {
        const std::string ep = kel::rpc::endpoint_to_string(req->endpoint());
        say("keepalive " + req->service_name() + " " + ep + " " +
            std::to_string(req->process_id()));
        enter(*req);
    }

    // Registers or refreshes one endpoint; a new one is announced when
    // `tell` is set (nobody listens yet to the seeded ones).
    void enter(const ns::KeepaliveInfoReq& req, bool tell = true) {
        const std::string ep = kel::rpc::endpoint_to_string(req.endpoint());
        const std::string key = req.service_name() + " " + ep;
        ns::ServiceInfo opened;
        bool fresh = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_records.find(key);
            if (it == m_records.end()) {
                Record record;
                record.info.set_service_name(req.service_name());
                *record.info.mutable_endpoint() = req.endpoint();
                record.info.set_service_type(req.service_type());
                record.info.set_service_group(req.service_group());
                record.info.set_weight(req.weight());
                record.info.set_provider_type(req.provider_type());
                record.info.set_service_version(req.service_version());
                record.info.set_start_time(req.start_time());
                record.info.set_process_id(req.process_id());
                record.info.set_status(ns::kStatusOpen);
                it = m_records.emplace(key, record).first;
                fresh = true;
            }
            it->second.info.set_update_time(kel::util::Timestamp::utc());
            it->second.deadline = Clock::now() + m_expiry;
            opened = it->second.info;
        }
        if (fresh && tell) {
            announce(opened);
        }
    }

    void get_endpoints(std::shared_ptr<ns::QueryServiceListReq> req,
                       std::shared_ptr<ns::QueryServiceListRsp> rsp,
                       std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        say("get " + req->service_name());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_records) {
                if (entry.second.info.service_name() == req->service_name()) {
                    *rsp->add_service_infos() = entry.second.info;
                }
            }
        }
        closure->run();
    }

    // Drops the expired registrations and announces them closed.
    void sweep() {
        std::vector<ns::ServiceInfo> closed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto now = Clock::now();
            for (auto it = m_records.begin(); it != m_records.end();) {
                if (it->second.deadline <= now) {
                    closed.push_back(it->second.info);
                    closed.back().set_status(ns::kStatusClose);
                    closed.back().set_update_time(kel::util::Timestamp::utc());
                    it = m_records.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& info : closed) {
            announce(info);
        }
    }

private:
    struct Record {
        ns::ServiceInfo info;
        Clock::time_point deadline;
    };

    void announce(const ns::ServiceInfo& info) {
        say(std::string(info.status() == ns::kStatusOpen ? "open " : "close ") +
            info.service_name() + " " + kel::rpc::endpoint_to_string(info.endpoint()));
        auto message = std::make_shared<ns::ServiceInfo>(info);
        publish(std::string(kTopic) + "." + info.service_name(), message, std::string());
        if (m_bus) {
            m_server->broadcast(kTopic, info.service_name(), info, std::string(), false, true);
        }
    }

    kel::rpc::Server* m_server;
    const bool m_bus;
    const std::chrono::milliseconds m_expiry;
    std::mutex m_mutex;
    std::map<std::string, Record> m_records;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: name_server DIR PORT EXPIRY_MS [PULL_ADDR PUB_ADDR]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string port = argv[2];
    const int expiry_ms = std::atoi(argv[3]);
    const bool bus = argc == 6;

    kel::rpc::Server* server = kel::rpc::Server::instance("rpc.name_service");
    if (bus) {
        server->set_push_server(argv[4], argv[5]);
    }
    auto base = std::make_shared<NameService>(server, bus, expiry_ms);
    std::ifstream seed(dir + "/name_server.seed");
    std::string seed_service;
    std::string seed_endpoint;
    while (seed >> seed_service >> seed_endpoint) {
        ns::KeepaliveInfoReq req;
        req.set_service_name(seed_service);
        *req.mutable_endpoint() = kel::rpc::endpoint_from_string(seed_endpoint);
        base->enter(req, false);
    }
    auto service = std::make_unique<kel::rpc::Service>(base, false);
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + port));
    if (!server->add_service(std::move(service)) || !server->start(dir + "/missing.ini")) {
        return 1;
    }

    std::atomic<bool> running{true};
    std::thread sweeper([&] {
        while (running.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            base->sweep();
        }
    });

    if (!kel_test::write_file_whole(dir + "/name_server.port", port + "\n")) {
        return 1;
    }
    kel_test::wait_for_stdin_close();
    running.store(false);
    sweeper.join();
    server->exit();
    return 0;
}
