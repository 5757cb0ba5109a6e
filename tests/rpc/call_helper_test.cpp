/*
 * Tests cover detail::call_via, which turns a service name into a client of the given server type,
 * creating one when needed, and forwards the call. FakeServerScope installs a FakeServer for each
 * test. FakeClient records its constructor arguments and the calls it gets, answering through a
 * responder. Cases cover a server that is not started, the shared common client for empty names, a
 * special client that takes unknown names, on-demand creation under a quota, concurrent first
 * calls and failures passed through. Results come back as Future<Try<Rsp>>, with failures held as
 * system_error carrying kel error codes and texts.
 */
#include "rpc/call_helper.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/endpoint.h"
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
using kel_test::RpcLogCapture;

using Rsp = SubscribeRsp;
using Req = SubscribeReq;

std::shared_ptr<Req> request(const std::string& topic = "t") {
    auto req = std::make_shared<Req>();
    req->set_topic(topic);
    return req;
}

// The method name and a fresh request are fixed, so each test varies only the name, option,
// endpoint and quota.
Future<Try<Rsp>> typed_call(const std::string& service, const Option& option = Option(),
                            const Endpoint& endpoint = Endpoint(),
                            OnDemandClientQuota* quota = nullptr) {
    return detail::call_via<FakeServer, Rsp, Req>(service, "method", request(), option, endpoint,
                                                  quota);
}

// The error a settled future holds.
template <typename T>
std::system_error failure_of(Future<Try<T>>& future) {
    // Waits at most one second; a future still unsettled then fails the exception check.
    Try<T> result = future.wait(std::chrono::milliseconds(1000));
    EXPECT_TRUE(result.has_exception());
    try {
        std::rethrow_exception(result.exception());
    } catch (const std::system_error& e) {
        return e;
    } catch (...) {
    }
    ADD_FAILURE() << "not a system_error";
    // Reached only after a failure was recorded; the empty error_code lets callers continue.
    return std::system_error(std::error_code());
}

FakeReply answer(const std::string& content) {
    auto rsp = std::make_shared<Rsp>();
    rsp->set_content(content);
    // A reply is an exception and a response; a null exception means the call succeeded with rsp.
    return FakeReply{nullptr, rsp};
}

class CallHelperTest : public ::testing::Test {
protected:
    void SetUp() override { RpcLogCapture::instance().clear(); }
    FakeServerScope m_server;
};

// A server that is not started fails both an empty and a named call with code 103 and logs one
// fatal line each (two in all), and no client is created.
TEST_F(CallHelperTest, NotStartedOrMissingServerFailsWith103AndCreatesNothing) {
    m_server->set_started(false);
    Option option;
    option.set_always_service_available(true);
    for (const std::string name : {"", "svc.a"}) {
        auto future = typed_call(name, option);
        const std::system_error e = failure_of(future);
        EXPECT_EQ(e.code().value(), 103);
        EXPECT_STREQ(e.what(), "server is not started: kel.error:ServerNotStarted");
    }
    EXPECT_EQ(m_server->client_count(), 0u);
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kFatal, "system error, server is not started")
                  .size(),
              2u);

    // With no server instance at all, the call fails with the same code.
    FakeServer::s_instance = nullptr;
    auto future = typed_call("svc.a", option);
    EXPECT_EQ(failure_of(future).code().value(), 103);
}

// The first empty-name call creates "default.common.service" with the shown arguments. The name
// server is off here because this first call's option says so.
TEST_F(CallHelperTest, EmptyNameCreatesTheCommonClientOnceAndReusesIt) {
    const int before = FakeClient::s_constructed.load();
    FakeClient::s_default_responder = [](const FakeCall&) { return answer("ok"); };
    Option option;
    option.set_no_name_service(true);
    Endpoint endpoint = endpoint_from_string("tcp://127.0.0.1:9000");
    auto first = typed_call("", option, endpoint);
    Try<Rsp> reply = first.wait(std::chrono::milliseconds(1000));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value().content(), "ok");
    // The second call, without that option, reuses the client: only one was constructed, so the
    // first call's option fixed its arguments.
    auto second = typed_call("");
    EXPECT_TRUE(second.wait(std::chrono::milliseconds(1000)).has_value());

    EXPECT_EQ(FakeClient::s_constructed.load() - before, 1);
    FakeClient* client = m_server->find("default.common.service");
    ASSERT_NE(client, nullptr);
    const auto& args = client->args();
    EXPECT_FALSE(args.need_name_server);
    EXPECT_EQ(args.channel_num, 1);
    EXPECT_EQ(args.blocked_channel_index, 0);
    EXPECT_EQ(args.load_balance, kLoadBalanceRoundRobin);
    EXPECT_FALSE(args.has_auth);
    EXPECT_EQ(args.thread_num, 0);
    const auto calls = client->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "method");
    EXPECT_TRUE(calls[0].endpoint == endpoint);
    // Calls on the common client carry no forward service name.
    EXPECT_EQ(calls[0].option.forward_service_name(), "");
}

