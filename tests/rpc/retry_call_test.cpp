/*
 * Drives detail::retry_call_via against a FakeServer whose client answers each attempt through a
 * scripted responder. The tests check how many attempts each retry_count yields, which failures
 * the policy lets through, how a missing policy falls back to the server default, and that
 * immediate retries loop instead of nesting. With event loops started, they also check that
 * asynchronous attempts never overlap and that delayed retries keep the policy interval; without
 * loops, a delayed retry delivers the first failure. The fixture counts attempts and records their
 * times under a mutex it shares with the responder.
 */
#include "rpc/retry_call.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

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

using Clock = std::chrono::steady_clock;
// Upper bound on each wait, so a stuck retry chain fails the test instead of blocking it.
constexpr std::chrono::milliseconds kWait{5000};

// A failed reply carrying a kel_exception and no response. Its what() is the text followed by ":
// kel.error:" and the code name, as the failure_text checks expect.
FakeReply fail(ErrorCode code, const std::string& text) {
    return FakeReply{std::make_exception_ptr(kel_exception(code, text, true)), nullptr};
}

FakeReply succeed(const std::string& content) {
    auto rsp = std::make_shared<SubscribeRsp>();
    rsp->set_content(content);
    return FakeReply{nullptr, rsp};
}

// A policy that counts how often it is asked.
class CountingPolicy : public RetryPolicy {
public:
    // Delegates to the base rule and counts each call. The counter is atomic because delayed
    // retries may consult the policy on an event loop thread.
    bool is_retry(int code) override {
        asked.fetch_add(1);
        return RetryPolicy::is_retry(code);
    }
    std::atomic<int> asked{0};
};

class RetryCallTest : public ::testing::Test {
protected:
    // Registers one fake client under "svc"; find hands back that client so tests can script its
    // replies.
    void SetUp() override {
        kel_test::RpcLogCapture::instance().clear();
        m_server->add_client(new FakeClient("svc", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0),
                             false);
        m_client = m_server->find("svc");
    }

    // Answers attempt n (from 1) with `script(n)`, recording attempt times.
    void script(std::function<FakeReply(int)> reply) {
        m_client->set_responder([this, reply](const FakeCall&) {
            // fetch_add returns the previous count, so the first attempt sees n = 1.
            const int n = m_attempts.fetch_add(1) + 1;
            {
                // In the delayed tests responders run on loop threads, so the times vector is
                // guarded and readers lock the same mutex.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_times.push_back(Clock::now());
            }
            return reply(n);
        });
    }

    // retry_count sets the limit: n >= 0 gives n + 1 attempts, -1 keeps retrying while the policy
    // accepts the code, and other negative values give a single attempt, as the tests below show.
    Future<Try<SubscribeRsp>> retry(int retry_count, std::shared_ptr<RetryPolicy> policy) {
        Option option;
        option.set_retry_count(retry_count);
        auto request = std::make_shared<SubscribeReq>();
        request->set_topic("t");
        // The caller's objects go away as soon as the call returns.
        return detail::retry_call_via<FakeServer, SubscribeRsp, SubscribeReq>(
            std::string("svc"), std::string("method"), request, std::move(policy), option,
            Endpoint());
    }

    // Expects a failed result and returns the message of its exception.
    static std::string failure_text(Try<SubscribeRsp>& result) {
        EXPECT_TRUE(result.has_exception());
        try {
            std::rethrow_exception(result.exception());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "?";
    }

    FakeServerScope m_server;
    FakeClient* m_client = nullptr;
    std::atomic<int> m_attempts{0};
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_times;
};

TEST_F(RetryCallTest, AttemptsFollowTheRetryCount) {
    struct Case {
        int retry_count;
        int attempts;
    };
    // Worked example: retry_count 2 gives three attempts, and the third attempt's text becomes the
    // result. -2 and -7 behave like 0, unlike -1.
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{2, 3}, Case{-2, 1}, Case{-7, 1}}) {
        // The counter is shared across iterations, so it is reset here and the responder
        // reinstalled; attempt numbers then restart at 1.
        m_attempts = 0;
        script([](int n) { return fail(ConnectionLost, "attempt " + std::to_string(n)); });
        Try<SubscribeRsp> result = retry(c.retry_count, std::make_shared<RetryPolicy>()).wait(kWait);
        EXPECT_EQ(m_attempts.load(), c.attempts) << "retry_count " << c.retry_count;
        EXPECT_EQ(failure_text(result),
                  "attempt " + std::to_string(c.attempts) + ": kel.error:ConnectionLost");
    }
}

