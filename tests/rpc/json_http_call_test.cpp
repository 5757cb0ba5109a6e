/*
 * Tests the JSON call and HTTP call helpers against a fake server that records each call and
 * answers through a responder set on one client or as a class-wide default. The JSON tests
 * register a client "svc" and check that the request goes out as compact JSON text inside a relay
 * request, that the reply text is parsed back, and that parse errors and remote errors arrive as
 * the future's exception. The HTTP tests let the helper create its own "rpc.http" client and
 * inspect the method name, headers, params, options and endpoint it sends. They also check that
 * the waiting variant turns every failure, including a wait time-out, into a 404 response whose
 * body is the error text.
 */
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/http_call.h"
#include "rpc/endpoint.h"
#include "rpc/json_call.h"
#include "rpc/testing/fake_server.h"
#include "rpc/testing/log_capture.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::FakeCall;
using kel_test::FakeClient;
using kel_test::FakeReply;
using kel_test::FakeServer;
using kel_test::FakeServerScope;

// Upper bound for each future wait; a fake reply that arrives at all comes well within it.
constexpr std::chrono::milliseconds kWait{2000};

// Wraps text in a relay reply with no exception, the reply shape the JSON call parses.
FakeReply relay(const std::string& data) {
    auto reply = std::make_shared<RpcRelay>();
    reply->set_serialized_data(data);
    return FakeReply{nullptr, reply};
}

class JsonCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        kel_test::RpcLogCapture::instance().clear();
        m_server->add_client(new FakeClient("svc", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                             false);
        m_client = m_server->find("svc");
    }
    // Every JSON test goes through the fake server type with a default Endpoint, so only the
    // request and option vary.
    Future<Try<nlohmann::json>> json_call(const nlohmann::json& request,
                                          const Option& option = Option()) {
        return detail::json_call_via<FakeServer>("svc", "method", request, option, Endpoint());
    }
    FakeServerScope m_server;
    FakeClient* m_client = nullptr;
};

TEST_F(JsonCallTest, SendsCompactTextAsJsonRelayAndParsesTheReply) {
    m_client->set_responder([](const FakeCall&) { return relay("[1,2]"); });
    Option option;
    option.set_timeout_interval(1234);
    auto future = json_call(nlohmann::json{{"a", 1}}, option);
    Try<nlohmann::json> reply = future.wait(kWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value(), nlohmann::json::array({1, 2}));

    const auto calls = m_client->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& sent = static_cast<const RpcRelayReq&>(*calls[0].request);
    // Compact text has no spaces, so {"a":1} is exactly 7 bytes, as the next line checks.
    EXPECT_EQ(sent.serialized_data(), "{\"a\":1}");
    EXPECT_EQ(sent.serialized_data().size(), 7u);
    EXPECT_EQ(sent.type_name(), "");
    // The helper itself switches the option to JSON serialization and relay mode.
    EXPECT_EQ(calls[0].option.serialize_type(), kSerializeJson);
    EXPECT_TRUE(calls[0].option.relay_mode());
    EXPECT_EQ(calls[0].option.timeout_interval(), 1234);
}

TEST_F(JsonCallTest, NonAsciiTextIsSentAsIs) {
    m_client->set_responder([](const FakeCall&) { return relay("{}"); });
    json_call(nlohmann::json{{"name", "\xE4\xBD\xA0\xE5\xA5\xBD"}}).wait(kWait);
    const auto& sent = static_cast<const RpcRelayReq&>(*m_client->calls()[0].request);
    EXPECT_EQ(sent.serialized_data(), "{\"name\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}");
}

TEST_F(JsonCallTest, InvalidUtf8ThrowsBeforeSending) {
    // The bytes are not valid UTF-8, so producing the text throws type_error from json_call itself
    // rather than into the future, and no call reaches the client.
    EXPECT_THROW(json_call(nlohmann::json("\xFF\xFE")), nlohmann::json::type_error);
    EXPECT_EQ(m_client->call_count(), 0u);
}

