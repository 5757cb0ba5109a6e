// The gRPC health service in a started server, called by a python3-grpcio
// client built from the published health schema: Check and Watch answer
// SERVING; the health slot keeps the first service installed.
//
// One server per process, set up on first use.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/stop_server_at_exit.h"
#include "support/output_of.h"

namespace {

using kel::rpc::Server;
using kel_test::LogCapture;

// Holds the single server's setup result, shared by every test in the process.
struct World {
    kel_test::TempDir dir;
    bool started = false;
    uint16_t port = 0;
};

World& world() {
    // Built once on first call and never freed, so the server started inside stays reachable until
    // exit.
    static World* w = [] {
        // Starting log capture before the server means the warning from the refused HTTP service
        // is recorded.
        LogCapture::instance();
        auto* made = new World();
        Server* server = Server::instance("health_grpc_server");
        // The gRPC health service is installed first and takes the single health slot; the HTTP
        // one after it is refused with a warning.
        server->set_grpc_health_service("tcp://127.0.0.1:0", nullptr);
        server->set_health_service("tcp://127.0.0.1:0", nullptr);
        // The config path names a file that does not exist, yet the start is still expected to
        // succeed.
        made->started = server->start(made->dir.path + "/missing.ini");
        kel_test::stop_server_at_exit();
        // Asking for port 0 lets the system pick a port, so the real port is read back from the
        // started service.
        auto found = server->services().find("grpc.health.v1.Health.grpc");
        if (found != server->services().end()) {
            made->port = found->second->get_endpoint().port();
        }
        return made;
    }();
    return *w;
}

std::string run_output(const std::string& command) {
    return kel_test::output_of(command + " 2>&1");
}

class HealthGrpc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world().started);
        ASSERT_NE(world().port, 0);
    }
};

TEST_F(HealthGrpc, GrpcioClientGetsServingFromCheckAndWatch) {
    const std::string output =
        run_output(std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
                   "/tests/rpc/monitor/health_grpc/peers/health_client_peer.py " +
                   std::to_string(world().port) + " '" + world().dir.path + "'");
    EXPECT_NE(output.find("DONE"), std::string::npos) << output;
    EXPECT_EQ(output.find(" FAIL "), std::string::npos) << output;
    for (const char* name : {"check[]", "check[grpc.health.v1.Health]", "check[no.such.Service]",
                             "watch_first", "watch_ends_after_five", "check_after_watch"}) {
        EXPECT_NE(output.find(std::string("CASE ") + name + " ok"), std::string::npos)
            << name << "\n" << output;
    }
}

TEST_F(HealthGrpc, TheHttpHealthServiceIsRefusedOnceTheSlotIsTaken) {
    EXPECT_EQ(LogCapture::instance()
                  .find(kel::util::logger::kWarning,
                        "set_health_service this m_health_service is created! multi_create!")
                  .size(),
              1u);
    EXPECT_EQ(Server::get_instance()->services().count("rpc.health_http_service.http"), 0u);
}

}  // namespace
