// The client object without a peer: construction, configuration, endpoints,
// channel acquisition failures and push routing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "rpc/authenticator/authenticator.h"
#include "rpc/client/client.h"
#include "rpc/client/client_session_manager.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/testing/log_capture.h"

namespace kel {
namespace rpc {
namespace {

using test::code_of;
using test::text_of;

// Authenticator whose verify_credential does nothing; the using-declarations make
// verify_credential and notify_auth public so a test can push an auth result by hand.
class NamedAuthenticator : public Authenticator {
public:
    explicit NamedAuthenticator(ProtocolType protocol) : Authenticator(protocol) {}
    using Authenticator::verify_credential;
    void verify_credential(const Endpoint&, int) override {}
    using Authenticator::notify_auth;
};

// Builds a Client with round-robin balancing, the given channel count, blocked index,
// authenticator and thread count, and false as the second argument, then gives it the shared test
// runtime context that its calls run against.
std::unique_ptr<Client> make_client(const std::string& name, int channel_num = 1, int blocked = 0,
                                    std::shared_ptr<Authenticator> auth = nullptr,
                                    int thread_num = 0) {
    auto client = std::make_unique<Client>(name, false, channel_num, blocked,
                                           kLoadBalanceRoundRobin, auth, thread_num);
    client->set_runtime(test::runtime_state().context);
    return client;
}

// Sends an empty SubscribeReq to method "Echo" and blocks up to wait_ms for the Try, so a failure
// case hands back its error directly and the test sets up no callbacks.
Try<SubscribeRsp> call_and_wait(Client& client, const Endpoint& ep, const Option& option,
                                int wait_ms = 2000) {
    auto request = std::make_shared<SubscribeReq>();
    return client.call<SubscribeRsp, SubscribeReq>("Echo", request, ep, option)
        .wait(std::chrono::milliseconds(wait_ms));
}

class ClientObjectTest : public ::testing::Test {
protected:
    // Resets the shared runtime state before each test so reply pools or settings left by an
    // earlier test do not change this one's results.
    void SetUp() override { test::runtime_state().reset(); }
};

TEST_F(ClientObjectTest, TheBlockedIndexIsReducedModuloTheChannelNumber) {
    // The blocked index is kept modulo the channel count: 5 with 3 channels gives 5 % 3 = 2, and
    // setting 7 later gives 7 % 3 = 1.
    auto client = make_client("svc", 3, 5);
    EXPECT_EQ(client->blocked_channel_index(), 2);
    client->set_blocked_channel_index(7);
    EXPECT_EQ(client->blocked_channel_index(), 1);
    EXPECT_EQ(client->full_name(), "svc");
    // Before start the timeout is 3000 and the connect timeout is 0; the next test relies on these
    // being the defaults.
    EXPECT_EQ(client->timeout(), 3000);
    EXPECT_EQ(client->connect_timeout(), 0);
    // 63 is the largest channel count the constructor accepts.
    EXPECT_EQ(make_client("svc", 63)->channel_num(), 63);
}

TEST_F(ClientObjectTest, AChannelNumberOutsideOneTo63IsRefused) {
    // The threadsafe style runs the death check in a freshly started process, since the shared
    // test runtime may already have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both 0 and 64 fall outside the range the constructor checks, so each aborts with that
    // condition text.
    EXPECT_DEATH(make_client("svc", 0), "channel_num > 0 && channel_num < 64");
    EXPECT_DEATH(make_client("svc", 64), "channel_num > 0 && channel_num < 64");
}

TEST_F(ClientObjectTest, StartFillsOnlyValuesStillAtTheirDefaults) {
    auto client = make_client("svc");
    // A one-thread reply pool is installed first; the test expects start to switch
    // multi-thread-on-call from off to on once that pool exists.
    test::runtime_state().set_reply_pools(std::make_shared<kel::util::special::ThreadPool>(1, false), nullptr);
    EXPECT_FALSE(client->is_multi_thread_on_call());
    EXPECT_TRUE(client->start(7000, 2000));
    EXPECT_TRUE(client->is_multi_thread_on_call());
    // The first start replaced the defaults 3000 and 0, so this second start still returns true
    // but changes neither value.
    EXPECT_TRUE(client->start(5000, 5000));
    EXPECT_EQ(client->timeout(), 7000);
    EXPECT_EQ(client->connect_timeout(), 2000);
}

TEST_F(ClientObjectTest, AppendedEndpointsReachTheRouteSelector) {
    auto client = make_client("svc");
    // An empty secret means no authentication; the non-empty secret on port 7102 marks that
    // endpoint as requiring it.
    client->append_endpoint(test::tcp_endpoint(7101), "");
    client->append_endpoint(test::tcp_endpoint(7102), "secret");
    auto nodes = client->get_selector()->get_endpoint_info();
    ASSERT_EQ(nodes.size(), 2u);
    for (const ServiceNode& node : nodes) {
        // Only the node on 7102 should require authentication, and each appended endpoint gets
        // weight 1.
        EXPECT_EQ(node.endpoint.required_auth(), node.endpoint.port() == 7102);
        EXPECT_EQ(node.weight, 1u);
    }
    // Removing one endpoint leaves one node, and set_endpoints with an empty list clears the
    // selector entirely.
    client->subtract_endpoint(test::tcp_endpoint(7101));
    EXPECT_EQ(client->get_selector()->get_endpoint_info().size(), 1u);
    client->set_endpoints({});
    EXPECT_TRUE(client->get_selector()->get_endpoint_info().empty());
}

TEST_F(ClientObjectTest, TheConstructorsAuthenticatorServesItsProtocol) {
    auto auth = std::make_shared<NamedAuthenticator>(kProtocolDefault);
    auto client = make_client("svc", 1, 0, auth);
    // Passing an authenticator to the constructor gives it the client's full name as its service
    // name.
    EXPECT_EQ(auth->get_service_name(), "svc");
    client->append_endpoint(test::tcp_endpoint(7103), "secret");
    Endpoint ep = test::tcp_endpoint(7103);
    // The constructor's authenticator is found by the endpoint's protocol, yet no per-endpoint
    // authenticator exists even though the endpoint was appended with a secret.
    EXPECT_EQ(client->find_authenticator(ep), auth);
    EXPECT_EQ(client->find_endpoint_authenticator(ep), nullptr);
    Endpoint json = ep;
    json.set_protocol(kProtocolDefaultJson);
    // The same address under the JSON protocol finds nothing, since that authenticator serves only
    // kProtocolDefault.
    EXPECT_EQ(client->find_authenticator(json), nullptr);
}

TEST_F(ClientObjectTest, AuthenticatorCallbacksOutliveTheClientHarmlessly) {
    auto auth = std::make_shared<NamedAuthenticator>(kProtocolDefault);
    auto client = make_client("svc", 1, 0, auth);
    auto& log = kel_test::RpcLogCapture::instance();
    log.clear();
    auto result = std::make_shared<AuthResult>();
    result->endpoint = test::tcp_endpoint(7104);
    // While the client lives, an auth result for an endpoint it never appended reaches it and logs
    // that the endpoint cannot be found.
    auth->notify_auth(result);
    EXPECT_FALSE(log.find(kel::util::logger::kError, "auth push can not find ep.").empty());
    // Once the client is destroyed the same notification must neither reach it nor crash: no error
    // is logged at all.
    client.reset();
    log.clear();
    auth->notify_auth(result);  // reaches nobody
    EXPECT_TRUE(log.find(kel::util::logger::kError, "auth push can not find ep.").empty());
}

TEST_F(ClientObjectTest, SyncAuthWithNothingToAuthenticateIsTrueAtOnce) {
    auto client = make_client("svc");
    client->append_endpoint(test::tcp_endpoint(7105), "");
    // With no authenticator configured, both an empty endpoint and an appended one count as
    // authenticated without waiting.
    EXPECT_TRUE(client->sync_auth(Endpoint()));
    EXPECT_TRUE(client->sync_auth(test::tcp_endpoint(7105)));
}

TEST_F(ClientObjectTest, ChannelAcquisitionFailures) {
    auto& log = kel_test::RpcLogCapture::instance();
    auto client = make_client("svc.failing");

    log.clear();
    // With no endpoint given and none appended, the call fails with NoAvailableEndpoint, the text
    // is prefixed by the client name, and both the selector and the call failure log warnings.
    Try<SubscribeRsp> none = call_and_wait(*client, Endpoint(), Option());
    ASSERT_TRUE(none.has_exception());
    EXPECT_EQ(code_of(none.exception()), NoAvailableEndpoint);
    EXPECT_EQ(text_of(none.exception()), "svc.failing: kel.error:NoAvailableEndpoint");
    EXPECT_FALSE(
        log.find(kel::util::logger::kWarning, "route_selector select load_balance:(0) is failed")
            .empty());
    EXPECT_FALSE(log.find(kel::util::logger::kWarning, "client call error method:(Echo)").empty());

    Option negative;
    // A negative channel index is refused as InvalidParameter.
    negative.set_channel_index(-1);
    Try<SubscribeRsp> refused = call_and_wait(*client, test::tcp_endpoint(7106), negative);
    EXPECT_EQ(code_of(refused.exception()), InvalidParameter);

    Endpoint ipc;
    // IPC is a kind the session manager refuses (see the kind table below), so no connection can
    // be created and the error text starts with the endpoint string.
    ipc.set_communication_type(kCommunicationIpc);
    ipc.set_ip("/tmp/kel-ipc");
    Try<SubscribeRsp> unsupported = call_and_wait(*client, ipc, Option());
    EXPECT_EQ(code_of(unsupported.exception()), ConnectCreateFail);
    EXPECT_EQ(text_of(unsupported.exception()),
              endpoint_to_string(ipc) + ": kel.error:ConnectCreateFail");

    Option short_option;
    short_option.set_is_short_connection(true);
    // With a short connection the same failure carries "-0" after the endpoint string in its text.
    Try<SubscribeRsp> short_refused = call_and_wait(*client, ipc, short_option);
    EXPECT_EQ(code_of(short_refused.exception()), ConnectCreateFail);
    EXPECT_EQ(text_of(short_refused.exception()),
              endpoint_to_string(ipc) + "-0: kel.error:ConnectCreateFail");
}

TEST_F(ClientObjectTest, SessionKindsFollowTheEndpointAndTheProxy) {
    auto client = make_client("svc");
    ClientSessionManager& manager = *client->session_manager();
    using Kind = ClientSessionManager::SessionKind;
    struct Case {
        CommunicationType type;
        ProtocolType protocol;
        Kind kind;
    };
    // Each transport/protocol pair maps to one session kind; IPC and in-process transports map to
    // kRefused.
    const Case plain[] = {
        {kCommunicationTcp, kProtocolDefault, Kind::kTcp},
        {kCommunicationTcp, kProtocolWs, Kind::kWs},
        {kCommunicationSsl, kProtocolDefault, Kind::kSsl},
        {kCommunicationSsl, kProtocolWs, Kind::kWsSsl},
        {kCommunicationSsl, kProtocolMysql, Kind::kMysqlSsl},
        {kCommunicationUdp, kProtocolDefault, Kind::kUdp},
        {kCommunicationKcp, kProtocolDefault, Kind::kKcp},
        {kCommunicationUds, kProtocolDefault, Kind::kUnix},
        {kCommunicationIpc, kProtocolDefault, Kind::kRefused},
        {kCommunicationInproc, kProtocolDefault, Kind::kRefused},
    };
    for (const Case& c : plain) {
        Endpoint ep;
        ep.set_communication_type(c.type);
        ep.set_protocol(c.protocol);
        // On failure the streamed type and protocol identify which row broke.
        EXPECT_EQ(manager.kind_of(ep), c.kind) << c.type << "/" << c.protocol;
    }
    Endpoint tcp = test::tcp_endpoint(7107);
    Endpoint ws = tcp;
    ws.set_protocol(kProtocolWs);
    // A SOCKS proxy without credentials makes plain TCP use SOCKS4, with credentials SOCKS5;
    // WebSocket stays kWs whatever the proxy, and an empty host with port 0 turns the proxy off.
    manager.set_socks_proxy("127.0.0.1", 1080, "", "", false);
    EXPECT_EQ(manager.kind_of(tcp), Kind::kSocks4);
    manager.set_socks_proxy("127.0.0.1", 1080, "user", "pw", false);
    EXPECT_EQ(manager.kind_of(tcp), Kind::kSocks5);
    EXPECT_EQ(manager.kind_of(ws), Kind::kWs);
    manager.set_socks_proxy("", 0, "", "", false);
    EXPECT_EQ(manager.kind_of(tcp), Kind::kTcp);
}

TEST_F(ClientObjectTest, ConsistentPushesAndLocalRouting) {
    auto client = make_client("svc");
    auto data = std::make_shared<ChannelData>();
    data->set_service_name("svc");
    data->set_channel_key("k1");
    // A ChannelData on this built-in topic is accepted without any handler being registered.
    EXPECT_TRUE(client->call_method("default.topic.always_consistent",
                                    std::shared_ptr<google::protobuf::Message>(data)));
    // Another message type under that name is dropped, not misread.
    EXPECT_TRUE(client->call_method(
        "default.topic.always_consistent",
        std::shared_ptr<google::protobuf::Message>(std::make_shared<SubscribeReq>())));
    // Raw bytes and a CommMessage frame on that topic are refused, as is any payload on a topic
    // with no handler.
    EXPECT_FALSE(client->call_method("default.topic.always_consistent", std::string("raw")));
    EXPECT_FALSE(
        client->call_method("default.topic.always_consistent", std::make_shared<CommMessage>()));
    EXPECT_FALSE(client->call_method("no.such.topic", std::string("raw")));

    std::string received;
    // The handler runs before call_method returns, so received can be checked on the next line.
    client->register_push_handler(
        "topic.raw", [&received](const std::string& bytes) { received = bytes; });
    EXPECT_TRUE(client->call_method("topic.raw", std::string("payload")));
    EXPECT_EQ(received, "payload");
}

TEST_F(ClientObjectTest, PushOfAnotherKindIsRefusedNotRunOnTheWrongType) {
    // A topic registered with a raw-bytes handler (as the Python client does)
    // that receives a decoded protobuf message or a frame.
    auto& capture = kel_test::RpcLogCapture::instance();
    // Clearing the capture first means the count of two warnings below includes only this test's.
    capture.clear();
    auto client = make_client("svc");
    int runs = 0;
    ASSERT_TRUE(client->register_push_handler("topic.raw",
                                              [&runs](const std::string&) { ++runs; }));
    auto message = std::make_shared<SubscribeRsp>();
    message->set_content("decoded");
    // A decoded message and a frame to a raw-bytes handler both return false and log a warning;
    // the handler never runs.
    EXPECT_FALSE(
        client->call_method("topic.raw", std::shared_ptr<google::protobuf::Message>(message)));
    EXPECT_FALSE(client->call_method("topic.raw", std::make_shared<CommMessage>()));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(
        capture.find(kel::util::logger::kWarning, "router key:topic.raw is registered for other")
            .size(),
        2u);
    // Raw bytes on the same topic still run the handler once.
    EXPECT_TRUE(client->call_method("topic.raw", std::string("bytes")));
    EXPECT_EQ(runs, 1);
}

TEST_F(ClientObjectTest, PushHandlersComeAndGoWhileDispatching) {
    auto client = make_client("svc");
    // Unregistering a name never registered returns false.
    EXPECT_FALSE(client->unregister_push_handler("topic.live"));
    ASSERT_TRUE(client->register_push_handler("topic.self", [&](const std::string&) {
        // A handler runs outside the router lock: it may change the router,
        // even remove itself, while it runs.
        EXPECT_TRUE(client->unregister_push_handler("topic.self"));
        EXPECT_TRUE(client->register_push_handler("topic.other", [](const std::string&) {}));
    }));
    // The first dispatch runs the handler, which removes itself, so the second finds nothing and
    // returns false; the handler registered from inside is live at once.
    EXPECT_TRUE(client->call_method("topic.self", std::string("x")));
    EXPECT_FALSE(client->call_method("topic.self", std::string("x")));
    EXPECT_TRUE(client->call_method("topic.other", std::string("x")));
    // The taken name is refused while registered.
    EXPECT_FALSE(client->register_push_handler("topic.other", [](const std::string&) {}));

    // Two threads dispatch nonstop while this thread registers and unregisters the same name 2000
    // times; each register must succeed, so each unregister frees the name even while a dispatch
    // may still be running the old handler.
    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
    std::vector<std::thread> dispatchers;
    for (int i = 0; i < 2; ++i) {
        dispatchers.emplace_back([&] {
            while (!done.load()) {
                client->call_method("topic.live", std::string("payload"));
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        const std::string text = std::to_string(i);
        // Each handler carries its own copied string and reads it, so a dispatch that runs a
        // handler after its removal still touches that handler's own state.
        ASSERT_TRUE(client->register_push_handler("topic.live", [&runs, text](const std::string& data) {
            if (data == "payload" && !text.empty()) {
                runs.fetch_add(1);
            }
        }));
        ASSERT_TRUE(client->unregister_push_handler("topic.live"));
    }
    done = true;
    for (auto& t : dispatchers) {
        t.join();
    }
    // After the last unregister the name has no handler, so dispatch returns false.
    EXPECT_FALSE(client->call_method("topic.live", std::string("payload")));
}

}  // namespace
}  // namespace rpc
}  // namespace kel