TEST_F(JsonCallTest, EmptyOrBrokenReplyFailsWithAParseError) {
    // Both an empty reply and a truncated object must fail; data is captured by value so each
    // responder keeps its own string, and the parse_error is held in the Try instead of being
    // thrown by wait.
    for (const std::string data : {"", "{broken"}) {
        m_client->set_responder([data](const FakeCall&) { return relay(data); });
        Try<nlohmann::json> reply = json_call(nlohmann::json::object()).wait(kWait);
        ASSERT_TRUE(reply.has_exception()) << data;
        EXPECT_THROW(std::rethrow_exception(reply.exception()), nlohmann::json::parse_error);
    }
}

TEST_F(JsonCallTest, RemoteErrorArrivesAsTheSameSystemError) {
    // The fake remote fails with a system_error; the caller must see the same code and the message
    // in the form "text: kel.error:Name".
    const std::system_error original = kel_exception(InvalidParameter, "bad", true);
    m_client->set_responder(
        [original](const FakeCall&) { return FakeReply{std::make_exception_ptr(original), nullptr}; });
    Try<nlohmann::json> reply = json_call(nlohmann::json::object()).wait(kWait);
    ASSERT_TRUE(reply.has_exception());
    try {
        std::rethrow_exception(reply.exception());
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 202);
        EXPECT_STREQ(e.what(), "bad: kel.error:InvalidParameter");
        // Returning from the catch skips FAIL, which runs only if rethrowing threw nothing of type
        // system_error.
        return;
    }
    FAIL();
}

// No client is registered here; each HTTP call creates the "rpc.http" client itself.
class HttpCallTest : public ::testing::Test {
protected:
    void SetUp() override { kel_test::RpcLogCapture::instance().clear(); }
    FakeServerScope m_server;
};

TEST_F(HttpCallTest, CreatesTheHttpClientAndSendsThePathAsMethod) {
    // The static default responder applies to clients the helper creates, since the test has no
    // handle on them beforehand.
    FakeClient::s_default_responder = [](const FakeCall&) {
        auto rsp = std::make_shared<http::HttpResponse>();
        rsp->set_status(200);
        rsp->set_body("hello");
        return FakeReply{nullptr, rsp};
    };
    const std::map<std::string, std::string> headers = {{"User-Agent", "kel-test"},
                                                        {"X-Extra", "1"}};
    const std::map<std::string, std::string> params = {{"a", "override"}, {"c", "3"}};
    auto future = detail::http_call_via<FakeServer>("get", "http://127.0.0.1:8080/p/q?a=1&b=2",
                                                    "", false, &headers, &params);
    Try<http::HttpResponse> reply = future.wait(kWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value().body(), "hello");

    // The created client is flagged as not needing a name server.
    FakeClient* client = m_server->find("rpc.http");
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->args().need_name_server);
    const auto calls = client->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The URL path, not the HTTP method, becomes the call's method name.
    EXPECT_EQ(calls[0].method, "/p/q");
    const auto& request = static_cast<const http::HttpRequest&>(*calls[0].request);
    EXPECT_EQ(request.headers().at("User-Agent"), "kel-test");
    EXPECT_EQ(request.headers().at("X-Extra"), "1");
    // The generator's Connection header stays next to the caller's headers, while the caller's
    // User-Agent replaces the default one.
    EXPECT_EQ(request.headers().at("Connection"), "keep-alive");
    EXPECT_EQ(request.params().at("a"), "override");
    EXPECT_EQ(request.params().at("b"), "2");
    EXPECT_EQ(request.params().at("c"), "3");
    const Option& option = calls[0].option;
    // The helper forces gzip, short connections, no name service and an always-available service
    // on every HTTP call.
    EXPECT_EQ(option.compress(), kCompressGzip);
    EXPECT_TRUE(option.always_service_available());
    EXPECT_TRUE(option.no_name_service());
    EXPECT_FALSE(option.is_blocked());
    EXPECT_TRUE(option.is_short_connection());
    EXPECT_EQ(endpoint_to_string(calls[0].endpoint), "tcp://127.0.0.1:8080|http");
}

