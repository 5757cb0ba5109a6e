// Helper program of the Consul end-to-end tests: a server that registers
// its service with a Consul agent (name-service type 1), in a process of
// its own (a process has one server and one health service).
//
//   consul_echo_server NAME DIR CHECK AGENT_PORT
//     Serves "kel.consul.Echo" (registered with the name service) on a free
//     127.0.0.1 port, and the HTTP health service (CHECK "http") or the gRPC
//     health service (CHECK "grpc") on another, with the Consul agent at
//     127.0.0.1:AGENT_PORT and that check type. Writes "ECHO_PORT
//     HEALTH_PORT" to DIR/NAME.port, then runs until its standard input
//     ends.
//
// "Who" takes a SubscribeReq and answers a SubscribeRsp whose topic is the
// request's and whose content is NAME.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "rpc/testing/who_service.h"
#include "support/helper_io.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: consul_echo_server NAME DIR CHECK AGENT_PORT\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string dir = argv[2];
    const std::string check = argv[3];
    const std::string agent_port = argv[4];

    kel::rpc::Server* server = kel::rpc::Server::instance("consul_echo_" + name);
    auto service = std::make_unique<kel::rpc::Service>(
        std::make_shared<kel_test::WhoService>("kel.consul.Echo", name), true);
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0"));
    kel::rpc::Service* echo = service.get();
    if (!server->add_service(std::move(service))) {
        return 1;
    }
    if (check == "grpc") {
        server->set_grpc_health_service("tcp://127.0.0.1:0", nullptr);
    } else {
        server->set_health_service("tcp://127.0.0.1:0", nullptr);
    }

    kel::rpc::GlobalConf conf;
    conf.name_service_addr = "tcp://127.0.0.1:" + agent_port;
    conf.name_service_type = 1;
    conf.consul_check_type = check == "grpc" ? 2 : 1;
    conf.get_inval = 1;
    conf.send_inval = 1;
    if (!server->start(&conf, false, true)) {
        return 1;
    }
    int health_port = 0;
    for (const auto& entry : server->services()) {
        if (entry.second.get() != echo) {
            health_port = static_cast<int>(entry.second->get_endpoint().port());
        }
    }
    const int echo_port = static_cast<int>(echo->get_endpoint().port());
    if (echo_port <= 0 || health_port <= 0) {
        return 1;
    }

    const std::string ports = std::to_string(echo_port) + " " + std::to_string(health_port);
    if (!kel_test::write_file_whole(dir + "/" + name + ".port", ports + "\n")) {
        return 1;
    }
    kel_test::wait_for_stdin_close();
    server->exit();
    return 0;
}
