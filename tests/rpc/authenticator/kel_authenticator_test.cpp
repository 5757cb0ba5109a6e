// The password authenticator against a framework service that requires it:
// the right password certifies the channel, a wrong one is refused, calls on
// a channel that never authenticated are refused with Unverified, and no
// password shows in any log line, verbose logging on.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "rpc/authenticator/auth_provider.h"
#include "rpc/authenticator/authenticator_factory.h"
#include "rpc/authenticator/kel_authenticator.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/stop_server_at_exit.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::Option;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;

// Both passwords are distinctive, so finding either in captured log text can only mean it was
// logged.
const char kPassword[] = "open-sesame-4711";
const char kWrongPassword[] = "guess-0815-wrong";

// Verifies "auth_kel" against kPassword; a wrong one is refused with
// AuthFail.
class PasswordProvider : public kel::rpc::AuthProvider {
public:
    PasswordProvider() {
        // Binds the handler to the "auth_kel" method name that the client's authenticator calls.
        register_cb<kel::rpc::AuthKelReq, kel::rpc::AuthKelRsp>("auth_kel", &PasswordProvider::auth_kel, this);
    }
    std::shared_ptr<AuthProvider> clone() override { return std::make_shared<PasswordProvider>(); }

    void auth_kel(std::shared_ptr<kel::rpc::AuthKelReq> req, std::shared_ptr<kel::rpc::AuthKelRsp> rsp,
                  std::shared_ptr<kel::rpc::Error> error, std::shared_ptr<kel::rpc::Closure> closure) {
        // Only the right password sets kVerified, the state that lets later calls on this channel
        // through.
        if (req->password() == kPassword) {
            rsp->set_verified(true);
            set_state(kVerified);
        } else {
            // The code and message set here appear in the client's failure log line, as
            // WrongPasswordIsRefused checks.
            error->set_code(kel::rpc::AuthFail);
            error->set_message("wrong password");
        }
        // The closure runs on both branches, so the client gets a reply whether the password was
        // accepted or refused.
        closure->run();
    }
};

// Server state shared by every test in one process, built on first use.
struct World {
    kel_test::TempDir dir;
    Endpoint endpoint;  // requires authentication
    bool started = false;
};

World& world() {
    // The lambda runs once per process. The World is heap-allocated and never freed, so it stays
    // valid until the process ends.
    static World* w = [] {
        auto* made = new World();
        auto& capture = kel_test::LogCapture::instance();
        const std::string conf = made->dir.path + "/kel.ini";
        // The config turns verbose logging on and its async mode off, so each call's log lines
        // exist by the time the checks run.
        std::ofstream(conf) << "[rpc]\nused_verbose_log=1\nused_verbose_async=0\n";
        kel::rpc::Server* server = kel::rpc::Server::instance("auth_e2e");
        auto echo = std::make_shared<kel_test::EchoService>("kel.test.Guarded");
        echo->set_overload_threshold(0);
        // PasswordProvider becomes the provider this service verifies channels with.
        auto service = std::make_unique<kel::rpc::Service>(echo, false, std::make_shared<PasswordProvider>());
        // Port 0 lets the system choose a free port; the bound port is read back from the service
        // after start.
        Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:0");
        ep.set_required_auth(true);
        service->set_endpoint(ep);
        // A raw pointer is kept because add_service takes ownership of the unique_ptr.
        kel::rpc::Service* raw = service.get();
        EXPECT_TRUE(server->add_service(std::move(service)));
        made->started = server->start(conf);
        kel_test::stop_server_at_exit();
        // The start installs its own console logger: keep recording.
        kel::util::unified_out::instance()->set(
            std::shared_ptr<kel::util::logger>(&capture, [](kel::util::logger*) {}));
        // The client endpoint is rebuilt from the bound port and marked as requiring
        // authentication, so clients authenticate on it.
        made->endpoint = kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(raw->get_endpoint().port()));
        made->endpoint.set_required_auth(true);
        return made;
    }();
    return *w;
}