TEST_F(RetryCallTest, FirstSuccessEndsTheChain) {
    // retry_count 5 would allow six attempts, but the third succeeds and no further attempt is
    // made.
    script([](int n) { return n < 3 ? fail(Limit, "busy") : succeed("third"); });
    Try<SubscribeRsp> result = retry(5, std::make_shared<RetryPolicy>()).wait(kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value().content(), "third");
    EXPECT_EQ(m_attempts.load(), 3);
}

TEST_F(RetryCallTest, OnlyCodesThePolicyAcceptsAreRetried) {
    // Time-outs: retried by the dummy policy, delivered at once by the default one.
    script([](int) { return fail(Timeout, "late"); });
    // Three attempts, that is one plus retry_count 2, because the dummy policy accepts the
    // time-out.
    retry(2, std::make_shared<DummyRetryPolicy>()).wait(kWait);
    EXPECT_EQ(m_attempts.load(), 3);

    m_attempts = 0;
    // The default policy refuses the same failure, so the first attempt's error is the result.
    retry(2, std::make_shared<RetryPolicy>()).wait(kWait);
    EXPECT_EQ(m_attempts.load(), 1);

    // Failures that are no system_error carry code 0 and are never retried.
    m_attempts = 0;
    script([](int) {
        return FakeReply{std::make_exception_ptr(std::runtime_error("plain")), nullptr};
    });
    // With -1 the chain would otherwise go on; a single attempt shows that the code-0 failure ends
    // it.
    Try<SubscribeRsp> plain = retry(-1, std::make_shared<DummyRetryPolicy>()).wait(kWait);
    EXPECT_EQ(m_attempts.load(), 1);
    EXPECT_EQ(failure_text(plain), "plain");

    // Nor are exceptions of other kinds, which become the result.
    m_attempts = 0;
    // A thrown int is passed through to the result as is, not wrapped.
    script([](int) { return FakeReply{std::make_exception_ptr(42), nullptr}; });
    Try<SubscribeRsp> odd = retry(-1, std::make_shared<DummyRetryPolicy>()).wait(kWait);
    EXPECT_EQ(m_attempts.load(), 1);
    ASSERT_TRUE(odd.has_exception());
    EXPECT_THROW(std::rethrow_exception(odd.exception()), int);
}

// With a null policy the call takes the server default only once a failure needs a decision. Two
// failures mean two questions, and the third attempt's success needs none.
TEST_F(RetryCallTest, EmptyPolicyTakesTheServerDefaultAtTheFirstFailure) {
    auto counting = std::make_shared<CountingPolicy>();
    m_server->set_default_policy(counting);
    script([](int n) { return n < 3 ? fail(ConnectRefused, "no") : succeed("ok"); });
    Try<SubscribeRsp> result = retry(-1, nullptr).wait(kWait);
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(m_attempts.load(), 3);
    EXPECT_EQ(counting->asked.load(), 2);
}

