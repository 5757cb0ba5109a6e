// A client built over a service living in this process: request/response,
// multi and flux methods run on the stub's pool and come back through the
// ordinary typed calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "rpc/client/client.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/rpc.pb.h"
#include "support/sync.h"

namespace kel {
namespace rpc {
namespace {

using test::code_of;
using test::text_of;
using test::request_of;

// In-process service named test.stub_service that registers request/response, multi, flux and
// fire-and-forget methods for the client tests to call.
class StubService : public ServiceBase {
public:
    StubService() {
        set_service_name("test.stub_service", "");
        register_cb<SubscribeReq, SubscribeRsp>("Echo", &StubService::echo, this);
        register_cb<SubscribeReq, SubscribeRsp>("Fail", &StubService::fail, this);
        register_cb<SubscribeReq, SubscribeRsp>("Throw", &StubService::thrower, this);
        register_cb_multi<SubscribeReq, SubscribeRsp>("Multi", &StubService::multi, this);
        register_cb_flux<SubscribeReq>("Flux", &StubService::flux, this);
        register_cb_fire_forget<SubscribeReq>("Forget", &StubService::forget, this);
    }

    // Copies the topic back, sets content to "echo:" plus the topic, and runs the closure once to
    // send the single reply.
    void echo(std::shared_ptr<SubscribeReq> req, std::shared_ptr<SubscribeRsp> rsp,
              std::shared_ptr<Error>, std::shared_ptr<Closure> closure) {
        rsp->set_topic(req->topic());
        rsp->set_content("echo:" + req->topic());
        closure->run();
    }
    // Sets error code 1001 and a message, then runs the closure; the client turns this into an
    // exception with that code whose text begins with the message.
    void fail(std::shared_ptr<SubscribeReq>, std::shared_ptr<SubscribeRsp>,
              std::shared_ptr<Error> error, std::shared_ptr<Closure> closure) {
        error->set_code(1001);
        error->set_message("refused here");
        closure->run();
    }
    // Throws without running the closure; the client sees ThrowInMethod.
    void thrower(std::shared_ptr<SubscribeReq>, std::shared_ptr<SubscribeRsp>,
                 std::shared_ptr<Error>, std::shared_ptr<Closure>) {
        throw std::runtime_error("method blew up");
    }
    // Reuses one response and runs the closure three times, changing the content each time; last
    // is true only when i == 2, so the answers are multi-0, multi-1, multi-2.
    void multi(std::shared_ptr<SubscribeReq>, std::shared_ptr<SubscribeRsp> rsp,
               std::shared_ptr<Error>, std::shared_ptr<bool> last,
               std::shared_ptr<Closure> closure) {
        for (int i = 0; i < 3; ++i) {
            rsp->set_content("multi-" + std::to_string(i));
            *last = i == 2;
            closure->run();
        }
    }
    // Pushes f0 and f1, runs the closure, then pushes f2, marks the flux last and runs it again,
    // so three messages arrive over two closure runs.
    void flux(std::shared_ptr<SubscribeReq>, FluxPtr flux, std::shared_ptr<Error>,
              std::shared_ptr<Closure> closure) {
        for (const char* text : {"f0", "f1"}) {
            auto message = std::make_shared<SubscribeRsp>();
            message->set_content(text);
            flux->push_back(message);
        }
        closure->run();
        auto message = std::make_shared<SubscribeRsp>();
        message->set_content("f2");
        flux->push_back(message);
        flux->set_last(true);
        closure->run();
    }
    // Locked because the stub's workers may run two calls at once and both append here.
    void forget(std::shared_ptr<SubscribeReq> req) {
        std::lock_guard<std::mutex> lock(mutex);
        forgotten.push_back(req->topic());
    }

    std::mutex mutex;
    std::vector<std::string> forgotten;
};

class ClientStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::runtime_state().reset();
        // Loops start before the client is built, and TearDown destroys the client before stopping
        // them.
        test::runtime_state().start_loops();
        service = std::make_shared<StubService>();
        // The client is built from the service object, not a name, so calls with an empty Endpoint
        // go to the local stub.
        client = std::make_unique<Client>(service, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
        client->set_runtime(test::runtime_state().context);
    }
    void TearDown() override {
        client.reset();
        test::runtime_state().stop_loops();
    }

    template <typename Rsp, typename Req = SubscribeReq>
    Future<Try<Rsp>> call(const std::string& method, const std::string& topic,
                          const Option& option = Option()) {
        // The empty Endpoint routes the call to the in-process service.
        return client->call<Rsp, Req>(method, request_of(topic), Endpoint(), option);
    }

