// The gateway protocol end to end: the framework's gateway client and service
// over loopback TCP (every compression and cipher, pushes, errors, the login
// of the gateway authenticator), and both of them against an independent
// gateway peer in python3 (peers/gateway_peer.py) that checks every frame
// byte for byte.
//
// One server per process, set up on first use and shared by the tests run
// in that process (ctest runs each in a process of its own; the program run
// directly runs them all in one): every test adds clients under names of its
// own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/crypto.h"
#include "rpc/authenticator/auth_provider.h"
#include "rpc/authenticator/gateway_authenticator.h"
#include "rpc/client/client.h"
#include "rpc/client/client_channel.h"
#include "rpc/client/login_call_scope.h"
#include "rpc/codec/gateway/gateway_codec.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/gateway.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/service.h"
#include "rpc/service/service_channel.h"
#include "support/log_capture.h"
#include "support/stop_server_at_exit.h"
#include "support/sync.h"
#include "support/peer_process.h"

namespace {

using kel::rpc::Client;
using kel::rpc::Endpoint;
using kel::rpc::GatewayAuthenticator;
using kel::rpc::Option;
using kel::rpc::Server;
using kel::rpc::Service;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;
using kel_test::wait_call;

const char kSymmetricKey[] = "0123456789abcdef";
const std::string kPeerScript = std::string(KEL_SOURCE_DIR) + "/tests/rpc/codec/gateway/peers/gateway_peer.py";

struct Keys {
    std::string public_key;
    std::string private_key;
};

Keys& keys() {
    static Keys k = [] {
        Keys made;
        kel::util::Crypto::generate_rsa_key(made.public_key, made.private_key);
        return made;
    }();
    return k;
}

// The login side of a gateway service hosted by the framework: the key
// exchange and a login that accepts the topic "letmein".
class GatewayLoginProvider : public kel::rpc::AuthProvider {
public:
    GatewayLoginProvider() {
        register_cb<kel::rpc::gw::ProtocolConfirmReq, kel::rpc::gw::ProtocolConfirmRsp>(
            "ProtocolConfirm", &GatewayLoginProvider::confirm, this);
        register_cb<kel::rpc::gw::ProtocolAuthReq, kel::rpc::gw::ProtocolAuthRsp>("ProtocolAuth",
                                                                                  &GatewayLoginProvider::auth, this);
        register_cb<SubscribeReq, kel::rpc::RpcRelay>("Login", &GatewayLoginProvider::login, this);
    }

    std::shared_ptr<AuthProvider> clone() override { return std::make_shared<GatewayLoginProvider>(); }

    void set_codec(std::shared_ptr<kel::rpc::ServiceCodec> codec) override {
        m_codec = std::dynamic_pointer_cast<kel::rpc::GatewayServiceCodec>(codec);
        if (m_codec) {
            m_codec->set_authentication_data(keys().private_key);
        }
    }

    void confirm(std::shared_ptr<kel::rpc::gw::ProtocolConfirmReq>, std::shared_ptr<kel::rpc::gw::ProtocolConfirmRsp> rsp,
                 std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        rsp->set_protocol_content(keys().public_key);
        rsp->set_compress_type(2);    // snappy
        rsp->set_encryption_type(4);  // AES
        closure->run();
    }

    void auth(std::shared_ptr<kel::rpc::gw::ProtocolAuthReq> req, std::shared_ptr<kel::rpc::gw::ProtocolAuthRsp>,
              std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        if (m_codec) {
            m_codec->set_encryption_key(req->content_pwd());
        }
        closure->run();
    }

