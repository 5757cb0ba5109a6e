/*
 * Tests ServiceBase's topic subscriptions, publishing, broadcasting and saved closures by driving
 * it with fake caller sessions. Each Session owns a Closure. Its push callback records
 * "topic|group|content" and returns the alive flag, and its done callback counts answers sent back
 * to the caller. The fixture's call helper reaches inner_subscribe and inner_unsubscribe through
 * call_method, as a channel would. The saved-closure tests pair save_closure with
 * execution_closure under one key and check when done runs, what the response or flux holds and
 * when the entry goes away. Log lines are checked through RpcLogCapture, which SetUp empties
 * before each test.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/testing/log_capture.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::RpcLogCapture;
using MessagePtr = std::shared_ptr<google::protobuf::Message>;

// One caller's session as the service sees it: a closure with the session's
// identity, a push function that records (or fails) and a done counter.
struct Session {
    Session(uint64_t id, const std::string& listen = "tcp://127.0.0.1:8091") {
        closure = std::make_shared<Closure>(id, "demo.svc", "");
        closure->set_endpoint(endpoint_from_string(listen));
        closure->set_remote_addr("10.0.0.5", 40000 + static_cast<int>(id));
        // Both lambdas capture this, so a Session must stay where it was built. The push casts
        // every message to SubscribeRsp, which is the type the content helper produces.
        closure->set_push([this](const std::string& topic, const std::string& group,
                                 MessagePtr message) {
            pushes.push_back(topic + "|" + group + "|" +
                             static_cast<SubscribeRsp&>(*message).content());
            // Returning false reports a failed push. The tests expect the service to drop this
            // session from the topic when that happens.
            return alive;
        });
        // Counts every answer delivered to the caller: one per subscribe or unsubscribe call, and
        // one per saved-closure execution.
        closure->set_done([this] { ++done; });
    }
    std::shared_ptr<Closure> closure;
    std::vector<std::string> pushes;
    bool alive = true;
    int done = 0;
};

// Builds the message that publish takes. Its type must be SubscribeRsp, because Session's push
// casts to it.
MessagePtr content(const std::string& text) {
    auto m = std::make_shared<SubscribeRsp>();
    m->set_content(text);
    return m;
}

class SubscriptionTest : public ::testing::Test {
protected:
    // The capture is one process-wide instance. Lines left over from an earlier test would
    // otherwise change the counts returned by find().
    void SetUp() override { RpcLogCapture::instance().clear(); }

    // Calls "inner_subscribe" or "inner_unsubscribe" as a service channel would.
    std::pair<std::string, std::shared_ptr<Error>> call(const std::string& method, Session& session,
                                                        const std::string& topic) {
        // A fresh Error for each call. Its code and message carry the service's verdict, for
        // example 202 for an empty topic.
        auto error = std::make_shared<Error>();
        if (method == "inner_subscribe") {
            auto req = std::make_shared<SubscribeReq>();
            req->set_topic(topic);
            auto rsp = std::make_shared<SubscribeRsp>();
            // The bool only says that the method name was dispatched. The service's actual answer
            // is in rsp->topic() and in the error.
            EXPECT_TRUE(m_service.call_method(method, req, rsp, error, session.closure));
            return {rsp->topic(), error};
        }
        // Any method name other than inner_subscribe takes this branch and builds unsubscribe
        // messages.
        auto req = std::make_shared<UnsubscribeReq>();
        req->set_topic(topic);
        auto rsp = std::make_shared<UnsubscribeRsp>();
        EXPECT_TRUE(m_service.call_method(method, req, rsp, error, session.closure));
        return {rsp->topic(), error};
    }

    ServiceBase m_service;
};

TEST_F(SubscriptionTest, SubscribersReceivePublishedMessages) {
    Session a(1), b(2);
    EXPECT_EQ(call("inner_subscribe", a, "news").first, "news");
    EXPECT_EQ(call("inner_subscribe", b, "news").first, "news");
    // The subscribe reply is sent through done right away, once per call.
    EXPECT_EQ(a.done, 1);
    // The session text combines the id, remote address and port, service name and listen endpoint.
    // Each of these must match what Session set.
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kInfo,
                        "add topic: news, session: (1 remote: 10.0.0.5:40001, demo.svc, listen: "
                        "tcp://127.0.0.1:8091|default)")
                  .size(),
              1u);

    m_service.publish("news", content("m1"), "");
    EXPECT_EQ(a.pushes, std::vector<std::string>{"news||m1"});
    EXPECT_EQ(b.pushes, std::vector<std::string>{"news||m1"});

    // A session whose push fails is dropped during that publish.
    a.alive = false;
    // a's push still runs for m2 and records it before returning false, so a ends with two
    // entries. m3 is never offered to a.
    m_service.publish("news", content("m2"), "");
    m_service.publish("news", content("m3"), "");
    EXPECT_EQ(a.pushes.size(), 2u);
    EXPECT_EQ(b.pushes, (std::vector<std::string>{"news||m1", "news||m2", "news||m3"}));

    // Null messages and empty topics publish nothing.
    m_service.publish("news", nullptr, "");
    m_service.publish("", content("x"), "");
    EXPECT_EQ(b.pushes.size(), 3u);
}

// A second subscribe by the same session is still answered, so done reaches 2. It is logged as a
// warning and stored only once, so one publish gives one push.
TEST_F(SubscriptionTest, RepeatedSubscriptionOfOneSessionIsKeptOnce) {
    Session a(1);
    call("inner_subscribe", a, "news");
    EXPECT_EQ(call("inner_subscribe", a, "news").first, "news");
    EXPECT_EQ(a.done, 2);
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kWarning, "not allowed to repeat add topic: news, session: (1")
                  .size(),
              1u);
    m_service.publish("news", content("once"), "");
    EXPECT_EQ(a.pushes.size(), 1u);
    // The same session id on another listening endpoint is another session.
    Session other(1, "tcp://127.0.0.1:9000");
    // The session identity includes the listen endpoint, so this second subscription with id 1 is
    // accepted and receives pushes of its own.
    call("inner_subscribe", other, "news");
    m_service.publish("news", content("twice"), "");
    EXPECT_EQ(other.pushes.size(), 1u);
}

// With a non-empty group, a publish reaches only subscribers of "topic.group", such as "news.eu".
// The group is passed as the push's second argument. A publish without a group reaches only plain
// "news".
TEST_F(SubscriptionTest, GroupsSelectTheTopicDotGroupKey) {
    Session plain(1), grouped(2);
    call("inner_subscribe", plain, "news");
    call("inner_subscribe", grouped, "news.eu");
    m_service.publish("news", content("g"), "eu");
    EXPECT_TRUE(plain.pushes.empty());
    EXPECT_EQ(grouped.pushes, std::vector<std::string>{"news|eu|g"});
    m_service.publish("news", content("p"), "");
    EXPECT_EQ(plain.pushes, std::vector<std::string>{"news||p"});
    EXPECT_EQ(grouped.pushes.size(), 1u);
}

// Both methods give the same failure for an empty topic: an empty topic in the reply, code 202 and
// "subscribe failed!". done still runs once per call.
TEST_F(SubscriptionTest, EmptyTopicIsAnsweredWith202) {
    Session a(1);
    for (const char* method : {"inner_subscribe", "inner_unsubscribe"}) {
        auto result = call(method, a, "");
        EXPECT_EQ(result.first, "");
        EXPECT_EQ(result.second->code(), 202) << method;
        EXPECT_EQ(result.second->message(), "subscribe failed!") << method;
    }
    EXPECT_EQ(a.done, 2);
}

TEST_F(SubscriptionTest, UnsubscribeRemovesOnlyThatSession) {
    Session a(1), b(2);
    call("inner_subscribe", a, "news");
    call("inner_subscribe", b, "news");
    // Only a's entry is removed; b stays subscribed, as the later publish shows.
    EXPECT_EQ(call("inner_unsubscribe", a, "news").first, "news");
    EXPECT_FALSE(RpcLogCapture::instance()
                     .find(util::logger::kInfo, "remove topic: news, session: (1 remote:")
                     .empty());
    // Unsubscribing again still answers with the topic, logging nothing.
    RpcLogCapture::instance().clear();
    // Removing an entry that is already gone still answers with the topic, but writes no "remove
    // topic" line.
    EXPECT_EQ(call("inner_unsubscribe", a, "news").first, "news");
    EXPECT_TRUE(RpcLogCapture::instance().find(util::logger::kInfo, "remove topic").empty());
    m_service.publish("news", content("m"), "");
    EXPECT_TRUE(a.pushes.empty());
    EXPECT_EQ(b.pushes.size(), 1u);
    // remove_closure reports false when nothing matches. Here the id and endpoint are b's, but the
    // first argument differs from b's "demo.svc".
    EXPECT_FALSE(m_service.remove_closure("other", 2, b.closure->endpoint()));
}

// broadcast hands topic, group and message to every registered push client, in the order they were
// registered.
TEST_F(SubscriptionTest, BroadcastReachesPushClientsInOrder) {
    std::vector<std::string> seen;
    m_service.register_push_client(
        [&](const std::string& topic, const std::string& group, MessagePtr) {
            seen.push_back("first:" + topic + ":" + group);
        });
    m_service.register_push_client(
        [&](const std::string& topic, const std::string& group, MessagePtr) {
            seen.push_back("second:" + topic + ":" + group);
        });
    m_service.broadcast("t", content("x"), "g");
    EXPECT_EQ(seen, (std::vector<std::string>{"first:t:g", "second:t:g"}));
}

// save_closure keeps rsp, error, the last flag and the closure under a key. execution_closure
// copies a part into rsp, sets the last flag and runs done. Once the last part has been sent, the
// entry is gone.
TEST_F(SubscriptionTest, SavedResponseAnswersUntilTheLastMark) {
    Session a(1);
    auto rsp = std::make_shared<SubscribeRsp>();
    auto error = std::make_shared<Error>();
    auto last = std::make_shared<bool>(false);
    std::vector<std::string> answers;
    // "!" is added only if *last is already true when done runs. This shows that the flag is set
    // before the answer goes out.
    a.closure->set_done([&] { answers.push_back(rsp->content() + (*last ? "!" : "")); });
    ASSERT_TRUE(m_service.save_closure("k1", rsp, error, last, a.closure, nullptr));
    // A key that is already saved is refused, and the first entry is kept.
    EXPECT_FALSE(m_service.save_closure("k1", rsp, error, last, a.closure, nullptr));

    SubscribeRsp part;
    part.set_content("one");
    EXPECT_TRUE(m_service.execution_closure("k1", &part, false, ""));
    part.set_content("two");
    EXPECT_TRUE(m_service.execution_closure("k1", &part, true, ""));
    EXPECT_EQ(answers, (std::vector<std::string>{"one", "two!"}));
    // The entry was removed with the last part, so the same key is no longer found.
    EXPECT_FALSE(m_service.execution_closure("k1", &part, true, ""));
    // The code-and-message form of execution_closure also returns false for a key that was never
    // saved.
    EXPECT_FALSE(m_service.execution_closure("nope", 5, "x"));
}

// When a flux is saved instead of a response, each part is appended to the flux queue. done runs
// only once, when the last part arrives.
TEST_F(SubscriptionTest, SavedFluxQueuesUntilTheLastMark) {
    Session a(1);
    auto flux = std::make_shared<Flux<MessagePtr>>();
    auto error = std::make_shared<Error>();
    ASSERT_TRUE(m_service.save_closure("f", nullptr, error, nullptr, a.closure, flux));
    SubscribeRsp part;
    part.set_content("p1");
    EXPECT_TRUE(m_service.execution_closure("f", &part, false, ""));
    EXPECT_EQ(a.done, 0) << "nothing is sent before the last mark";
    part.set_content("p2");
    EXPECT_TRUE(m_service.execution_closure("f", &part, true, ""));
    EXPECT_EQ(a.done, 1);
    ASSERT_EQ(flux->queue().size(), 2u);
    EXPECT_TRUE(flux->is_last());
    EXPECT_EQ(static_cast<SubscribeRsp&>(*flux->queue()[0]).content(), "p1");
    // The queue holds copies, not the caller's part object.
    EXPECT_NE(flux->queue()[1].get(), &part);
}

// The Error form copies the code and message into the saved error, marks it last, runs done once
// and removes the entry.
TEST_F(SubscriptionTest, SavedErrorAnswersOnceAndRemovesTheEntry) {
    Session a(1);
    auto error = std::make_shared<Error>();
    auto last = std::make_shared<bool>(false);
    m_service.save_closure("e", std::make_shared<SubscribeRsp>(), error, last, a.closure, nullptr);
    Error given;
    given.set_code(1234);
    given.set_message("app failure");
    EXPECT_TRUE(m_service.execution_closure("e", &given));
    EXPECT_EQ(error->code(), 1234);
    EXPECT_EQ(error->message(), "app failure");
    EXPECT_TRUE(*last);
    EXPECT_EQ(a.done, 1);
    EXPECT_FALSE(m_service.execution_closure("e", 1, "again"));
}

// The authentication text of the closure is converted to the type of the named field of the saved
// response and written there. Every other field comes from the answer message.
TEST_F(SubscriptionTest, AuthenticationDataFillsTheNamedField) {
    struct Case {
        std::string auth;
        std::string field;
        std::string expected_text;
    };
    // AuthKelRsp: verified (bool) and message (bytes); KeepaliveInfoReq:
    // weight (uint64), service_type (int32), service_name (string).
    {
        Session a(1);
        a.closure->set_authentication_data("42");
        auto rsp = std::make_shared<name_service::KeepaliveInfoReq>();
        m_service.save_closure("a", rsp, std::make_shared<Error>(), nullptr, a.closure, nullptr);
        name_service::KeepaliveInfoReq answer;
        EXPECT_TRUE(m_service.execution_closure("a", &answer, false, "service_type"));
        EXPECT_EQ(rsp->service_type(), 42);
        EXPECT_TRUE(m_service.execution_closure("a", &answer, false, "weight"));
        EXPECT_EQ(rsp->weight(), 42u);
        EXPECT_TRUE(m_service.execution_closure("a", &answer, false, "service_name"));
        EXPECT_EQ(rsp->service_name(), "42");
        name_service::KeepaliveInfoReq untouched;
        // With an unknown field name nothing is filled. rsp is overwritten from the default
        // message, so service_type drops back from 42 to 0.
        EXPECT_TRUE(m_service.execution_closure("a", &untouched, false, "no_such_field"));
        EXPECT_EQ(rsp->service_type(), 0);
        // A text that is no number throws; the entry stays and nothing runs.
        a.closure->set_authentication_data("abc");
        const int done = a.done;
        // A non-numeric text for an integer field throws std::invalid_argument, the same exception
        // std::stoi throws. The entry survives and done does not run.
        EXPECT_THROW(m_service.execution_closure("a", &answer, true, "service_type"),
                     std::invalid_argument);
        EXPECT_EQ(a.done, done);
        // An empty field name skips the conversion, so this last part finishes the entry normally.
        EXPECT_TRUE(m_service.execution_closure("a", &answer, true, ""));
    }
    {
        Session b(2);
        b.closure->set_authentication_data("aGVsbG8=");
        auto rsp = std::make_shared<AuthKelRsp>();
        m_service.save_closure("b", rsp, std::make_shared<Error>(), nullptr, b.closure, nullptr);
        AuthKelRsp answer;
        // For the bytes field the text is not copied verbatim; the test expects the decoded form.
        EXPECT_TRUE(m_service.execution_closure("b", &answer, false, "message"));
        EXPECT_EQ(rsp->message(), "hello");
        // "1" for the bool field sets it to true.
        b.closure->set_authentication_data("1");
        EXPECT_TRUE(m_service.execution_closure("b", &answer, true, "verified"));
        EXPECT_TRUE(rsp->verified());
    }
}

// on_pre_disconnect drops every subscription and saved entry of the session named by id, service,
// listen endpoint and remote address. It does this without running done. The other session's
// entries are left alone.
TEST_F(SubscriptionTest, DisconnectDropsTheSessionsEntriesWithoutRunningThem) {
    Session gone(7), stays(8);
    call("inner_subscribe", gone, "news");
    call("inner_subscribe", stays, "news");
    auto error = std::make_shared<Error>();
    m_service.save_closure("g", std::make_shared<SubscribeRsp>(), error, nullptr, gone.closure,
                           nullptr);
    m_service.save_closure("s", std::make_shared<SubscribeRsp>(), error, nullptr, stays.closure,
                           nullptr);
    const int done_before = gone.done;
    int released = 0;
    gone.closure->set_release([&] { ++released; });
    const Endpoint listen = gone.closure->endpoint();
    // After this reset the service's entries hold the only references. Dropping them is therefore
    // what triggers release.
    gone.closure.reset();  // only the service holds it now

    m_service.on_pre_disconnect(7, "demo.svc", listen, "10.0.0.5", 40007);
    EXPECT_EQ(released, 1) << "both entries were dropped and the closure released";
    EXPECT_EQ(gone.done, done_before);
    EXPECT_FALSE(m_service.execution_closure("g", 1, "x"));
    SubscribeRsp part;
    // The surviving session's saved entry is still found and runs.
    EXPECT_TRUE(m_service.execution_closure("s", &part, true, ""));
    m_service.publish("news", content("after"), "");
    EXPECT_EQ(stays.pushes.size(), 1u);
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kWarning,
                        "session: (7 remote: 10.0.0.5:40007, demo.svc, listen: "
                        "tcp://127.0.0.1:8091|default) is disconnected.")
                  .size(),
              1u);
}

TEST(SavedClosureDeathTest, ErrorAndAResultHolderAreRequired) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ServiceBase service;
    auto closure = std::make_shared<Closure>(1, "svc", "");
    // save_closure aborts without an error object. The regex matches text from the failed check.
    EXPECT_DEATH(service.save_closure("k", std::make_shared<SubscribeRsp>(), nullptr, nullptr,
                                      closure, nullptr),
                 "error");
    // It also aborts when both rsp and flux are null.
    EXPECT_DEATH(service.save_closure("k", nullptr, std::make_shared<Error>(), nullptr, closure,
                                      nullptr),
                 "rsp \\|\\| flux");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
