// Helper program of the name-service tests: one server of the service
// "kel.nstest.Who" that registers itself with a name service, in a process
// of its own.
//
//   member_server NAME DIR PORT NS_ADDR
//     Serves "kel.nstest.Who" on 127.0.0.1:PORT with the framework's own
//     server, registered through its name-service client (uploads every
//     second), and writes PORT to DIR/NAME.port once started. "Who" answers
//     a SubscribeRsp whose content is NAME. Runs until its standard input
//     ends.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "rpc/testing/who_service.h"
#include "support/helper_io.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: member_server NAME DIR PORT NS_ADDR\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string dir = argv[2];
    const std::string port = argv[3];

    kel::rpc::Server* server = kel::rpc::Server::instance("member_" + name);
    server->set_name_server(argv[4], 0, 0, 1, 1);
    auto service = std::make_unique<kel::rpc::Service>(
        std::make_shared<kel_test::WhoService>("kel.nstest.Who", name), true);
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + port));
    if (!server->add_service(std::move(service)) || !server->start(dir + "/missing.ini")) {
        return 1;
    }

    if (!kel_test::write_file_whole(dir + "/" + name + ".port", port + "\n")) {
        return 1;
    }
    kel_test::wait_for_stdin_close();
    server->exit();
    return 0;
}