    void login(std::shared_ptr<SubscribeReq> req, std::shared_ptr<kel::rpc::RpcRelay> rsp,
               std::shared_ptr<kel::rpc::Error> error, std::shared_ptr<kel::rpc::Closure> closure) {
        if (req->topic() == "letmein") {
            SubscribeRsp welcome;
            welcome.set_content("welcome");
            rsp->set_type_name(welcome.GetTypeName());
            rsp->set_serialized_data(welcome.SerializeAsString());
            set_state(kVerified);
        } else {
            error->set_code(kel::rpc::AuthFail);
            error->set_message("bad login");
        }
        closure->run();
    }

private:
    std::shared_ptr<kel::rpc::GatewayServiceCodec> m_codec;
};

struct World {
    kel_test::TempDir dir;
    kel_test::TestCa ca;
    Endpoint tls_endpoint;
    Client* tls_client = nullptr;
    Endpoint echo_endpoint;
    Endpoint login_endpoint;
    // A second guarded service, for the refused login: a gateway client is
    // named after the service it calls, and the server holds one client per
    // name.
    Endpoint refusing_endpoint;
    // A third one, for the login held back by a test.
    Endpoint held_endpoint;
    Client* echo_client = nullptr;
    // A service that tells the protocol from the first bytes, and the
    // gateway client of it.
    Endpoint dynamic_endpoint;
    Client* dynamic_client = nullptr;
    // The echo service over a Unix-domain socket, and its client.
    Endpoint uds_endpoint;
    Client* uds_client = nullptr;
    bool started = false;
};

Endpoint gateway_endpoint(int port, bool required_auth) {
    Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(port) + "|gw");
    ep.set_required_auth(required_auth);
    return ep;
}

