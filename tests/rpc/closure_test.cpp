/*
 * Checks Closure and ClosureGuard through what callers can observe. A Closure carries the caller's
 * identity: session id, service name, authentication data, endpoint, remote address and metadata.
 * It also holds optional done, push, disconnect and release functions, and the tests pin the
 * answer given when each one is absent. The template constructor binds a member function to a
 * shared owner plus fixed arguments; the owner stays alive with the closure, and pointed-to
 * arguments are read again on each run. ClosureGuard runs the held closure's done function when it
 * leaves scope or is reset, unless release took the closure out first.
 */
#include "rpc/closure.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/closure_guard.h"
#include "rpc/endpoint.h"

namespace kel {
namespace rpc {
namespace {

// The object a done function is bound to, as a service channel would be.
struct Channel {
    // Dereferences the response on every call, so a change made between runs shows up in the next
    // record.
    void on_done(uint64_t id, std::shared_ptr<std::string> response) {
        done.push_back(std::to_string(id) + ":" + *response);
    }
    // One "id:response" string per run, in call order.
    std::vector<std::string> done;
};

// The three-argument constructor sets the session id; remote address, metadata, done and push all
// start empty.
TEST(Closure, ConstructorsFillTheCallerIdentity) {
    Closure with_session(7, "svc.a", "token");
    EXPECT_EQ(with_session.session_id(), 7u);
    EXPECT_EQ(with_session.service_name(), "svc.a");
    EXPECT_EQ(with_session.authentication_data(), "token");
    EXPECT_EQ(with_session.remote_ip(), "");
    EXPECT_EQ(with_session.remote_port(), 0);
    EXPECT_EQ(with_session.metadata(), nullptr);
    EXPECT_FALSE(with_session.m_done);
    EXPECT_FALSE(with_session.m_push);

    // The two-argument form leaves the session id at 0.
    Closure without_session("svc.b", "");
    EXPECT_EQ(without_session.session_id(), 0u);
    EXPECT_EQ(without_session.service_name(), "svc.b");
}

TEST(Closure, TemplateConstructorBindsTheDoneFunction) {
    auto channel = std::make_shared<Channel>();
    auto response = std::make_shared<std::string>("pong");
    // Binds the member function to the channel, the id and the shared response pointer. The
    // closure is not given a session, so the id 42 shows up only as a bound argument.
    Closure closure(&Channel::on_done, channel, uint64_t{42}, response);
    EXPECT_EQ(closure.session_id(), 0u);
    // Each run calls on_done with the bound arguments. The second run sees "again" because only
    // the pointer was bound, not the string.
    closure.run();
    *response = "again";
    closure.run();
    EXPECT_EQ(channel->done, (std::vector<std::string>{"42:pong", "42:again"}));
    // The bound shared pointer keeps the channel alive with the closure.
    EXPECT_EQ(channel.use_count(), 2);
}

TEST(Closure, SettersAndSessionKey) {
    Closure closure(7, "svc", "auth");
    // The session key is the endpoint's host, ":", its port, ":", then the session id. With no
    // endpoint, host "" and port 0 give ":0:7".
    EXPECT_EQ(closure.session_unique_key(), ":0:7");
    closure.set_endpoint(endpoint_from_string("tcp://127.0.0.1:8091"));
    EXPECT_EQ(closure.session_unique_key(), "127.0.0.1:8091:7");
    closure.set_remote_addr("10.0.0.9", 5555);
    EXPECT_EQ(closure.remote_ip(), "10.0.0.9");
    EXPECT_EQ(closure.remote_port(), 5555);
    closure.set_sevice_name("other");
    EXPECT_EQ(closure.service_name(), "other");
    // Three-argument set_data replaces the session id, service name and authentication data
    // together.
    closure.set_data(9, "svc2", "auth2");
    EXPECT_EQ(closure.session_id(), 9u);
    EXPECT_EQ(closure.service_name(), "svc2");
    EXPECT_EQ(closure.authentication_data(), "auth2");
    // Two-argument set_data leaves the session id at 9 and changes only the name and
    // authentication data.
    closure.set_data("svc3", "auth3");
    EXPECT_EQ(closure.session_id(), 9u);
    EXPECT_EQ(closure.service_name(), "svc3");
    // set_metadata stores the given pointer, so the getter compares equal to the same shared
    // object.
    auto metadata = std::make_shared<MetaData>();
    metadata->set_method_name("m");
    closure.set_metadata(metadata);
    EXPECT_EQ(closure.metadata(), metadata);
    // endpoint() is the member itself.
    EXPECT_EQ(&closure.endpoint(), &closure.endpoint());
}

// The push form of run passes topic, group and message to the push function and returns its
// answer.
TEST(Closure, PushRunsThePushFunctionOrReportsTrue) {
    Closure closure(1, "svc", "");
    auto message = std::make_shared<SubscribeRsp>();
    // With no push function, run reports true and does nothing else.
    EXPECT_TRUE(closure.run("topic", "group", message));
    std::string seen;
    // The lambda captures `seen` by reference and returns false, so the test can tell its result
    // from the default true.
    closure.set_push([&](const std::string& topic, const std::string& group,
                         std::shared_ptr<google::protobuf::Message> m) {
        seen = topic + "/" + group + "/" + m->GetTypeName();
        return false;
    });
    // The push function's false becomes run's result, and the recorded text proves the arguments
    // reached it in order.
    EXPECT_FALSE(closure.run("topic", "group", message));
    EXPECT_EQ(seen, "topic/group/kel.rpc.SubscribeRsp");
}

// disconnect(ms) calls the disconnect function with (session id, ms) and returns true only when a
// function is set and the session id is non-zero. Otherwise it returns false without calling
// anything.
TEST(Closure, DisconnectNeedsAFunctionAndASession) {
    std::vector<std::pair<uint64_t, int>> calls;
    auto record = [&](uint64_t id, int ms) { calls.emplace_back(id, ms); };

    // Session 5, but no function was set.
    Closure no_function(5, "svc", "");
    EXPECT_FALSE(no_function.disconnect(100));

    // A function is set, but session 0 blocks the call, so `calls` stays empty.
    Closure no_session(0, "svc", "");
    no_session.set_disconnect(record);
    EXPECT_FALSE(no_session.disconnect(100));
    EXPECT_TRUE(calls.empty());

    // This closure has both a non-zero session and a function, so the call goes through.
    Closure ok(5, "svc", "");
    // Assigning the public member directly works the same as set_disconnect.
    ok.m_disconnect = record;
    EXPECT_TRUE(ok.disconnect(1000));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(uint64_t{5}, 1000));
}

// The release function runs from the destructor, exactly once, and only when the last shared owner
// goes away.
TEST(Closure, DestructorRunsTheReleaseFunctionOnce) {
    int released = 0;
    {
        // Two owners exist after the copy: resetting `closure` drops one, so release must not run
        // yet.
        auto closure = std::make_shared<Closure>(1, "svc", "");
        closure->set_release([&] { ++released; });
        // `copy` keeps the object alive until the scope ends.
        auto copy = closure;
        closure.reset();
        EXPECT_EQ(released, 0);
    }
    // The scope end destroyed `copy`, the last owner, so release ran once.
    EXPECT_EQ(released, 1);
    { Closure nothing(1, "svc", ""); }  // no release function: nothing runs
}

// A guard runs done on destruction; release hands the closure back unrun; an empty guard, or a
// closure without done, runs nothing.
TEST(ClosureGuard, RunsOnScopeEndUnlessReleased) {
    int runs = 0;
    auto make = [&] {
        auto c = std::make_shared<Closure>(1, "svc", "");
        c->set_done([&] { ++runs; });
        return c;
    };
    { ClosureGuard guard(make()); }
    // The first guard's scope end ran done once.
    EXPECT_EQ(runs, 1);

    // Receives the closure from release, so it outlives the guard without being run.
    std::shared_ptr<Closure> taken;
    {
        // This guard is emptied by release before its scope ends.
        ClosureGuard guard(make());
        // release returns the held closure and leaves the guard empty, so the destructor below
        // does nothing.
        taken = guard.release();
        EXPECT_TRUE(guard.empty());
    }
    // Still 1: the released closure was not run, and `taken` still holds it.
    EXPECT_EQ(runs, 1);
    EXPECT_NE(taken, nullptr);

    { ClosureGuard guard(std::make_shared<Closure>(1, "svc", "")); }  // no done function
    { ClosureGuard guard; }
    // Neither the closure without done nor the default-constructed guard changed the count.
    EXPECT_EQ(runs, 1);
}

// reset runs the closure held now before taking the new one, even when both are the same object;
// swap moves ownership.
TEST(ClosureGuard, ResetRunsTheHeldClosureFirst) {
    int runs = 0;
    auto closure = std::make_shared<Closure>(1, "svc", "");
    closure->set_done([&] { ++runs; });
    {
        // The guard holds `closure`, whose done function counts into `runs`.
        ClosureGuard guard(closure);
        // Resetting to the same closure runs it once (1) and keeps holding it, so the scope end
        // runs it again (2).
        guard.reset(closure);
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 2);

    // `a` holds the closure and `b` is empty before the swap.
    ClosureGuard a(closure);
    ClosureGuard b;
    // After the swap the closure lives in `b`, so destroying `a` later runs nothing.
    a.swap(b);
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(b.empty());
    // Resetting to null runs the held closure (3) and leaves `b` empty.
    b.reset(nullptr);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace rpc
}  // namespace kel
