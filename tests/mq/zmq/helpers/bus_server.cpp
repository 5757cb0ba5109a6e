// One server process of the server broadcast tests: started with a bus (the
// python3-zmq broker of the test), it either broadcasts protobuf messages on
// a topic through Server::broadcast or prints what its registered handlers
// receive. Runs until killed.
//
//   bus_server send|recv PULL_EP PUB_EP TOPIC

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "rpc/global_conf.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s send|recv PULL_EP PUB_EP TOPIC\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string topic = argv[4];
    kel::rpc::Server* server = kel::rpc::Server::instance(mode == "send" ? "bus.sender" : "bus.receiver");
    kel::rpc::GlobalConf conf;
    conf.rpc_pull_addr = argv[2];
    conf.rpc_pub_addr = argv[3];
    conf.wait_bus_start_time = 10;
    if (mode == "recv") {
        server->register_push_handler(topic, [](std::shared_ptr<google::protobuf::Message> message) {
            std::printf("got %s %s\n", message->GetDescriptor()->full_name().c_str(),
                        message->ShortDebugString().c_str());
            std::fflush(stdout);
        });
        server->register_push_handler("topic.push.endpoint",
                                      [](std::shared_ptr<google::protobuf::Message> message) {
                                          std::printf("endpoint-push %s\n",
                                                      message->GetDescriptor()->full_name().c_str());
                                          std::fflush(stdout);
                                      });
        server->subscribe(topic, "");
        server->subscribe("topic.push.endpoint", "");
    }
    if (!server->start(&conf, true, false)) {
        std::printf("start failed\n");
        std::fflush(stdout);
        return 3;
    }
    std::printf("started\n");
    std::fflush(stdout);
    for (int i = 0;; ++i) {
        if (mode == "send") {
            kel::rpc::Endpoint endpoint;
            endpoint.set_ip("10.0.0.1");
            endpoint.set_port(static_cast<uint32_t>(i));
            server->broadcast(topic, "", endpoint, "kw", false, false);
            // An endpoint push from a sender that is not the name service.
            server->broadcast("topic.push.endpoint", "svc", endpoint, "", false, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