World& world() {
    static World* w = [] {
        auto* made = new World();
        // Before the server exists: it ignores SIGCHLD, which the openssl
        // commands of the test CA need.
        EXPECT_TRUE(made->ca.make(made->dir.path));
        kel_test::LogCapture::instance();
        kel::rpc::gw::set_default_key(kSymmetricKey);
        Server* server = Server::instance("gateway_e2e");
        auto echo = std::make_shared<kel_test::EchoService>("kel.test.GatewayEcho");
        echo->set_overload_threshold(0);
        auto echo_service = std::make_unique<Service>(echo, false);
        echo_service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0|gw"));
        echo_service->set_on_create_channel([](kel::rpc::ServiceChannel* channel) {
            auto codec = std::dynamic_pointer_cast<kel::rpc::GatewayServiceCodec>(channel->get_codec());
            if (codec) {
                codec->set_authentication_data(keys().private_key);
            }
        });
        Service* echo_raw = echo_service.get();
        EXPECT_TRUE(server->add_service(std::move(echo_service)));

        auto guarded = std::make_shared<kel_test::EchoService>("kel.test.GatewayLogin");
        guarded->set_overload_threshold(0);
        auto login_service =
            std::make_unique<Service>(guarded, false, std::make_shared<GatewayLoginProvider>());
        Endpoint login_ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:0|gw");
        login_ep.set_required_auth(true);
        login_service->set_endpoint(login_ep);
        Service* login_raw = login_service.get();
        EXPECT_TRUE(server->add_service(std::move(login_service)));

        auto refusing = std::make_shared<kel_test::EchoService>("kel.test.GatewayRefusingLogin");
        refusing->set_overload_threshold(0);
        auto refusing_service =
            std::make_unique<Service>(refusing, false, std::make_shared<GatewayLoginProvider>());
        refusing_service->set_endpoint(login_ep);
        Service* refusing_raw = refusing_service.get();
        EXPECT_TRUE(server->add_service(std::move(refusing_service)));

        auto held = std::make_shared<kel_test::EchoService>("kel.test.GatewayHeldLogin");
        held->set_overload_threshold(0);
        auto held_service = std::make_unique<Service>(held, false, std::make_shared<GatewayLoginProvider>());
        held_service->set_endpoint(login_ep);
        Service* held_raw = held_service.get();
        EXPECT_TRUE(server->add_service(std::move(held_service)));

        auto tls_echo = std::make_shared<kel_test::EchoService>("kel.test.GatewayTls");
        tls_echo->set_overload_threshold(0);
        auto tls_service = std::make_unique<Service>(tls_echo, false);
        tls_service->set_endpoint(kel::rpc::endpoint_from_string("ssl://127.0.0.1:0|gw"));
        tls_service->set_ssl_conf(made->ca.server_cert, made->ca.server_key, "", "");
        Service* tls_raw = tls_service.get();
        EXPECT_TRUE(server->add_service(std::move(tls_service)));

        auto dynamic = std::make_shared<kel_test::EchoService>("kel.test.GatewayDynamic");
        dynamic->set_overload_threshold(0);
        auto dynamic_service = std::make_unique<Service>(dynamic, false);
        dynamic_service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0|dynamic"));
        Service* dynamic_raw = dynamic_service.get();
        EXPECT_TRUE(server->add_service(std::move(dynamic_service)));

        auto uds_echo = std::make_shared<kel_test::EchoService>("kel.test.GatewayUds");
        uds_echo->set_overload_threshold(0);
        auto uds_service = std::make_unique<Service>(uds_echo, false);
        uds_service->set_endpoint(kel::rpc::endpoint_from_string("uds://" + made->dir.path + "/gw.sock|gw"));
        Service* uds_raw = uds_service.get();
        EXPECT_TRUE(server->add_service(std::move(uds_service)));

        made->started = server->start(made->dir.path + "/missing.ini");
        kel_test::stop_server_at_exit();
        made->tls_endpoint = kel::rpc::endpoint_from_string("ssl://127.0.0.1:" +
                                                            std::to_string(tls_raw->get_endpoint().port()) + "|gw");
        made->tls_client = new Client("kel.test.GatewayTls", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        made->tls_client->set_ssl_conf("", "", "", "", made->ca.ca_cert);
        made->tls_client->append_endpoint(made->tls_endpoint, "");
        EXPECT_TRUE(server->add_client(made->tls_client, false));
        made->echo_endpoint = gateway_endpoint(echo_raw->get_endpoint().port(), false);
        made->login_endpoint = gateway_endpoint(login_raw->get_endpoint().port(), true);
        made->refusing_endpoint = gateway_endpoint(refusing_raw->get_endpoint().port(), true);
        made->held_endpoint = gateway_endpoint(held_raw->get_endpoint().port(), true);

        auto* client = new Client("kel.test.GatewayEcho", false, 2, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        client->set_on_create_channel([](kel::rpc::ClientChannel* channel) {
            if (channel->codec()) {
                channel->codec()->set_authentication_data(keys().public_key);
            }
        });
        client->append_endpoint(made->echo_endpoint, "");
        EXPECT_TRUE(server->add_client(client, false));
        made->echo_client = client;

        made->dynamic_endpoint = gateway_endpoint(dynamic_raw->get_endpoint().port(), false);
        made->dynamic_client =
            new Client("kel.test.GatewayDynamic", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        made->dynamic_client->append_endpoint(made->dynamic_endpoint, "");
        EXPECT_TRUE(server->add_client(made->dynamic_client, false));

        made->uds_endpoint = uds_raw->get_endpoint();
        made->uds_client = new Client("kel.test.GatewayUds", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        made->uds_client->append_endpoint(made->uds_endpoint, "");
        EXPECT_TRUE(server->add_client(made->uds_client, false));
        return made;
    }();
    return *w;
}

std::shared_ptr<SubscribeReq> req(const std::string& topic) {
    auto r = std::make_shared<SubscribeReq>();
    r->set_topic(topic);
    return r;
}

Option option_of(kel::rpc::CompressType compress, kel::rpc::EncryptionType encryption,
                 kel::rpc::SerializeType serialize = kel::rpc::kSerializeProtobuf) {
    Option option;
    option.set_compress(compress);
    option.set_encryption_type(encryption);
    option.set_serialize_type(serialize);
    return option;
}

// A gateway client of `endpoint` logging in with `topic`, added to the server
// under `name`; null when the server refused it (it then destroyed the
// client). Every test takes a name of its own: the tests share one server.
// A gateway authenticator logging in with `topic`.
std::shared_ptr<GatewayAuthenticator> login_authenticator(const std::string& topic,
                                                          const std::string& key = kSymmetricKey) {
    auto auth = std::make_shared<GatewayAuthenticator>();
    SubscribeReq login;
    login.set_topic(topic);
    auth->set_auth_data("kel.rpc.SubscribeReq", login.SerializeAsString(), "behind.Login", "Login");
    auth->set_encryption_key(key);
    return auth;
}

Client* login_client(const std::string& name, const Endpoint& endpoint, const std::string& topic,
                     const std::string& key = kSymmetricKey,
                     std::shared_ptr<kel::rpc::Authenticator> auth = nullptr) {
    if (!auth) {
        auth = login_authenticator(topic, key);
    }
    auto* client = new Client(name, false, 2, 0, kel::rpc::kLoadBalanceRoundRobin, auth, 0);
    client->append_endpoint(endpoint, "");
    if (!Server::get_instance()->add_client(client, false)) {
        ADD_FAILURE() << "the server refused the client " << name;
        return nullptr;
    }
    return client;
}

bool sync_auth(Client* client, const Endpoint& endpoint) {
    auto done = std::async(std::launch::async, [&] { return client->sync_auth(endpoint); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "sync_auth did not finish";
        std::quick_exit(1);
    }
    return done.get();
}

// Whether a "gateway auth failed." line of `endpoint` contains `part`: the
// tests share one process log, so a line is told apart by its endpoint.
bool auth_failed_with(const Endpoint& endpoint, const std::string& part) {
    const std::string where = "(" + kel::rpc::endpoint_to_string(endpoint) + " [";
    for (const auto& line : kel_test::LogCapture::instance().lines()) {
        const std::string& text = line.second;
        if (text.find("gateway auth failed.") != std::string::npos && text.find(where) != std::string::npos &&
            text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The authentication lines logged so far, for failure messages.
std::string auth_lines() {
    std::string text;
    for (const auto& line : kel_test::LogCapture::instance().lines()) {
        if (line.second.find("auth") != std::string::npos || line.second.find("gateway") != std::string::npos) {
            text += line.second + "\n";
        }
    }
    return text;
}

class GatewayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world().started); }
};

TEST_F(GatewayEndToEnd, EveryCompressionAndCipherCarriesCallsBothWays) {
    using namespace kel::rpc;
    const CompressType compressions[] = {kCompressUndefined, kCompressSnappy, kCompressZlib,
                                         kCompressGzip,      kCompressLz4,    kCompressNormal};
    const EncryptionType ciphers[] = {kEncryptionNormal, kEncryptionBase64, kEncryptionDesBase64,
                                      kEncryptionAesBase64, kEncryptionRsaBase64};
    for (CompressType compress : compressions) {
        for (EncryptionType cipher : ciphers) {
            for (SerializeType serialize : {kSerializeProtobuf, kSerializeJson}) {
                const std::string topic = "t" + std::to_string(compress) + std::to_string(cipher) + std::string(13, 'x');
                auto r = wait_call(world().echo_client->call<SubscribeRsp>(
                    "Echo", req(topic), world().echo_endpoint, option_of(compress, cipher, serialize)));
                ASSERT_TRUE(r.ok) << r.text << " compress " << compress << " cipher " << cipher;
                EXPECT_EQ(r.rsp.content(), "echo:" + topic);
            }
        }
    }
}

TEST_F(GatewayEndToEnd, PushesAndErrorsReachTheClient) {
    // The handler stays registered after the test: it holds its own state.
    auto pushed = std::make_shared<kel_test::LastText>();
    world().echo_client->register_push_handler("pushed", [pushed](std::shared_ptr<google::protobuf::Message> message) {
        auto* rsp = dynamic_cast<SubscribeRsp*>(message.get());
        pushed->set(rsp == nullptr ? "?" : rsp->content());
    });
    auto r = wait_call(world().echo_client->call<SubscribeRsp>("Sub", req("news"), world().echo_endpoint, Option()));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(pushed->wait(), "push:news");
    auto failed = wait_call(
        world().echo_client->call<SubscribeRsp>("Fail", req("1002|refused here"), world().echo_endpoint, Option()));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, 1002);
    EXPECT_NE(failed.text.find("refused here"), std::string::npos) << failed.text;
}

// The calls made right after a login: sync_auth may come back once the
// channels connected so far are verified, while the other channel of the
// endpoint still logs in; a call routed there waits for that login, so it
// gets a time-out that a loaded machine cannot run into.
Option after_login_option() {
    Option option = option_of(kel::rpc::kCompressSnappy, kel::rpc::kEncryptionAesBase64);
    option.set_timeout_interval(20000);
    return option;
}

TEST_F(GatewayEndToEnd, LoginThroughTheFrameworkGatewayService) {
    Client* client = login_client("kel.test.GatewayLogin", world().login_endpoint, "letmein");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(sync_auth(client, world().login_endpoint));
    auto& capture = kel_test::LogCapture::instance();
    EXPECT_TRUE(capture.contains("gateway protocol_confirm success."));
    EXPECT_TRUE(capture.contains("gateway protocol_auth success."));
    EXPECT_TRUE(capture.contains("gateway login success."));
    // After the login the channel speaks AES with the exchanged key.
    auto r = wait_call(client->call<SubscribeRsp>("Echo", req("inside"), world().login_endpoint, after_login_option()),
                       30000);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.rsp.content(), "echo:inside");
    EXPECT_FALSE(capture.contains(kSymmetricKey));
}

// Runs the login of the first channel at once and holds the others until
// the test lets them go.
class HeldGatewayLogins : public kel::rpc::Authenticator {
public:
    explicit HeldGatewayLogins(std::shared_ptr<GatewayAuthenticator> inner)
        : Authenticator(kel::rpc::kProtocolGateway), m_inner(std::move(inner)) {}

    using Authenticator::verify_credential;
    // On the I/O thread of the new connection, inside the client's scope
    // naming the channel.
    void verify_credential(const Endpoint& endpoint, int channel_number) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_wired) {
                m_inner->set_service_name(get_service_name());
                m_inner->register_auth(m_auth_cb, m_temporary_auth_cb);
                m_wired = true;
            }
            if (channel_number != 1) {
                m_held.push_back(Held{Endpoint(endpoint), channel_number, kel::rpc::LoginCallScope::channel()});
                m_changed.notify_all();
                return;
            }
        }
        m_inner->verify_credential(endpoint, channel_number);
    }

    bool wait_held(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held.size() >= count; });
    }

    void release() {
        std::vector<Held> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (const Held& h : held) {
            kel::rpc::LoginCallScope scope(h.channel);
            m_inner->verify_credential(h.endpoint, h.number);
        }
    }