TEST_F(CallHelperTest, CommonClientFollowsTheNameServiceUnlessTheOptionSaysNo) {
    // Without no_name_service, the common client is created to use the name server.
    typed_call("");
    EXPECT_TRUE(m_server->find("default.common.service")->args().need_name_server);
}

// A client added with true is the special client. Empty and unknown names go to it. An unknown
// name becomes the forward name unless the option already holds one, as "given" shows.
TEST_F(CallHelperTest, SpecialClientTakesUnknownAndEmptyNames) {
    ASSERT_TRUE(m_server->add_client(
        new FakeClient("special", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0), true));
    FakeClient* special = m_server->find("special");

    typed_call("");
    typed_call("svc.unknown");
    Option preset;
    preset.set_forward_service_name("given");
    typed_call("svc.other", preset);

    const auto calls = special->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].option.forward_service_name(), "");
    EXPECT_EQ(calls[1].option.forward_service_name(), "svc.unknown");
    EXPECT_EQ(calls[2].option.forward_service_name(), "given");
    EXPECT_EQ(m_server->client_count(), 1u) << "no client is created beside a special client";
}

// A name with its own client uses that client, not the special one, and its forward name is set to
// that name.
TEST_F(CallHelperTest, OwnClientOnAServerWithSpecialClientGetsTheForwardName) {
    m_server->add_client(new FakeClient("special", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                         true);
    m_server->add_client(new FakeClient("svc.own", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                         false);
    typed_call("svc.own");
    const auto calls = m_server->find("svc.own")->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].option.forward_service_name(), "svc.own");
    EXPECT_EQ(m_server->find("special")->call_count(), 0u);
}

// With neither a special client nor always_service_available, an unknown name fails with code 1,
// logs one warning and creates nothing.
TEST_F(CallHelperTest, UnknownNameWithoutAlwaysAvailableFailsWithNoSuchService) {
    auto future = typed_call("svc.missing");
    const std::system_error e = failure_of(future);
    EXPECT_EQ(e.code().value(), 1);
    EXPECT_STREQ(e.what(), "svc.missing: kel.error:NoSuchService");
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kWarning, "no_such_service: svc.missing")
                  .size(),
              1u);
    EXPECT_EQ(m_server->client_count(), 0u);
}

// always_service_available creates the named client with the name server and round robin;
// disable_verbose_log makes the new client non-verbose.
TEST_F(CallHelperTest, AlwaysAvailableCreatesTheNamedClient) {
    Option option;
    option.set_always_service_available(true);
    option.set_disable_verbose_log(true);
    typed_call("svc.new", option);
    FakeClient* client = m_server->find("svc.new");
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->verbose());
    EXPECT_TRUE(client->args().need_name_server);
    EXPECT_EQ(client->args().load_balance, kLoadBalanceRoundRobin);
    EXPECT_EQ(client->call_count(), 1u);

    // The verbose flag does not touch a client that exists.
    m_server->add_client(new FakeClient("svc.old", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                         false);
    // The option's verbose flag is applied only when creating, so an existing client stays
    // verbose.
    typed_call("svc.old", option);
    EXPECT_TRUE(m_server->find("svc.old")->verbose());
}

// After a refused add the name is looked up again, finds nothing and fails with NoSuchService
// (code 1). Exactly one add was attempted, and a warning names the service and method.
TEST_F(CallHelperTest, RefusedAddIsLoggedAndTheNameLookedUpAgain) {
    m_server->refuse_adds(true);
    Option option;
    option.set_always_service_available(true);
    auto future = typed_call("svc.refused", option);
    EXPECT_EQ(failure_of(future).code().value(), 1);
    EXPECT_EQ(m_server->refused(), 1);
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kWarning, "add_client failed.(svc.refused method)")
                  .size(),
              1u);
}