TEST_F(HttpCallTest, EmptyPathUsesTheDefaultMethodName) {
    detail::http_call_via<FakeServer>("get", "http://127.0.0.1:8080", "", true, nullptr, nullptr);
    const auto calls = m_server->find("rpc.http")->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "default_method");
    EXPECT_TRUE(calls[0].option.is_blocked());
}

TEST_F(HttpCallTest, SpecialClientGetsTheHttpServiceAsForwardName) {
    // Registering with true makes this the special client; the call is routed to it and the option
    // names "rpc.http" as the service to forward to.
    m_server->add_client(new FakeClient("special", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                         true);
    detail::http_call_via<FakeServer>("get", "http://127.0.0.1:1/x", "", false, nullptr, nullptr);
    const auto calls = m_server->find("special")->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].option.forward_service_name(), "rpc.http");
}

TEST_F(HttpCallTest, WaitTurnsEveryFailureInto404) {
    // Before the server starts, the waiting call does not throw: it returns a 404 with version
    // 1.1, the error text as body, no headers and an empty id.
    m_server->set_started(false);
    http::HttpResponse before_start =
        detail::http_call_wait_via<FakeServer>("get", "http://127.0.0.1:1/x", "", nullptr, nullptr);
    EXPECT_EQ(before_start.version(), "1.1");
    EXPECT_EQ(before_start.status(), 404);
    EXPECT_EQ(before_start.body(), "server is not started: kel.error:ServerNotStarted");
    EXPECT_TRUE(before_start.headers().empty());
    EXPECT_EQ(before_start.id(), "");

    m_server->set_started(true);
    // A remote failure is reported the same way, with the exception's text as the body.
    FakeClient::s_default_responder = [](const FakeCall&) {
        return FakeReply{std::make_exception_ptr(kel_exception(ConnectRefused, "refused", true)),
                         nullptr};
    };
    http::HttpResponse refused =
        detail::http_call_wait_via<FakeServer>("get", "http://127.0.0.1:1/x", "", nullptr, nullptr);
    EXPECT_EQ(refused.status(), 404);
    EXPECT_EQ(refused.body(), "refused: kel.error:ConnectRefused");

    // A reply that never comes: the wait's own time-out text.
    FakeClient::s_default_responder = nullptr;
    // With no responder and an executor that only stores completion callbacks, the reply never
    // completes, so the 20 ms wait expires and its own time-out message becomes the body.
    auto held = std::make_shared<std::vector<std::function<void()>>>();
    m_server->find("rpc.http")->set_executor(
        [held](std::function<void()> complete) { held->push_back(std::move(complete)); });
    http::HttpResponse late = detail::http_call_wait_via<FakeServer>(
        "get", "http://127.0.0.1:1/x", "", nullptr, nullptr, std::chrono::milliseconds(20));
    EXPECT_EQ(late.status(), 404);
    EXPECT_EQ(late.body(), "Future wait_for timeout, 20ms");
}

TEST_F(HttpCallTest, WaitReturnsTheResponse) {
    // Echoing the method name in the body proves the path "/y" was used as the method.
    FakeClient::s_default_responder = [](const FakeCall& call) {
        auto rsp = std::make_shared<http::HttpResponse>();
        rsp->set_status(201);
        rsp->set_body(call.method);
        return FakeReply{nullptr, rsp};
    };
    http::HttpResponse ok =
        detail::http_call_wait_via<FakeServer>("post", "http://127.0.0.1:1/y", "b", nullptr, nullptr);
    EXPECT_EQ(ok.status(), 201);
    EXPECT_EQ(ok.body(), "/y");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