private:
    struct Held {
        Endpoint endpoint;
        int number = 0;
        std::weak_ptr<kel::rpc::ClientChannel> channel;
    };
    std::shared_ptr<GatewayAuthenticator> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_wired = false;
    std::vector<Held> m_held;
};

// A call routed to a channel whose login still runs waits for that login
// and is then answered; it never reaches the service ahead of the login,
// where the service would refuse it as "Unverified". (This is what sync_auth
// followed at once by a call meets when the endpoint's second connection
// comes up after the first one has logged in.)
TEST_F(GatewayEndToEnd, ACallMeetingAChannelThatStillLogsInWaitsForTheLogin) {
    auto logins = std::make_shared<HeldGatewayLogins>(login_authenticator("letmein"));
    Client* client = login_client("kel.test.GatewayHeldLogin", world().held_endpoint, "", kSymmetricKey, logins);
    ASSERT_NE(client, nullptr);
    // Opens both connections; the first one's login lets it through.
    auto first = wait_call(client->call<SubscribeRsp>("Echo", req("first"), Endpoint(), after_login_option()), 30000);
    ASSERT_TRUE(first.ok) << first.text;
    ASSERT_TRUE(logins->wait_held(1));
    // Spread over both channels: those meeting the held login wait.
    std::vector<kel::Future<kel::Try<SubscribeRsp>>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(
            client->call<SubscribeRsp>("Echo", req("call" + std::to_string(i)), Endpoint(), after_login_option()));
    }
    logins->release();
    for (int i = 0; i < 4; ++i) {
        auto r = wait_call(std::move(calls[i]), 30000);
        ASSERT_TRUE(r.ok) << i << ": " << r.text;
        EXPECT_EQ(r.rsp.content(), "echo:call" + std::to_string(i));
    }
}