Client* client_with(const std::string& name, const std::string& password, const Endpoint& ep) {
    auto* client = new Client(name, false, 2, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    client->set_used_verbose_log(true);
    // The password given here is the one the client's authenticator sends for this endpoint.
    client->append_endpoint(ep, password);
    // The server owns the client from here on; a refused one is already
    // deleted. Each test registers the service's client once, in a process
    // of its own (support/own_process.h).
    if (!kel::rpc::Server::get_instance()->add_client(client, false)) {
        ADD_FAILURE() << "client " << name << " refused";
        return nullptr;
    }
    return client;
}

bool sync_auth(Client* client, const Endpoint& ep) {
    // sync_auth runs on its own thread so a hang is bounded by the wait below.
    auto done = std::async(std::launch::async, [&] { return client->sync_auth(ep); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "sync_auth did not finish";
        // quick_exit skips the future's destructor, which would block on the hung thread;
        // std::exit would run it.
        std::quick_exit(1);
    }
    return done.get();
}

std::shared_ptr<SubscribeReq> req(const std::string& topic) {
    auto r = std::make_shared<SubscribeReq>();
    r->set_topic(topic);
    return r;
}

void expect_no_password_logged() {
    auto& capture = kel_test::LogCapture::instance();
    // The verbose lines of the "auth_kel" exchange are there, masked.
    EXPECT_TRUE(capture.contains("auth_kel")) << "no verbose line of the password call";
    EXPECT_TRUE(capture.contains("<masked>"));
    EXPECT_FALSE(capture.contains(kPassword));
    EXPECT_FALSE(capture.contains(kWrongPassword));
}

TEST(KelAuthenticatorFactory, FrameworkProtocolsGetThePasswordAuthenticator) {
    // All three framework protocols get the password authenticator, which reports kProtocolDefault
    // whichever protocol it was made for.
    for (kel::rpc::ProtocolType protocol : {kel::rpc::kProtocolDefault, kel::rpc::kProtocolDefaultJson,
                                            kel::rpc::kProtocolDynamic}) {
        Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:8091");
        ep.set_protocol(protocol);
        auto auth = kel::rpc::generate_authenticator(ep, "pw");
        ASSERT_TRUE(std::dynamic_pointer_cast<kel::rpc::KelAuthenticator>(auth)) << protocol;
        EXPECT_EQ(auth->get_protocol_type(), kel::rpc::kProtocolDefault);
        EXPECT_FALSE(auth->get_close_channel());
    }
}

TEST(KelAuthenticatorEndToEnd, RightPasswordCertifiesEveryChannel) {
    // Each test runs in its own process, so world() builds a fresh server there and the client
    // name is registered only once.
    kel_test::in_own_process([] {
        ASSERT_TRUE(world().started);
        Client* client = client_with("kel.test.Guarded", kPassword, world().endpoint);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(sync_auth(client, world().endpoint));
        auto r = kel_test::wait_call(client->call<SubscribeRsp>("Echo", req("in"), world().endpoint, Option()));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.rsp.content(), "echo:in");
        // The success line is logged once the password was accepted.
        EXPECT_TRUE(kel_test::LogCapture::instance().contains("kel verify_credential success."));
        expect_no_password_logged();
    });
}

TEST(KelAuthenticatorEndToEnd, WrongPasswordIsRefused) {
    kel_test::in_own_process([] {
        ASSERT_TRUE(world().started);
        Client* client = client_with("kel.test.Guarded", kWrongPassword, world().endpoint);
        ASSERT_NE(client, nullptr);
        EXPECT_FALSE(sync_auth(client, world().endpoint));
        auto& capture = kel_test::LogCapture::instance();
        // The failure line carries the server's message and the code name, but not the password.
        const auto lines = capture.find(kel::util::logger::kError, "kel verify_credential failed.");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("wrong password"), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find("AuthFail"), std::string::npos) << lines.front();
        expect_no_password_logged();
    });
}

TEST(KelAuthenticatorEndToEnd, CallsOnAnUnauthenticatedChannelAreRefusedWithUnverified) {
    kel_test::in_own_process([] {
        ASSERT_TRUE(world().started);
        // The copy drops the auth requirement, so the client never authenticates while the server
        // still requires it.
        Endpoint open_ep(world().endpoint);
        open_ep.set_required_auth(false);
        Client* client = client_with("kel.test.Guarded", "", open_ep);
        ASSERT_NE(client, nullptr);
        auto r = kel_test::wait_call(client->call<SubscribeRsp>("Echo", req("sneak"), open_ep, Option()));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, kel::rpc::Unverified) << r.text;
        // The refusal text reports the method as not found, so on an unauthenticated channel the
        // service's methods look absent; the code is Unverified.
        EXPECT_NE(r.text.find("not find method [Echo]"), std::string::npos) << r.text;
    });
}

}  // namespace
