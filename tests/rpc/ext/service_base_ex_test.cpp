/*
 * Tests ServiceBaseEx, which adds JSON methods beside the protobuf ones. register_cb_json* create
 * descriptors with the JSON message type, call_method runs them by name with nlohmann::json
 * values, and save_closure with execution_closure keeps a JSON call open to answer later by key.
 * Call bundles the response, error, last flag and closure of one call. On each closure run it
 * records either the response or, once an error is set, the error.
 */
#include "rpc/ext/service_base_ex.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace kel {
namespace rpc {
namespace {

using Json = nlohmann::json;
using JsonPtr = std::shared_ptr<Json>;

class JsonService : public ServiceBaseEx {
public:
    JsonService() {
        register_cb_json("add", &JsonService::on_add, this);
        register_cb_json_multi("count", &JsonService::on_count, this);
        register_cb_json_fire_forget("note", &JsonService::on_note, this);
    }
    // at() throws if "a" or "b" is missing, and get<int> throws if either is not a number; the
    // test passes both.
    void on_add(JsonPtr req, JsonPtr rsp, JsonPtr, std::shared_ptr<Closure> closure) {
        (*rsp)["sum"] = req->at("a").get<int>() + req->at("b").get<int>();
        closure->run();
    }
    // The request is a bare number n, and the handler answers 1 to n through the closure, setting
    // last only with n. For n = 3 the closure runs three times with rsp 1, 2 and 3.
    void on_count(JsonPtr req, JsonPtr rsp, JsonPtr, std::shared_ptr<bool> last,
                  std::shared_ptr<Closure> closure) {
        const int n = req->get<int>();
        for (int i = 1; i <= n; ++i) {
            *rsp = i;
            *last = i == n;
            closure->run();
        }
    }
    void on_note(JsonPtr req) { notes.push_back(req->dump()); }
    std::vector<std::string> notes;
};

struct Call {
    Call() {
        // An error that is still null means success. Any value in error, as execution_closure
        // writes for failures, makes the answer the error's dump.
        closure->set_done([this] { answers.push_back(error->is_null() ? rsp->dump() : error->dump()); });
    }
    JsonPtr rsp = std::make_shared<Json>();
    JsonPtr error = std::make_shared<Json>();
    std::shared_ptr<bool> last = std::make_shared<bool>(false);
    std::shared_ptr<Closure> closure = std::make_shared<Closure>(1, "json.svc", "");
    std::vector<std::string> answers;
};

TEST(ServiceBaseEx, JsonMethodsAreRegisteredAndRunByName) {
    JsonService service;
    auto d = service.find_method_by_name("add");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->message_type, MethodDescriptor::kMessageJson);
    EXPECT_EQ(d->method_type, MethodDescriptor::kMethodNormal);
    EXPECT_EQ(d->req_type_name, "");
    EXPECT_EQ(service.find_method_by_name("count")->method_type, MethodDescriptor::kMethodMulti);
    // JSON descriptors have no protobuf type, so the protobuf generator throws logic_error.
    EXPECT_THROW(service.generate_message(d), std::logic_error);

    Call add;
    ASSERT_TRUE(service.call_method("add", std::make_shared<Json>(Json{{"a", 2}, {"b", 3}}),
                                    add.rsp, add.error, add.closure));
    EXPECT_EQ(add.answers, std::vector<std::string>{"{\"sum\":5}"});

    Call count;
    ASSERT_TRUE(service.call_method("count", std::make_shared<Json>(3), count.rsp, count.error,
                                    count.last, count.closure));
    EXPECT_EQ(count.answers, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(*count.last);

    ASSERT_TRUE(service.call_method("note", std::make_shared<Json>("hi")));
    EXPECT_EQ(service.notes, std::vector<std::string>{"\"hi\""});
    // An unknown name returns false for the JSON overload too.
    EXPECT_FALSE(service.call_method("missing", std::make_shared<Json>()));
}

TEST(ServiceBaseEx, DuplicateNamesThrowAcrossKinds) {
    JsonService service;
    // inner_subscribe is a built-in protobuf method and add is a JSON one. Both throw, so protobuf
    // and JSON methods share one set of names.
    EXPECT_THROW(service.add_method_desc_json("inner_subscribe", MethodDescriptor::kMethodNormal),
                 std::runtime_error);
    EXPECT_THROW(service.add_method_desc_json("add", MethodDescriptor::kMethodNormal),
                 std::runtime_error);
}

TEST(ServiceBaseEx, SavedJsonCallsAnswerLater) {
    JsonService service;
    Call c;
    ASSERT_TRUE(service.save_closure("k", c.rsp, c.error, c.last, c.closure));
    // A key can be saved only once while its first entry is pending.
    EXPECT_FALSE(service.save_closure("k", c.rsp, c.error, c.last, c.closure));
    Json value = {{"step", 1}};
    // Each execution runs the closure with the value as the response. A call with last false keeps
    // the entry, while one with true answers and removes it, so the third call finds nothing.
    EXPECT_TRUE(service.execution_closure("k", &value, false));
    EXPECT_FALSE(*c.last);
    value["step"] = 2;
    EXPECT_TRUE(service.execution_closure("k", &value, true));
    EXPECT_TRUE(*c.last);
    EXPECT_EQ(c.answers, (std::vector<std::string>{"{\"step\":1}", "{\"step\":2}"}));
    EXPECT_FALSE(service.execution_closure("k", &value, true));
}

TEST(ServiceBaseEx, SavedJsonErrorsKeepOtherMembers) {
    JsonService service;
    Call c;
    (*c.error)["detail"] = "kept";
    service.save_closure("e", c.rsp, c.error, c.last, c.closure);
    Json missing_code = {{"message", "m"}};
    // A JSON error needs a "code" member, or execution_closure throws a json exception. The entry
    // stays saved, since the next call still finds it.
    EXPECT_THROW(service.execution_closure("e", &missing_code), Json::exception);
    Json error = {{"code", 17}, {"message", "bad input"}};
    // The code and message are merged into the existing error object, keeping "detail", and the
    // call ends with last set.
    EXPECT_TRUE(service.execution_closure("e", &error));
    EXPECT_EQ(*c.error, (Json{{"code", 17}, {"message", "bad input"}, {"detail", "kept"}}));
    EXPECT_TRUE(*c.last);
    EXPECT_EQ(c.answers.size(), 1u);
    // The (code, message) overload finds the entry already gone after the error answer.
    EXPECT_FALSE(service.execution_closure("e", 1, "again"));
}

TEST(ServiceBaseEx, ProtobufAndJsonEntriesDoNotMix) {
    JsonService service;
    Call c;
    auto proto_closure = std::make_shared<Closure>(2, "json.svc", "");
    // A protobuf entry saved through the base class. Neither JSON overload of execution_closure
    // will answer it.
    service.ServiceBase::save_closure("proto", std::make_shared<SubscribeRsp>(),
                                      std::make_shared<Error>(), nullptr, proto_closure, nullptr);
    Json value = 1;
    EXPECT_FALSE(service.execution_closure("proto", &value, true));
    EXPECT_FALSE(service.execution_closure("proto", 3, "x"));
    service.save_closure("json", c.rsp, c.error, c.last, c.closure);
    // Disconnect clean-up covers JSON entries too.
    service.on_pre_disconnect(1, "json.svc", c.closure->endpoint(), "1.2.3.4", 1);
    EXPECT_FALSE(service.execution_closure("json", &value, true));
}

}  // namespace
}  // namespace rpc
}  // namespace kel