TEST_F(RetryCallTest, PersistentImmediateFailureDoesNotGrowTheStack) {
    // Every attempt fails at once on the calling thread; a nested retry per
    // attempt would exhaust the stack long before the end.
    constexpr int kFailures = 200000;
    // 200000 failures followed by one success; -1 keeps the chain going because the default policy
    // accepts ServerNotStarted.
    script([](int n) { return n <= kFailures ? fail(ServerNotStarted, "down") : succeed("up"); });
    Try<SubscribeRsp> result = retry(-1, std::make_shared<RetryPolicy>()).wait(kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(m_attempts.load(), kFailures + 1);
}

TEST_F(RetryCallTest, ImmediateRetriesOfAsynchronousFailuresNeverOverlap) {
    // Two loops so that completions run off the calling thread.
    m_server->start_loops(2);
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    kel::util::EventLoop* loop = m_server->next();
    // The executor hands each completion to the loop. in_flight drops just before complete() runs,
    // so a following attempt sees zero unless an earlier one is still pending.
    m_client->set_executor([&, loop](std::function<void()> complete) {
        loop->schedule([&, complete]() mutable {
            in_flight.fetch_sub(1);
            complete();
        });
    });
    m_client->set_responder([&](const FakeCall&) {
        // A non-zero previous count means a new attempt began before the last one's completion
        // ran.
        if (in_flight.fetch_add(1) != 0) {
            overlapped = true;
        }
        m_attempts.fetch_add(1);
        return fail(Eagain, "again");
    });
    Try<SubscribeRsp> result = retry(50, std::make_shared<RetryPolicy>()).wait(kWait);
    EXPECT_TRUE(result.has_exception());
    // retry_count 50 gives 51 attempts.
    EXPECT_EQ(m_attempts.load(), 51);
    EXPECT_FALSE(overlapped.load());
}

TEST_F(RetryCallTest, DelayedRetriesKeepThePolicyInterval) {
    m_server->start_loops(2);
    auto policy = std::make_shared<DummyRetryPolicy>();
    // 15 ms between attempts; the dummy policy accepts Timeout, so each failure is retried after
    // the interval.
    policy->set_retry_interval(15);
    script([](int n) { return n < 4 ? fail(Timeout, "late") : succeed("done"); });
    Try<SubscribeRsp> result = retry(2, policy).wait(kWait);
    // retry_count 2: the third attempt's failure is the result.
    EXPECT_EQ(m_attempts.load(), 3);
    EXPECT_TRUE(result.has_exception());
    std::lock_guard<std::mutex> lock(m_mutex);
    ASSERT_EQ(m_times.size(), 3u);
    // Each gap between recorded attempts must reach the interval. Only the lower bound is checked,
    // since loop scheduling can add delay.
    for (size_t i = 1; i < m_times.size(); ++i) {
        EXPECT_GE(m_times[i] - m_times[i - 1], std::chrono::milliseconds(15)) << i;
    }
}

TEST_F(RetryCallTest, UnboundedDelayedRetriesRunUntilTheTestStopsThem) {
    m_server->start_loops(1);
    auto policy = std::make_shared<RetryPolicy>();
    policy->set_retry_interval(5);
    std::atomic<bool> stop{false};
    // Attempt 6 sets stop and fails with InvalidParameter, which the default policy refuses, so
    // the unbounded chain ends with that failure.
    script([&](int n) {
        if (n == 6) {
            stop = true;
        }
        return stop.load() ? fail(InvalidParameter, "stopped") : fail(NoAvailableEndpoint, "none");
    });
    Try<SubscribeRsp> result = retry(-1, policy).wait(kWait);
    EXPECT_EQ(m_attempts.load(), 6);
    EXPECT_EQ(failure_text(result), "stopped: kel.error:InvalidParameter");
    std::lock_guard<std::mutex> lock(m_mutex);
    ASSERT_EQ(m_times.size(), 6u);
    for (size_t i = 1; i < m_times.size(); ++i) {
        EXPECT_GE(m_times[i] - m_times[i - 1], std::chrono::milliseconds(5)) << i;
    }
}

// No loops are started here, so no delayed retry can run; the first failure is delivered even with
// -1 and an accepted code.
TEST_F(RetryCallTest, DelayedRetryWithoutEventLoopDeliversTheFailure) {
    auto policy = std::make_shared<RetryPolicy>();
    policy->set_retry_interval(3000);
    script([](int) { return fail(ConnectionReset, "reset"); });
    Try<SubscribeRsp> result = retry(-1, policy).wait(kWait);
    EXPECT_EQ(m_attempts.load(), 1);
    EXPECT_EQ(failure_text(result), "reset: kel.error:ConnectionReset");
}

TEST_F(RetryCallTest, EveryAttemptGoesThroughTheClientLookup) {
    // The client lookup itself fails while the server is not started; no responder is scripted.
    m_server->set_started(false);
    Try<SubscribeRsp> result = retry(3, std::make_shared<RetryPolicy>()).wait(kWait);
    EXPECT_EQ(failure_text(result), "server is not started: kel.error:ServerNotStarted");
    // Four fatal lines for retry_count 3 show that the lookup is repeated on every attempt, not
    // done once.
    EXPECT_EQ(kel_test::RpcLogCapture::instance()
                  .find(util::logger::kFatal, "system error, server is not started")
                  .size(),
              4u);
}

TEST_F(RetryCallTest, OneWayCallsAreRetriedToo) {
    // A default FakeReply carries neither exception nor response, which counts as success for a
    // void call.
    script([](int n) { return n < 2 ? fail(ConnectionLost, "lost") : FakeReply{}; });
    Option option;
    option.set_retry_count(3);
    Try<void> result = detail::retry_call_via<FakeServer, void, SubscribeReq>(
                           "svc", "push", std::make_shared<SubscribeReq>(),
                           std::make_shared<RetryPolicy>(), option, Endpoint())
                           .wait(kWait);
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(m_attempts.load(), 2);
}

TEST(RetryPolicyValues, DefaultsAndTheNameServicePolicy) {
    // A fresh policy waits 0 ms between attempts.
    RetryPolicy policy;
    EXPECT_EQ(policy.retry_interval(), 0);
    DummyRetryPolicy ns_policy;
    ns_policy.set_retry_interval(3000);
    EXPECT_EQ(ns_policy.retry_interval(), 3000);
    EXPECT_TRUE(ns_policy.is_retry(Timeout));
}

}  // namespace
}  // namespace rpc
}  // namespace kel