    std::shared_ptr<StubService> service;
    std::unique_ptr<Client> client;
};

TEST_F(ClientStubTest, RequestResponseRunsInProcess) {
    Try<SubscribeRsp> result =
        call<SubscribeRsp>("Echo", "hi").wait(std::chrono::milliseconds(2000));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value().content(), "echo:hi");
}

TEST_F(ClientStubTest, AServiceErrorFailsTheCallWithItsCodeAndText) {
    Try<SubscribeRsp> result =
        call<SubscribeRsp>("Fail", "x").wait(std::chrono::milliseconds(2000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), 1001);
    // rfind with position 0 returning 0 checks the text begins with the service's message,
    // whatever follows it.
    EXPECT_EQ(text_of(result.exception()).rfind("refused here", 0), 0u);
}

TEST_F(ClientStubTest, AThrowingMethodFailsTheCall) {
    Try<SubscribeRsp> result =
        call<SubscribeRsp>("Throw", "x").wait(std::chrono::milliseconds(2000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), ThrowInMethod);
}

TEST_F(ClientStubTest, MultiMethodDeliversEveryAnswer) {
    // The continuation holds the answers by shared pointer: one that comes
    // after a failed wait finds them still there.
    auto parts = std::make_shared<kel_test::Texts>();
    // The continuation runs once per answer, adding the content or "error"; the check then expects
    // three answers in order.
    auto done = call<SubscribeRsp>("Multi", "x").then([parts](Try<SubscribeRsp>&& part) {
        parts->add(part.has_value() ? part.value().content() : "error");
    });
    ASSERT_TRUE(parts->wait_for(3));
    EXPECT_EQ(parts->all(), (std::vector<std::string>{"multi-0", "multi-1", "multi-2"}));
}

TEST_F(ClientStubTest, FluxMethodDeliversEveryQueuedMessage) {
    auto parts = std::make_shared<kel_test::Texts>();
    // All three flux messages reach the continuation, including f2 pushed after the first closure
    // run.
    auto done = call<SubscribeRsp>("Flux", "x").then([parts](Try<SubscribeRsp>&& part) {
        parts->add(part.has_value() ? part.value().content() : "error");
    });
    ASSERT_TRUE(parts->wait_for(3));
    EXPECT_EQ(parts->all(), (std::vector<std::string>{"f0", "f1", "f2"}));
}

TEST_F(ClientStubTest, AnUnknownMethodIsNoSuchMethodAtOnce) {
    auto future = call<SubscribeRsp>("Missing", "x");
    // An unknown method fails before any waiting: the future is already ready.
    ASSERT_TRUE(future.is_ready());
    Try<SubscribeRsp> result = future.wait(std::chrono::milliseconds(10));
    EXPECT_EQ(code_of(result.exception()), NoSuchMethod);
    EXPECT_EQ(text_of(result.exception()),
              "method [Missing], service [test.stub_service]: kel.error:NoSuchMethod");
}

TEST_F(ClientStubTest, FireAndForgetRunsAndACallWaitingForItsReplyTimesOut) {
    // Called as void, the fire-and-forget method completes without an exception.
    auto oneway = call<void>("Forget", "one");
    EXPECT_FALSE(oneway.wait(std::chrono::milliseconds(2000)).has_exception());
    Option option;
    // Called expecting a reply, the same method never answers, so the 100 ms time-out gives
    // Timeout well inside the 5000 ms wait.
    option.set_timeout_interval(100);
    auto waiting = call<SubscribeRsp>("Forget", "two", option);
    Try<SubscribeRsp> result = waiting.wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), Timeout);
    // The stub's two workers take the calls in no promised order, and the
    // time-out may come before the second one ran: wait until both ran.
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard<std::mutex> lock(service->mutex);
        return service->forgotten.size() >= 2;
    }));
    std::lock_guard<std::mutex> lock(service->mutex);
    std::vector<std::string> ran = service->forgotten;
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ClientStubTest, ARequestOfTheWrongTypeNeverReachesTheHandler) {
    // Echo expects a SubscribeReq, so an UnsubscribeReq is refused as InvalidParameter before the
    // handler runs.
    auto wrong = std::make_shared<UnsubscribeReq>();
    wrong->set_topic("x");
    Try<SubscribeRsp> result =
        client->call<SubscribeRsp, UnsubscribeReq>("Echo", wrong, Endpoint(), Option())
            .wait(std::chrono::milliseconds(2000));
    ASSERT_TRUE(result.has_exception());
    EXPECT_EQ(code_of(result.exception()), InvalidParameter);
}

TEST_F(ClientStubTest, AValidEndpointBypassesTheLocalChannel) {
    // A Unix socket path nobody listens on: the connection is refused.
    Endpoint ep;
    ep.set_communication_type(kCommunicationUds);
    // The process id in the path keeps test runs started at the same time apart.
    ep.set_ip("/tmp/kel-client-stub-nobody-" + std::to_string(::getpid()));
    Try<SubscribeRsp> result =
        client->call<SubscribeRsp, SubscribeReq>("Echo", request_of("x"), ep, Option())
            .wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(result.has_exception());
    // ConnectRefused shows the call went to the Unix socket and not to the local stub.
    EXPECT_EQ(code_of(result.exception()), ConnectRefused);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
