// Registration through the framework name-service client, seen by a real
// name service (helpers/name_server.cpp, a process of its own): the services
// of this process marked for the name service send one Keepalive each, at
// once after start and then every upload interval; unmarked ones send none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "naming_support.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "support/peer_process.h"
#include "support/own_process.h"
#include "support/scratch.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::HelperProcess;
using kel_test::eventually;

std::unique_ptr<Service> service_named(const std::string& name, bool marked) {
    auto base = std::make_shared<ServiceBase>();
    base->set_service_name(name, "");
    base->set_basic_weight(9);
    auto service = std::make_unique<Service>(base, marked);
    service->set_endpoint(endpoint_from_string("tcp://127.0.0.1:0"));
    return service;
}

TEST(UploadE2eTest, MarkedServicesKeepThemselvesRegistered) {
    kel_test::in_own_process([] {
        kel_test::Scratch scratch;
        const int ns_port = kel_test::free_port();
        HelperProcess name_server;
        ASSERT_TRUE(name_server.start({KEL_NAME_SERVER, scratch.dir(), std::to_string(ns_port), "5000"},
                                      scratch.path("name_server.out")));
        ASSERT_TRUE(eventually([&] { return !kel_test::read_file(scratch.path("name_server.port")).empty(); }))
            << name_server.output();

        Server* server = Server::instance("ns_upload");
        server->set_name_server("tcp://127.0.0.1:" + std::to_string(ns_port), 0, 0, 1, 1);
        ASSERT_TRUE(server->add_service(service_named("kel.nstest.A", true)));
        ASSERT_TRUE(server->add_service(service_named("kel.nstest.B", false)));
        ASSERT_TRUE(server->add_service(service_named("kel.nstest.C", true)));
        ASSERT_TRUE(server->start(scratch.path("missing.ini")));

        const std::string out = scratch.path("name_server.out");
        const std::string pid = " " + std::to_string(::getpid());
        auto count = [&](const std::string& name) {
            return kel_test::count_in_file(out, "keepalive " + name + " ");
        };
        // The first ones leave at once (well before one interval has passed).
        ASSERT_TRUE(eventually([&] { return count("kel.nstest.A") > 0 && count("kel.nstest.C") > 0; },
                               900))
            << name_server.output();
        ASSERT_TRUE(eventually([&] { return count("kel.nstest.A") >= 3 && count("kel.nstest.C") >= 3; },
                               5000));
        EXPECT_EQ(count("kel.nstest.B"), 0);
        // Both carry this process's id and the endpoint their listener bound.
        const std::string text = name_server.output();
        for (const std::string name : {"kel.nstest.A", "kel.nstest.C"}) {
            for (const auto& entry : server->services()) {
                if (entry.second->full_name() == name) {
                    const std::string line = "keepalive " + name + " " +
                                             endpoint_to_string(entry.second->get_endpoint()) + pid;
                    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
                }
            }
        }
    });
}

}  // namespace
}  // namespace rpc
}  // namespace kel
