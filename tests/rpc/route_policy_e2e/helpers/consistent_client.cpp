// Helper program of the always-consistent route tests: one calling process
// of the service "kel.lbe2e.Who" (served by who_server processes), whose
// calls name the always-consistent policy and a channel key.
//
//   consistent_client NAME PULL PUB DAEMON KEYS ENDPOINTS ACTION [TIMEOUT_MS]
//
// NAME: the server name, which is also the process's name on the bus (the
// bus drops what comes back from its own name). PULL and PUB: the bus addresses ("-": no bus). DAEMON: the supervising
// daemon's address; the process then runs as started by it (-k); "-": not.
// KEYS and ENDPOINTS: comma-separated channel keys and the endpoints of the
// client's list. ACTION:
//   call   calls once per key
//   learn  first waits (up to 15 s) until an assignment of every key has
//          come in over the bus, printing "learned KEY PORT", then calls
// TIMEOUT_MS, when given, is the configured request and connect time-out.
// Each call prints "call KEY NAME" (the answering server's name) or
// "call KEY error TEXT", then "assigned KEY PORT" or "assigned KEY none" for
// the assignment the process keeps. Prints "started" after the server start
// and "done" at the end, then stays until killed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"
#include "rpc/route_policy/always_consistent_load_balancer.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/server.h"

namespace {

using kel::rpc::AlwaysConsistentLoadBalancer;
using kel::rpc::Endpoint;
using kel::rpc::Option;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The port of the key's assignment, 0 when there is none.
int assignment(AlwaysConsistentLoadBalancer& balancer, const std::string& key) {
    Endpoint endpoint;
    Option option;
    if (!balancer.controller().get(key, false, endpoint, option)) {
        return 0;
    }
    return static_cast<int>(endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) {
        std::fprintf(stderr, "usage: consistent_client NAME PULL PUB DAEMON KEYS ENDPOINTS ACTION "
                             "[TIMEOUT_MS]\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string pull = argv[2];
    const std::string pub = argv[3];
    const std::string daemon = argv[4];
    const std::vector<std::string> keys = split(argv[5]);
    const std::vector<std::string> endpoints = split(argv[6]);
    const std::string action = argv[7];
    const bool with_bus = pull != "-";

    std::vector<char*> switches{argv[0]};
    char started_by_daemon[] = "-k";
    if (daemon != "-") {
        switches.push_back(started_by_daemon);
    }
    switches.push_back(nullptr);
    kel::rpc::Server* server = kel::rpc::Server::instance(
        name, static_cast<int>(switches.size()) - 1, switches.data());

    auto client = std::make_unique<kel::rpc::Client>("kel.lbe2e.Who", false, 1, 0,
                                                     kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    for (const std::string& text : endpoints) {
        client->append_endpoint(kel::rpc::endpoint_from_string(text), std::string());
    }
    kel::rpc::Client* caller = client.get();
    if (!server->add_client(std::move(client), false)) {
        say("add_client failed");
        return 1;
    }
    auto balancer = std::dynamic_pointer_cast<AlwaysConsistentLoadBalancer>(
        caller->get_selector()->get_balancer(kel::rpc::kLoadBalanceCustomAlwayCall));
    if (!balancer) {
        say("no always-consistent balancer");
        return 1;
    }

    kel::rpc::GlobalConf conf;
    conf.daemon_service_addr = daemon == "-" ? std::string() : daemon;
    if (argc == 9) {
        conf.request_timeout = std::atoi(argv[8]);
        conf.connect_timeout = conf.request_timeout;
    }
    if (with_bus) {
        conf.rpc_pull_addr = pull;
        conf.rpc_pub_addr = pub;
        conf.wait_bus_start_time = 10;
    }
    if (!server->start(&conf, with_bus, false)) {
        say("start failed");
        return 1;
    }
    say("started");

    if (action == "learn") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (const std::string& key : keys) {
            int port = 0;
            while ((port = assignment(*balancer, key)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            say("learned " + key + " " + std::to_string(port));
        }
    }

    for (const std::string& key : keys) {
        auto request = std::make_shared<kel::rpc::SubscribeReq>();
        request->set_topic(key);
        Option option;
        option.set_load_balance(kel::rpc::kLoadBalanceCustomAlwayCall);
        option.set_channel_key(key);
        try {
            kel::Try<kel::rpc::SubscribeRsp> reply =
                caller->call<kel::rpc::SubscribeRsp>("Who", request, Endpoint(), option)
                    .wait(std::chrono::milliseconds(10000));
            reply.check();
            say("call " + key + " " + reply.value().content());
        } catch (const std::exception& e) {
            say("call " + key + " error " + e.what());
        }
        const int port = assignment(*balancer, key);
        say("assigned " + key + " " + (port == 0 ? std::string("none") : std::to_string(port)));
    }
    say("done");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
