/*
 * Tests how ServiceBase registers handlers under names and runs them. Each register_cb variant
 * adds a MethodDescriptor holding its calling form and protobuf type names, find_method_by_name
 * returns that descriptor, the generate_* methods build messages from its names, and call_method
 * dispatches by name to the handler. EchoService registers one handler per form next to the
 * built-in inner_forward, inner_subscribe and inner_unsubscribe. The tests also pin that duplicate
 * names throw and keep the first entry, that unknown names return false, that handler exceptions
 * propagate, and that messages of the wrong type are refused with DecodeFail before any handler
 * runs.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/ext/service_base.h"
#include "rpc/testing/log_capture.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::RpcLogCapture;

// A service with one method of every calling form, on generated types.
class EchoService : public ServiceBase {
public:
    // Registration happens in the constructor, so every EchoService has all seven names. "watch"
    // reuses on_echo under the subscribe form, and "boom" shares the normal form with "echo".
    EchoService() {
        register_cb<SubscribeReq, SubscribeRsp>("echo", &EchoService::on_echo, this);
        register_cb_fire_forget<SubscribeReq>("note", &EchoService::on_note, this);
        register_cb_multi<RpcRelayReq, RpcRelay>("stream", &EchoService::on_stream, this);
        register_cb_flux<SubscribeReq>("flux", &EchoService::on_flux, this);
        register_cb_sub<SubscribeReq, SubscribeRsp>("watch", &EchoService::on_echo, this);
        register_cb_closure<UnsubscribeReq>("bare", &EchoService::on_bare, this);
        register_cb<SubscribeReq, SubscribeRsp>("boom", &EchoService::on_boom, this);
    }

    void on_echo(std::shared_ptr<SubscribeReq> req, std::shared_ptr<SubscribeRsp> rsp,
                 std::shared_ptr<Error>, std::shared_ptr<Closure> closure) {
        rsp->set_topic(req->topic());
        rsp->set_content("echo:" + req->topic());
        closure->run();
    }
    void on_note(std::shared_ptr<SubscribeReq> req) { notes.push_back(req->topic()); }
    // Runs the closure three times within one call and sets the last flag only on the third, so
    // one request yields part0, part1 and part2.
    void on_stream(const std::shared_ptr<RpcRelayReq>& req, const std::shared_ptr<RpcRelay>& rsp,
                   const std::shared_ptr<Error>&, const std::shared_ptr<bool>& last,
                   const std::shared_ptr<Closure>& closure) {
        for (int i = 0; i < 3; ++i) {
            rsp->set_serialized_data(req->serialized_data() + std::to_string(i));
            *last = i == 2;
            closure->run();
        }
    }
    // Pushes two responses into the flux and marks it last before running the closure once. The
    // test reads the parts from the queue afterwards, not through the closure.
    void on_flux(std::shared_ptr<SubscribeReq> req,
                 std::shared_ptr<Flux<std::shared_ptr<google::protobuf::Message>>> flux,
                 std::shared_ptr<Error>, std::shared_ptr<Closure> closure) {
        for (int i = 0; i < 2; ++i) {
            auto part = std::make_shared<SubscribeRsp>();
            part->set_content(req->topic() + std::to_string(i));
            flux->push_back(part);
        }
        flux->set_last(true);
        closure->run();
    }
    void on_bare(std::shared_ptr<UnsubscribeReq> req, std::shared_ptr<Closure> closure) {
        notes.push_back("bare:" + req->topic());
        closure->run();
    }
    // Throws without running the closure, so the test can check that call_method lets the
    // exception reach the caller.
    void on_boom(std::shared_ptr<SubscribeReq>, std::shared_ptr<SubscribeRsp>,
                 std::shared_ptr<Error>, std::shared_ptr<Closure>) {
        throw std::runtime_error("boom");
    }

    std::vector<std::string> notes;
};

// Expected descriptor fields for one method name. An empty string means the descriptor holds no
// type name in that role.
struct DescriptorCase {
    std::string name;
    MethodDescriptor::MethodType type;
    std::string req, rsp, push;
};

TEST(MethodRegistry, DescriptorsCarryTheGeneratedTypeNames) {
    EchoService service;
    // The table shows where each type name is kept. Fire-and-forget and closure-only forms keep
    // their request type as push_type_name, flux keeps only a request type, and the three inner_
    // methods come from ServiceBase itself.
    const std::vector<DescriptorCase> cases = {
        {"echo", MethodDescriptor::kMethodNormal, "kel.rpc.SubscribeReq", "kel.rpc.SubscribeRsp", ""},
        {"note", MethodDescriptor::kMethodFireForget, "", "", "kel.rpc.SubscribeReq"},
        {"stream", MethodDescriptor::kMethodMulti, "kel.rpc.RpcRelayReq", "kel.rpc.RpcRelay", ""},
        {"flux", MethodDescriptor::kMethodMulti, "kel.rpc.SubscribeReq", "", ""},
        {"watch", MethodDescriptor::kMethodSubscribe, "kel.rpc.SubscribeReq",
         "kel.rpc.SubscribeRsp", ""},
        {"bare", MethodDescriptor::kMethodClosure, "", "", "kel.rpc.UnsubscribeReq"},
        {"inner_forward", MethodDescriptor::kMethodMulti, "kel.rpc.RpcRelayReq",
         "kel.rpc.RpcRelay", ""},
        {"inner_subscribe", MethodDescriptor::kMethodSubscribe, "kel.rpc.SubscribeReq",
         "kel.rpc.SubscribeRsp", ""},
        {"inner_unsubscribe", MethodDescriptor::kMethodNormal, "kel.rpc.UnsubscribeReq",
         "kel.rpc.UnsubscribeRsp", ""},
    };
    for (const auto& c : cases) {
        auto d = service.find_method_by_name(c.name);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(d->method_type, c.type) << c.name;
        EXPECT_EQ(d->message_type, MethodDescriptor::kMessageProtobuf) << c.name;
        EXPECT_EQ(d->req_type_name, c.req) << c.name;
        EXPECT_EQ(d->rsp_type_name, c.rsp) << c.name;
        EXPECT_EQ(d->push_type_name, c.push) << c.name;
    }
    EXPECT_EQ(service.find_method_by_name("nothing"), nullptr);
    // A second miss must also return null, so a failed lookup adds no entry.
    EXPECT_EQ(service.find_method_by_name("nothing"), nullptr);
}

TEST(MethodRegistry, MessagesAreCreatedFromTheGeneratedPool) {
    EchoService service;
    std::unique_ptr<google::protobuf::Message> req(
        service.generate_message(service.find_method_by_name("echo")));
    std::unique_ptr<google::protobuf::Message> rsp(
        service.generate_response_message(service.find_method_by_name("echo")));
    ASSERT_NE(req, nullptr);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(req->GetTypeName(), "kel.rpc.SubscribeReq");
    EXPECT_EQ(rsp->GetTypeName(), "kel.rpc.SubscribeRsp");

    // Fire-and-forget and closure-only methods take their message from the
    // push type; they have no response.
    auto note = service.find_method_by_name("note");
    std::unique_ptr<google::protobuf::Message> alone(service.generate_message(note));
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->GetTypeName(), "kel.rpc.SubscribeReq");
    // For a form with no response type, generate_response_message returns null rather than
    // throwing.
    EXPECT_EQ(service.generate_response_message(note), nullptr);
    std::unique_ptr<google::protobuf::Message> push(service.generate_push_message(note));
    ASSERT_NE(push, nullptr);
    std::unique_ptr<google::protobuf::Message> bare(
        service.generate_message(service.find_method_by_name("bare")));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->GetTypeName(), "kel.rpc.UnsubscribeReq");
    // Flux has no response type either, so its response generator also gives null.
    EXPECT_EQ(service.generate_response_message(service.find_method_by_name("flux")), nullptr);

    // The static overload looks a full type name up in the generated pool. Unknown and empty names
    // give null, while a type compiled into the program gives a message.
    EXPECT_EQ(MethodBase::generate_message(std::string("kel.rpc.NoSuchType")), nullptr);
    EXPECT_EQ(MethodBase::generate_message(std::string()), nullptr);
    std::unique_ptr<google::protobuf::Message> by_name(
        MethodBase::generate_message(std::string("kel.rpc.http.HttpRequest")));
    ASSERT_NE(by_name, nullptr);

    // A default descriptor with only message_type set to JSON. All three generators throw
    // logic_error on it instead of returning null.
    MethodDescriptor json;
    json.message_type = MethodDescriptor::kMessageJson;
    const std::vector<std::function<void()>> json_uses = {
        [&] { service.generate_message(json); },
        [&] { service.generate_response_message(json); },
        [&] { service.generate_push_message(json); },
    };
    for (const auto& use : json_uses) {
        try {
            use();
            // FAIL ends the test at the first generator that does not throw.
            FAIL() << "expected logic_error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "this message type is not protobuf");
        }
    }
}

TEST(MethodRegistry, DuplicateNamesThrowAndKeepTheFirst) {
    // Clearing the capture makes sure the warning found below comes from this registration.
    RpcLogCapture::instance().clear();
    EchoService service;
    try {
        // inner_forward is already registered by ServiceBase, so registering it again throws and
        // logs a warning.
        service.register_cb<SubscribeReq, SubscribeRsp>("inner_forward", &EchoService::on_echo,
                                                        &service);
        FAIL() << "expected runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "this operation is invalid");
    }
    EXPECT_FALSE(RpcLogCapture::instance()
                     .find(util::logger::kWarning,
                           "register the method(inner_forward) is exist, this operation is invalid")
                     .empty());
    // The failed registration left the built-in descriptor in place: it is still multi, with the
    // relay request type.
    auto d = service.find_method_by_name("inner_forward");
    EXPECT_EQ(d->method_type, MethodDescriptor::kMethodMulti);
    EXPECT_EQ(d->req_type_name, "kel.rpc.RpcRelayReq");
    // add_method_desc itself also refuses an existing name, without going through the register_cb
    // wrapper.
    EXPECT_THROW(service.add_method_desc("echo", MethodDescriptor::kMethodNormal, "", "", "",
                                         MethodDescriptor::kMessageProtobuf),
                 std::runtime_error);
}

TEST(MethodRegistry, MethodsRunByNameThroughCallMethod) {
    EchoService service;
    auto req = std::make_shared<SubscribeReq>();
    req->set_topic("hello");
    // The response comes from the descriptor's generator, so its real type is SubscribeRsp and the
    // static_cast below is valid.
    auto rsp = std::shared_ptr<google::protobuf::Message>(
        service.generate_response_message(service.find_method_by_name("echo")));
    auto error = std::make_shared<Error>();
    int done = 0;
    auto closure = std::make_shared<Closure>(1, "svc", "");
    closure->set_done([&] { ++done; });
    // The handler runs synchronously here, so done is already 1 when call_method returns.
    ASSERT_TRUE(service.call_method("echo", req, rsp, error, closure));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(static_cast<SubscribeRsp&>(*rsp).content(), "echo:hello");

    // The fire-and-forget overload takes only the request, with no response or closure.
    ASSERT_TRUE(service.call_method("note", req));
    EXPECT_EQ(service.notes, std::vector<std::string>{"hello"});

    auto relay_req = std::make_shared<RpcRelayReq>();
    relay_req->set_serialized_data("part");
    auto relay_rsp = std::make_shared<RpcRelay>();
    auto last = std::make_shared<bool>(false);
    std::vector<std::string> parts;
    auto stream_closure = std::make_shared<Closure>(1, "svc", "");
    stream_closure->set_done([&] {
        parts.push_back(relay_rsp->serialized_data() + (*last ? "!" : ""));
    });
    // The multi form passes the last flag through, so the closure sees it set only on the third
    // part.
    ASSERT_TRUE(service.call_method("stream", relay_req, relay_rsp, error, last, stream_closure));
    EXPECT_EQ(parts, (std::vector<std::string>{"part0", "part1", "part2!"}));

    auto flux = std::make_shared<Flux<std::shared_ptr<google::protobuf::Message>>>();
    // The same closure is reused: done becomes 2 after flux and 3 after bare below.
    ASSERT_TRUE(service.call_method("flux", req, flux, error, closure));
    ASSERT_EQ(flux->queue().size(), 2u);
    EXPECT_TRUE(flux->is_last());
    EXPECT_EQ(static_cast<SubscribeRsp&>(*flux->queue()[1]).content(), "hello1");

    auto unsub = std::make_shared<UnsubscribeReq>();
    unsub->set_topic("t");
    ASSERT_TRUE(service.call_method("bare", unsub, closure));
    EXPECT_EQ(service.notes.back(), "bare:t");
    EXPECT_EQ(done, 3);
}

TEST(MethodRegistry, UnknownNamesCallNothingAndHandlerExceptionsPassThrough) {
    EchoService service;
    auto req = std::make_shared<SubscribeReq>();
    auto rsp = std::make_shared<SubscribeRsp>();
    auto error = std::make_shared<Error>();
    auto closure = std::make_shared<Closure>(1, "svc", "");
    // Each overload given an unknown name returns false, and no closure runs.
    EXPECT_FALSE(service.call_method("missing", req, rsp, error, closure));
    EXPECT_FALSE(service.call_method("missing", req));
    EXPECT_FALSE(service.call_method("missing", req, closure));
    // boom throws inside the handler, and call_method does not catch it.
    EXPECT_THROW(service.call_method("boom", req, rsp, error, closure), std::runtime_error);
}

// A typed handler never receives a message of another type: the call fails
// with DecodeFail before the handler runs.
TEST(MethodRegistry, MessageOfAnotherTypeNeverReachesATypedHandler) {
    EchoService service;
    auto wrong = std::make_shared<RpcRelayReq>();
    wrong->set_serialized_data("not a SubscribeReq");
    auto rsp = std::shared_ptr<google::protobuf::Message>(
        service.generate_response_message(service.find_method_by_name("echo")));
    auto closure = std::make_shared<Closure>(1, "svc", "");
    int done = 0;
    closure->set_done([&] { ++done; });
    // The first three calls pass an RpcRelayReq where a SubscribeReq or UnsubscribeReq is
    // expected. The fourth pairs a correct request with an RpcRelay response, so the response type
    // is checked too.
    const std::function<void()> calls[] = {
        [&] { service.call_method("echo", wrong, rsp, std::make_shared<Error>(), closure); },
        [&] { service.call_method("note", wrong); },
        [&] { service.call_method("bare", wrong, closure); },
        [&] {
            service.call_method("echo", std::make_shared<SubscribeReq>(), std::make_shared<RpcRelay>(),
                                std::make_shared<Error>(), closure);
        },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a message of another type was accepted";
        } catch (const std::system_error& e) {
            // DecodeFail arrives as the error value of a std::system_error thrown out of
            // call_method.
            EXPECT_EQ(e.code().value(), DecodeFail);
        }
    }
    // done stays 0 and notes stays empty: across all four calls, no handler ran and no closure was
    // run.
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(service.notes.empty());
}

}  // namespace
}  // namespace rpc
}  // namespace kel
