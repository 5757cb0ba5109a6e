/*
 * Tests the built-in "inner_forward" method of ServiceBase, which relays a forwarded frame to the
 * service and method named in the closure's metadata through the runtime's forward hook.
 * ForwardedCall builds one such frame and records each answer the closure reports, while
 * ServerHooksRecorder stands in for the server, capturing forward records and supplying the reply
 * future. The cases cover metadata mapped into the Option, failures turned into error answers,
 * repeated replies from one promise, refusal when metadata is missing, and a derived override
 * taking the call instead.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_hooks_recorder.h"
#include "rpc/ext/service_base.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::ServerHooksRecorder;
using kel_test::ForwardRecord;

// A forwarded frame as the service channel hands it to "inner_forward".
struct ForwardedCall {
    // Each metadata field set here is checked against the Option in the first test. The done
    // callback writes a reply as its data, with "!" added when is_last is set, or as code:message
    // when the error code is nonzero.
    ForwardedCall() {
        request->set_serialized_data("payload");
        request->set_type_name("kel.rpc.SubscribeReq");
        auto metadata = std::make_shared<MetaData>();
        metadata->set_service_name("target.svc");
        metadata->set_method_name("Do");
        metadata->set_tracing_key("trace-1");
        metadata->set_channel_key("chan-1");
        metadata->set_serialize_type(kSerializeJson);
        metadata->set_service_type(5);
        metadata->set_is_forward(true);
        closure->set_metadata(metadata);
        // The callback captures this, so a ForwardedCall must stay where it was built for as long
        // as the closure may run.
        closure->set_done([this] {
            answers.push_back(error->code() == 0
                                  ? response->serialized_data() + (response->is_last() ? "!" : "")
                                  : std::to_string(error->code()) + ":" + error->message());
        });
    }
    bool run(ServiceBase& service) {
        return service.call_method("inner_forward", request, response, error, last, closure);
    }
    std::shared_ptr<RpcRelayReq> request = std::make_shared<RpcRelayReq>();
    std::shared_ptr<RpcRelay> response = std::make_shared<RpcRelay>();
    std::shared_ptr<Error> error = std::make_shared<Error>();
    std::shared_ptr<bool> last = std::make_shared<bool>(false);
    std::shared_ptr<Closure> closure = std::make_shared<Closure>(3, "front.svc", "");
    std::vector<std::string> answers;
};

class ForwardTest : public ::testing::Test {
protected:
    // The service reaches the recorder's hooks only through the runtime context set here.
    void SetUp() override { m_service.set_runtime(m_server.context); }
    ServerHooksRecorder m_server;
    ServiceBase m_service;
};

TEST_F(ForwardTest, RelaysToTheNamedServiceWithTheMetadataOptions) {
    m_server.forward = [](const ForwardRecord&) {
        RpcRelay reply;
        reply.set_serialized_data("result");
        reply.set_is_last(true);
        reply.set_type_name("kel.rpc.SubscribeRsp");
        return make_ready_future(Try<RpcRelay>(reply));
    };
    ForwardedCall call;
    ASSERT_TRUE(call.run(m_service));
    EXPECT_EQ(call.answers, std::vector<std::string>{"result!"});
    EXPECT_EQ(call.response->type_name(), "kel.rpc.SubscribeRsp");
    EXPECT_FALSE(*call.last) << "the last flag argument is not touched";

    const auto& forwards = m_server.forwards;
    ASSERT_EQ(forwards.size(), 1u);
    const ForwardRecord& sent = forwards[0];
    EXPECT_EQ(sent.service, "target.svc");
    EXPECT_EQ(sent.method, "Do");
    // This compares shared_ptr identity, so the very request object is passed on rather than a
    // copy.
    EXPECT_EQ(sent.request, call.request) << "the request goes on unchanged";
    EXPECT_EQ(sent.option.tracing_key(), "trace-1");
    EXPECT_EQ(sent.option.channel_key(), "chan-1");
    EXPECT_EQ(sent.option.serialize_type(), kSerializeJson);
    EXPECT_EQ(sent.option.service_type(), 5);
    // Both flags are set by inner_forward itself; nothing in the metadata asks for them.
    EXPECT_TRUE(sent.option.relay_mode());
    EXPECT_TRUE(sent.option.always_service_available());
}

TEST_F(ForwardTest, FailuresComeBackAsErrorsWithoutTheCategorySuffix) {
    struct Case {
        std::exception_ptr failure;
        std::string answer;
    };
    // The expected answers show three things: the trailing ": 1234" is removed from the
    // application message, the NoSuchService case answers code 1 with its full text, and an
    // exception that is not a kel_exception answers -1 with its what() text.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(kel_exception(static_cast<ErrorCode>(1234), "app said no: 1234",
                                               false)),
         "1234:app said no"},
        {std::make_exception_ptr(kel_exception(NoSuchService, "target.svc", true)),
         "1:target.svc: kel.error:NoSuchService"},
        {std::make_exception_ptr(std::runtime_error("plain")), "-1:plain"},
    };
    for (const auto& c : cases) {
        // Capturing c by reference is valid because cases outlives every call made inside the
        // loop.
        m_server.forward = [&c](const ForwardRecord&) {
            return make_exception_future<Try<RpcRelay>>(c.failure);
        };
        // A fresh call per case keeps answers at exactly one entry to compare.
        ForwardedCall call;
        call.run(m_service);
        EXPECT_EQ(call.answers, std::vector<std::string>{c.answer});
    }
}

TEST_F(ForwardTest, LaterRepliesAreAnsweredWhenTheyArrive) {
    auto promise = std::make_shared<Promise<Try<RpcRelay>>>();
    // The future comes from a promise the test keeps, so no reply exists yet when inner_forward
    // returns.
    m_server.forward = [promise](const ForwardRecord&) {
        return promise->get_future();
    };
    ForwardedCall call;
    call.run(m_service);
    EXPECT_TRUE(call.answers.empty()) << "inner_forward returns once the continuation is attached";
    for (int i = 0; i < 3; ++i) {
        RpcRelay part;
        part.set_serialized_data("part" + std::to_string(i));
        part.set_is_last(i == 2);
        // set_value_repeatable lets one promise deliver three values. Each delivery runs the
        // continuation once, and only the third carries is_last, hence the single "!".
        promise->set_value_repeatable(true, Try<RpcRelay>(part));
    }
    EXPECT_EQ(call.answers, (std::vector<std::string>{"part0", "part1", "part2!"}));
}

TEST_F(ForwardTest, ACallWithoutMetadataIsRefused) {
    ForwardedCall call;
    call.closure->set_metadata(nullptr);
    call.run(m_service);
    EXPECT_TRUE(m_server.forwards.empty());
    ASSERT_EQ(call.answers.size(), 1u);
    // The refusal is answered once through the closure with code 202, and no forward is recorded.
    EXPECT_EQ(call.error->code(), 202);
}

// A derived service that overrides the handler is the one called.
class OwnForward : public ServiceBase {
public:
    // Answers at once with "own" and never touches the runtime, so no forward record appears.
    void on_method_forward(std::shared_ptr<RpcRelayReq>, std::shared_ptr<RpcRelay> response,
                           std::shared_ptr<Error>, std::shared_ptr<bool>,
                           std::shared_ptr<Closure> closure) override {
        response->set_serialized_data("own");
        closure->run();
    }
};

// The recorder's forward stays unset. Had the base handler run, a forward record would exist and
// the answer would be the "no forward answer" failure.
TEST_F(ForwardTest, OverridesOfTheBuiltInHandlerAreCalled) {
    OwnForward service;
    service.set_runtime(m_server.context);
    ForwardedCall call;
    call.run(service);
    EXPECT_EQ(call.answers, std::vector<std::string>{"own"});
    EXPECT_TRUE(m_server.forwards.empty());
}

}  // namespace
}  // namespace rpc
}  // namespace kel
