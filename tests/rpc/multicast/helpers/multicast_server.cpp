// One server process of the server multicast tests, run inside the network
// namespace a test creates: it either broadcasts protobuf messages through
// Server::broadcast over multicast, or prints what its registered handlers
// receive, then exits.
//
//   kel_multicast_server send|recv GROUP PORT IFACE TOPIC MILLISECONDS
//
// send: ROUNDS = MILLISECONDS / 50 rounds, each broadcasting an Endpoint
// (port = round) on TOPIC, on "quiet" (never subscribed), on "late"
// (subscribed by the receiver after its start) and on the endpoint-push
// topic. recv: receives on IFACE ("-" for every interface) for
// MILLISECONDS; each delivery is printed as "got <topic> <type> <text>".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "net/base/service_pump.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/name_service.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"

namespace {

void print(const std::string& topic, const google::protobuf::Message& message) {
    std::printf("got %s %s %s\n", topic.c_str(), message.GetDescriptor()->full_name().c_str(),
                message.ShortDebugString().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s send|recv GROUP PORT IFACE TOPIC MILLISECONDS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string group = argv[2];
    const auto port = static_cast<unsigned short>(std::stoi(argv[3]));
    const std::string iface = std::string(argv[4]) == "-" ? std::string() : argv[4];
    const std::string topic = argv[5];
    const int milliseconds = std::stoi(argv[6]);
    const bool sender = mode == "send";

    kel::rpc::Server* server = kel::rpc::Server::instance(sender ? "mc.sender" : "mc.receiver");
    server->get_service_pump()->set_pump(2, true);
    server->set_multicast_server(group, port, sender ? 0 : 1, iface);
    if (!sender) {
        for (const std::string& name : {topic, std::string("quiet"), std::string("late"),
                                        std::string("topic.push.endpoint")}) {
            server->register_push_handler(
                name, [name](std::shared_ptr<google::protobuf::Message> message) { print(name, *message); });
        }
        server->subscribe(topic, "");
        server->subscribe("topic.push.endpoint", "");
        // A grouped subscription does nothing.
        server->subscribe("quiet", "group");
    }
    kel::rpc::GlobalConf conf;
    if (!server->start(&conf, false, false)) {
        std::printf("start failed\n");
        std::fflush(stdout);
        return 3;
    }
    std::printf("started\n");
    std::fflush(stdout);
    if (sender) {
        // Give the receiver time to join.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (int round = 0; round < milliseconds / 50; ++round) {
            kel::rpc::Endpoint endpoint;
            endpoint.set_ip("10.0.0.1");
            endpoint.set_port(static_cast<uint32_t>(round));
            server->broadcast(topic, "sfx", endpoint, "kw", true, false);
            server->broadcast("quiet", "", endpoint, "", true, false);
            server->broadcast("late", "", endpoint, "", true, false);
            kel::rpc::name_service::ServiceInfo info;
            server->broadcast("topic.push.endpoint", "svc", info, "", true, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else {
        server->subscribe("late", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    std::printf("done %s\n", mode.c_str());
    std::fflush(stdout);
    server->exit();
    // The server is a process-wide instance: leave without static teardown.
    _exit(0);
}
