// The HTTP health service in a started server, seen by curl: the status
// page, the metrics text (checked by promtool) and the Consul-style check,
// plus the one-slot rule of the health services.
//
// One server per process, set up on first use.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/endpoint.h"
#include "rpc/metrics/metrics.h"
#include "rpc/ext/service_base.h"
#include "rpc/monitor/health_grpc_service.h"
#include "rpc/monitor/health_http_service.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/stop_server_at_exit.h"
#include "support/output_of.h"

namespace {

using kel::rpc::Server;
using kel::rpc::Service;
using kel_test::LogCapture;

// A hosted service with a description, for the page's three-line entry.
class DescribedService : public kel::rpc::ServiceBase {
public:
    DescribedService() { set_service_name("kel.test.Described", ""); }
    std::string service_description() override { return "keeps the test company"; }
};

struct World {
    kel_test::TempDir dir;
    bool started = false;
    uint16_t port = 0;
};

World& world() {
    static World* w = [] {
        LogCapture::instance();
        auto* made = new World();
        Server* server = Server::instance("health_http_server");
        // A gRPC health service already keyed by hand: the installer's copy
        // is refused and must leave the slot free for the HTTP one.
        auto taken = std::make_unique<Service>(std::make_shared<kel::rpc::HealthGrpcService>(), false);
        taken->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0|grpc"));
        EXPECT_TRUE(server->add_service(std::move(taken)));
        server->set_grpc_health_service("tcp://127.0.0.1:0", nullptr);
        server->set_health_service("tcp://127.0.0.1:0", nullptr);
        // The slot is now taken.
        server->set_grpc_health_service("tcp://127.0.0.1:0", nullptr);

        auto described = std::make_unique<Service>(std::make_shared<DescribedService>(), false);
        described->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0"));
        EXPECT_TRUE(server->add_service(std::move(described)));

        made->started = server->start(made->dir.path + "/missing.ini");
        kel_test::stop_server_at_exit();
        auto found = server->services().find("rpc.health_http_service.http");
        if (found != server->services().end()) {
            made->port = found->second->get_endpoint().port();
        }
        return made;
    }();
    return *w;
}


struct Reply {
    int status = 0;
    std::string content_type;
    std::string body;
};

// GET of `target` with curl; the body lands in a file of the test folder.
// The HTTP codec writes a reply without a body with no Content-Length, so
// curl waits for a close that a kept-alive connection never sends: such
// replies end at curl's time limit, with status and head already read.
Reply get(const std::string& target) {
    const std::string body_file = world().dir.path + "/body";
    std::remove(body_file.c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(world().port) + target;
    const std::string meta = kel_test::output_of("curl -s --max-time 2 -o '" + body_file +
                                        "' -w '%{http_code} %{content_type}' '" + url + "'");
    Reply reply;
    const size_t blank = meta.find(' ');
    reply.status = std::atoi(meta.substr(0, blank).c_str());
    reply.content_type = blank == std::string::npos ? std::string() : meta.substr(blank + 1);
    if (FILE* f = std::fopen(body_file.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
            reply.body.append(buffer, n);
        }
        std::fclose(f);
    }
    return reply;
}

class HealthHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world().started);
        ASSERT_NE(world().port, 0);
    }
};

TEST(HealthHttpPage, ColorWordWrapsTheTextInAColouredDivision) {
    EXPECT_EQ(kel::rpc::ColorWord("up", "green"), "<div style=\"color:green\">up</div>");
}

TEST_F(HealthHttp, RootAndIconGiveTheStatusPage) {
    for (const char* target : {"/", "/favicon.ico"}) {
        const Reply reply = get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.content_type, "text/html") << target;
        const std::string& page = reply.body;
        EXPECT_EQ(page.rfind("<!DOCTYPE html> \n<html>\n                 <head>\n", 0), 0u) << page;
        EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
        EXPECT_NE(page.find("welcome to use kel rpc <div style=\"color:purple\"><b>"),
                  std::string::npos);
        EXPECT_NE(page.find("<div style=\"color:maroon\"><b>Worker threads: " +
                            std::to_string(Server::get_instance()->nums()) + "</b></div><br><br>"),
                  std::string::npos);
        EXPECT_NE(page.find("<div style=\"color:teal\">rpc.health_http_service.http</div>"
                            "<div style=\"color:Blue\"> @ tcp://127.0.0.1:" +
                            std::to_string(world().port)),
                  std::string::npos)
            << page;
        // curl's own connection is open while the page is made.
        EXPECT_NE(page.find("<div style=\"color:green\">  Connections: "), std::string::npos)
            << page;
        // Only the described service gets the description lines.
        EXPECT_NE(page.find("&ensp;&ensp;&ensp;&ensp;&ensp;&ensp;&ensp;&ensp; @<div style="
                            "\"color:purple\">description:</div><br><div style=\"color:olive\">"
                            "keeps the test company</div><br>"),
                  std::string::npos)
            << page;
        EXPECT_EQ(page.find("description:"), page.rfind("description:"));
        const std::string tail = "</body>\n</html>";
        ASSERT_GE(page.size(), tail.size());
        EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    }
}

TEST_F(HealthHttp, MetricsTextIsAcceptedByPromtool) {
    get("/");
    const Reply reply = get("/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "text/plain");
    EXPECT_NE(reply.body.find("# TYPE "), std::string::npos) << reply.body;
    const std::string file = world().dir.path + "/metrics.txt";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(reply.body.data(), 1, reply.body.size(), f);
    std::fclose(f);
    const std::string out = kel_test::output_of("promtool check metrics < '" + file + "' 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out << "\n" << reply.body;
}

TEST_F(HealthHttp, ConsulCheckAnswersAliveUnreachableOrBadRequest) {
    struct Case {
        const char* query;
        int status;
        const char* body;
    } cases[] = {
        {"register_name=a&service_name=b&endpoint=tcp://127.0.0.1:1", 200,
         "service a register by service bis alive and reachable"},
        // No name service lives in this process.
        {"register_name=rpc.name_service&service_name=b&endpoint=x", 404,
         "service rpc.name_service register by service bis unreachable"},
        {"register_name=a&service_name=b", 400, ""},
        {"service_name=b&endpoint=x", 400, ""},
    };
    for (const Case& c : cases) {
        const Reply reply = get(std::string("/consul_check?") + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        EXPECT_EQ(reply.content_type, "text/plain") << c.query;
        EXPECT_EQ(reply.body, c.body) << c.query;
    }
}

TEST_F(HealthHttp, OtherPathsAreRefused) {
    const Reply reply = get("/no_such_method");
    EXPECT_NE(reply.status, 200);
    // The connection-level refusal does not stop the service.
    EXPECT_EQ(get("/").status, 200);
}

TEST_F(HealthHttp, ARefusedHealthServiceLeavesTheSlotFree) {
    // The refused gRPC copy did not block the HTTP service ...
    EXPECT_TRUE(LogCapture::instance()
                    .find(kel::util::logger::kWarning,
                          "set_health_service this m_health_service is created!")
                    .empty());
    // ... which then holds the slot against a later gRPC one.
    EXPECT_EQ(LogCapture::instance()
                  .find(kel::util::logger::kWarning,
                        "set_grpc_health_service this m_health_service is created! multi_create!")
                  .size(),
              1u);
    const auto& services = Server::get_instance()->services();
    EXPECT_EQ(services.count("rpc.health_http_service.http"), 1u);
    EXPECT_EQ(services.count("grpc.health.v1.Health.grpc"), 1u);
}

}  // namespace