// Eight threads ask for the same new name at once; one client is created and all eight calls land
// on it, so creation is serialised per name.
TEST_F(CallHelperTest, ConcurrentFirstCallsShareOneClient) {
    FakeClient::s_default_responder = [](const FakeCall&) { return answer("ok"); };
    Option option;
    option.set_always_service_available(true);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto future = typed_call("svc.shared", option);
            if (future.wait(std::chrono::milliseconds(2000)).has_value()) {
                answered.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(answered.load(), 8);
    EXPECT_EQ(m_server->client_count(), 1u);
    EXPECT_EQ(m_server->find("svc.shared")->call_count(), 8u);
}

// With a limit of 2, the first two new names take units and the third fails with code 1 and
// creates no client. Existing names and the empty name take no unit. A refused add returns its
// unit, so raising the limit to 3 and refusing svc.4 leaves used at 2. The process-wide quota
// starts at kDefaultForwardClientLimit, 256.
TEST_F(CallHelperTest, QuotaBoundsTheClientsCreatedForUnknownNames) {
    OnDemandClientQuota quota(2);
    Option option;
    option.set_always_service_available(true);
    typed_call("svc.1", option, Endpoint(), &quota);
    typed_call("svc.2", option, Endpoint(), &quota);
    auto third = typed_call("svc.3", option, Endpoint(), &quota);
    EXPECT_EQ(failure_of(third).code().value(), 1);
    EXPECT_EQ(m_server->find("svc.3"), nullptr);
    EXPECT_EQ(quota.used(), 2u);
    // Names that have a client take no quota.
    auto again = typed_call("svc.1", option, Endpoint(), &quota);
    EXPECT_TRUE(again.wait(std::chrono::milliseconds(1000)).has_value());
    // Empty names use the one common client outside the quota.
    EXPECT_TRUE(typed_call("", option, Endpoint(), &quota)
                    .wait(std::chrono::milliseconds(1000))
                    .has_value());
    // A refused client gives its unit back.
    quota.set_limit(3);
    m_server->refuse_adds(true);
    typed_call("svc.4", option, Endpoint(), &quota);
    EXPECT_EQ(quota.used(), 2u);
    EXPECT_EQ(forward_client_quota().limit(), kDefaultForwardClientLimit);
    EXPECT_EQ(kDefaultForwardClientLimit, 256u);
}

TEST_F(CallHelperTest, ByReferenceFormCopiesTheRequest) {
    m_server->add_client(new FakeClient("svc", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                         false);
    Req original;
    original.set_topic("mine");
    // The by-reference overload copies the request into a new object, so the client sees a
    // different pointer with the same topic.
    auto future = detail::call_via<FakeServer, Rsp, Req>("svc", "method", original, Option(),
                                                         Endpoint());
    EXPECT_TRUE(future.wait(std::chrono::milliseconds(1000)).has_value());
    const auto calls = m_server->find("svc")->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].request.get(), &original);
    EXPECT_EQ(static_cast<Req&>(*calls[0].request).topic(), "mine");
}

TEST_F(CallHelperTest, FailuresOfTheClientArriveUnchanged) {
    m_server->add_client(new FakeClient("svc", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                         false);
    m_server->find("svc")->set_responder([](const FakeCall&) {
        // A client failure passes through unchanged: Timeout keeps its code 7 and message text.
        return FakeReply{std::make_exception_ptr(kel_exception(Timeout, "slow", true)), nullptr};
    });
    auto future = typed_call("svc");
    const std::system_error e = failure_of(future);
    EXPECT_EQ(e.code().value(), 7);
    EXPECT_STREQ(e.what(), "slow: kel.error:Timeout");
}

TEST_F(CallHelperTest, OneWayCallCompletesWithoutValue) {
    m_server->add_client(new FakeClient("svc", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                         false);
    // With void as the response type the future holds Try<void>, which has a value once the call
    // completes.
    auto future = detail::call_via<FakeServer, void, Req>("svc", "push", request(), Option(),
                                                          Endpoint());
    Try<void> result = future.wait(std::chrono::milliseconds(1000));
    EXPECT_TRUE(result.has_value());
}

}  // namespace
}  // namespace rpc
}  // namespace kel