TEST_F(GatewayEndToEnd, RefusedLoginFailsTheChannel) {
    // A service and client of its own: the server refuses (and destroys) a
    // second client under a name it already holds, and a gateway client
    // under another name than its service's would be served as a relay.
    Client* client = login_client("kel.test.GatewayRefusingLogin", world().refusing_endpoint, "wrong");
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(sync_auth(client, world().refusing_endpoint));
    EXPECT_TRUE(auth_failed_with(world().refusing_endpoint, "(203 bad login")) << auth_lines();
}

// ---- against the independent python3 peer ---------------------------------------

std::string peer_output_path(const std::string& name) {
    return world().dir.path + "/" + name + ".out";
}

// The server ignores SIGCHLD, so a peer's exit status cannot be collected:
// the peer's last line tells how it ended. Its output once `needle` (or a
// Python traceback) shows, or when the time is up.
std::string wait_output(const kel_test::PeerProcess& peer, const std::string& needle, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out = peer.output();
    while (out.find(needle) == std::string::npos && out.find("Traceback") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = peer.output();
    }
    return out;
}

TEST_F(GatewayEndToEnd, PeerClientChecksEveryReplyOfTheServiceByteForByte) {
    ::setenv("GW_PEER_KEY", kSymmetricKey, 1);
    ::setenv("GW_PEER_SERVICE", "kel.test.GatewayEcho", 1);
    kel_test::PeerProcess peer({KEL_PEER_PYTHON, kPeerScript, "client",
                                std::to_string(world().echo_endpoint.port())},
                               peer_output_path("peer_client"));
    ASSERT_TRUE(peer.started());
    const std::string out = wait_output(peer, "CHECKED", 60000);
    EXPECT_NE(out.find("CHECKED 160"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
}

TEST_F(GatewayEndToEnd, IdleServiceConnectionGetsTheGatewayHeartbeat) {
    ::setenv("GW_PEER_KEY", kSymmetricKey, 1);
    ::setenv("GW_PEER_WAIT_HEARTBEAT", "1", 1);
    kel_test::PeerProcess peer({KEL_PEER_PYTHON, kPeerScript, "client",
                                std::to_string(world().echo_endpoint.port())},
                               peer_output_path("peer_heartbeat"));
    ASSERT_TRUE(peer.started());
    const std::string out = wait_output(peer, "CHECKED", 60000);
    EXPECT_NE(out.find("SERVER_HEARTBEAT"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
}

// The peer as the gateway: it listens, writes its port to a file and answers
// the framework's client.
struct PeerGateway {
    explicit PeerGateway(const std::string& name)
        : port_file(world().dir.path + "/" + name + ".port"),
          process({KEL_PEER_PYTHON, kPeerScript, "serve", port_file}, peer_output_path(name)) {
        for (int i = 0; i < 1000 && port == 0; ++i) {
            std::ifstream in(port_file);
            if (!(in >> port)) {
                port = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    std::string port_file;
    kel_test::PeerProcess process;
    int port = 0;
};

TEST_F(GatewayEndToEnd, PeerGatewayLogsInAndAnswersTheFrameworkClient) {
    ::setenv("GW_PEER_ENCRYPTION", "4", 1);
    ::setenv("GW_PEER_COMPRESS", "1", 1);
    ::setenv("GW_PEER_AUTH_CODE", "0", 1);
    PeerGateway peer("peer_gateway");
    ASSERT_NE(peer.port, 0) << peer.process.output();
    const Endpoint ep = gateway_endpoint(peer.port, true);
    Client* client = login_client("kel.test.PeerGateway", ep, "hello-gateway");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(sync_auth(client, ep)) << peer.process.output() << auth_lines();

    // The handler stays registered after the test: it holds its own state.
    auto pushed = std::make_shared<kel_test::LastText>();
    client->register_push_handler("pushed", [pushed](std::shared_ptr<google::protobuf::Message> message) {
        auto* rsp = dynamic_cast<SubscribeRsp*>(message.get());
        pushed->set(rsp == nullptr ? "?" : rsp->content());
    });
    using namespace kel::rpc;
    for (CompressType compress : {kCompressNormal, kCompressSnappy, kCompressZlib, kCompressLz4}) {
        for (EncryptionType cipher : {kEncryptionNormal, kEncryptionBase64, kEncryptionDesBase64, kEncryptionAesBase64}) {
            for (const std::string& topic : {std::string("a"), std::string("exactly8"), std::string(40, 'z')}) {
                auto r = wait_call(client->call<SubscribeRsp>("Echo", req(topic), ep, option_of(compress, cipher)));
                ASSERT_TRUE(r.ok) << r.text << "\n" << peer.process.output();
                EXPECT_EQ(r.rsp.content(), "gw:" + topic);
            }
        }
    }
    auto pushing = wait_call(client->call<SubscribeRsp>("Push", req("p1"), ep, Option()));
    ASSERT_TRUE(pushing.ok) << pushing.text;
    EXPECT_EQ(pushed->wait(), "pushed:p1");
    auto failed = wait_call(client->call<SubscribeRsp>("Fail", req("x"), ep, Option()));
    EXPECT_EQ(failed.code, 1002) << failed.text;
    const std::string out = peer.process.output();
    EXPECT_NE(out.find("KEY_LENGTH 16"), std::string::npos) << out;
    EXPECT_NE(out.find("LOGIN behind.Login Login"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
}

TEST_F(GatewayEndToEnd, ProtocolAuthWithANonZeroCodeIsAFailure) {
    ::setenv("GW_PEER_ENCRYPTION", "3", 1);
    ::setenv("GW_PEER_COMPRESS", "0", 1);
    ::setenv("GW_PEER_AUTH_CODE", "7", 1);
    PeerGateway peer("peer_refusing");
    ASSERT_NE(peer.port, 0) << peer.process.output();
    const Endpoint ep = gateway_endpoint(peer.port, true);
    Client* client = login_client("kel.test.PeerRefusing", ep, "hello-gateway");
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(sync_auth(client, ep));
    EXPECT_EQ(peer.process.output().find("LOGIN"), std::string::npos);
    EXPECT_TRUE(auth_failed_with(ep, "(203 ProtocolAuth refused with code 7")) << auth_lines();
}

}  // namespace

namespace {

// An AES call under the 8-digit key cannot be enciphered: it fails with
// EncodeFail and nothing goes on the wire in the clear.
TEST_F(GatewayEndToEnd, UnusableCipherKeyFailsTheCallWithEncodeFail) {
    auto* client = new Client("kel.test.GatewayEcho.ShortKey", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin,
                              nullptr, 0);
    client->set_on_create_channel([](kel::rpc::ClientChannel* channel) {
        if (channel->codec()) {
            channel->codec()->set_encryption_key("40596173");
        }
    });
    client->append_endpoint(world().echo_endpoint, "");
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    Option option = option_of(kel::rpc::kCompressNormal, kel::rpc::kEncryptionAesBase64);
    option.set_forward_service_name("kel.test.GatewayEcho");
    auto r = wait_call(client->call<SubscribeRsp>("Echo", req("plain?"), world().echo_endpoint, option));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, kel::rpc::EncodeFail) << r.text;
    // Without a key the channel goes on working.
    option.set_encryption_type(kel::rpc::kEncryptionBase64);
    auto ok = wait_call(client->call<SubscribeRsp>("Echo", req("b64"), world().echo_endpoint, option));
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(ok.rsp.content(), "echo:b64");
    // DES takes any key, but the service holds another one: the call fails
    // instead of passing garbage for an empty message (and the service then
    // closes the connection, as after every decode failure).
    option.set_encryption_type(kel::rpc::kEncryptionDesBase64);
    auto mismatched = wait_call(client->call<SubscribeRsp>("Echo", req("des"), world().echo_endpoint, option));
    EXPECT_FALSE(mismatched.ok);
    EXPECT_EQ(mismatched.code, kel::rpc::DecodeFail) << mismatched.text;
}

}  // namespace

namespace {

// A frame that cannot be cut leaves the receive buffer unrecoverable: the
// service closes the connection.
TEST_F(GatewayEndToEnd, FramingFailureClosesTheConnection) {
    for (const std::string& bytes : {std::string("\x0C\x0D\x00\x00\x00\x07\x01\x00\x00\x00\x00\x00\x00", 13),
                                     std::string("\x0D\x05\x00\x00\x00\x07\x01\x00\x00\x00\x00\x00\x00", 13)}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(world().echo_endpoint.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[64];
        EXPECT_EQ(::recv(fd, buf, sizeof(buf), 0), 0) << "connection left open";
        ::close(fd);
    }
}

}  // namespace

namespace {

// An idle logged-in channel sends the 13-byte heartbeat frame, which the
// peer checks byte for byte.
TEST_F(GatewayEndToEnd, IdleClientChannelSendsTheGatewayHeartbeat) {
    ::setenv("GW_PEER_ENCRYPTION", "3", 1);
    ::setenv("GW_PEER_COMPRESS", "0", 1);
    ::setenv("GW_PEER_AUTH_CODE", "0", 1);
    PeerGateway peer("peer_idle");
    ASSERT_NE(peer.port, 0) << peer.process.output();
    const Endpoint ep = gateway_endpoint(peer.port, true);
    Client* client = login_client("kel.test.PeerIdle", ep, "hello-gateway");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(sync_auth(client, ep)) << peer.process.output() << auth_lines();
    const std::string out = wait_output(peer.process, "HEARTBEAT", 20000);
    EXPECT_NE(out.find("HEARTBEAT"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
}

}  // namespace

namespace {

// Over TLS the gateway frames travel inside the TLS records unchanged.
// A reply of over 1 MiB leaves as the frame its codec wrote and arrives
// whole: over TCP, TLS, a Unix-domain socket and a connection whose
// protocol was told from its first bytes, plain, ciphered and compressed.
TEST_F(GatewayEndToEnd, LargeReplyArrivesWhole) {
    using namespace kel::rpc;
    std::string topic((std::size_t(1) << 20) + 11, 'L');
    for (std::size_t i = 0; i < topic.size(); i += 101) {
        topic[i] = static_cast<char>('a' + i % 26);
    }
    struct Case {
        const char* name;
        Client* client;
        Endpoint endpoint;
        CompressType compress;
        EncryptionType cipher;
    };
    const Case cases[] = {
        {"tcp plain", world().echo_client, world().echo_endpoint, kCompressNormal, kEncryptionNormal},
        {"tcp base64", world().echo_client, world().echo_endpoint, kCompressNormal, kEncryptionBase64},
        {"tcp snappy aes", world().echo_client, world().echo_endpoint, kCompressSnappy, kEncryptionAesBase64},
        {"tls base64", world().tls_client, world().tls_endpoint, kCompressNormal, kEncryptionBase64},
        {"unix-domain plain", world().uds_client, world().uds_endpoint, kCompressNormal, kEncryptionNormal},
        {"sniffed plain", world().dynamic_client, world().dynamic_endpoint, kCompressNormal, kEncryptionNormal},
        {"sniffed des", world().dynamic_client, world().dynamic_endpoint, kCompressNormal, kEncryptionDesBase64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Option option = option_of(c.compress, c.cipher);
        option.set_timeout_interval(20000);
        for (int round = 0; round < 2; ++round) {
            auto r = wait_call(c.client->call<SubscribeRsp>("Echo", req(topic), c.endpoint, option), 20000);
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_TRUE(r.rsp.content() == "echo:" + topic) << r.rsp.content().size();
        }
    }
}

TEST_F(GatewayEndToEnd, GatewayOverTls) {
    for (auto cipher : {kel::rpc::kEncryptionBase64, kel::rpc::kEncryptionAesBase64}) {
        auto r = wait_call(world().tls_client->call<SubscribeRsp>(
            "Echo", req("secure"), world().tls_endpoint, option_of(kel::rpc::kCompressSnappy, cipher)));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.rsp.content(), "echo:secure");
    }
}

}  // namespace
