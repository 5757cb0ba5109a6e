/*
 * Tests for the kel futures library: Try results, how a Promise's shared state takes and hands out
 * deliveries, broken promises, timed waits, continuations through then, finish_catch, unwrap,
 * ready and failed futures, and when_all. Most tests run on one thread and deliver values in a set
 * order, because the order of set_value, set_exception and then decides what each reader sees.
 * error and text_of let failures be compared by their message text. ManualScheduler keeps posted
 * work in a queue until a test calls run_all, so the test can see what then posts before any of it
 * runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/future/future.h"
#include "support/thrown_text.h"

using namespace std::chrono_literals;
using kel::Future;
using kel::Promise;
using kel::Try;
using kel_test::thrown_text;

namespace {

// Wraps a runtime_error carrying the given text, so a failure can be checked later through text_of
// by its message alone.
std::exception_ptr error(const std::string& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

// Rethrows the pointer inside thrown_text, which these tests use to get the message of whatever
// the callable throws.
std::string text_of(const std::exception_ptr& e) {
    return thrown_text([&] { std::rethrow_exception(e); });
}

// A scheduler whose work runs when the test says so, on the test's thread.
class ManualScheduler : public kel::util::Scheduler {
public:
    // With refuse set, the exception leaves schedule instead of queueing the task;
    // RefusingSchedulerFailsThen expects it to come out of then unchanged.
    void schedule(std::function<void()> f) override {
        if (refuse) {
            throw std::runtime_error("scheduler refuses work");
        }
        tasks.push_back(std::move(f));
    }
    // The delay is ignored: delayed work joins the same queue and runs in posting order on the
    // next run_all.
    void schedule_later(std::chrono::milliseconds, std::function<void()> f) override {
        schedule(std::move(f));
    }
    // Pops each task before calling it, so tasks that a running task posts are also run by this
    // loop, first in first out.
    void run_all() {
        while (!tasks.empty()) {
            // Moved out before pop_front, so the callable still exists after its queue slot is
            // removed.
            auto f = std::move(tasks.front());
            tasks.pop_front();
            f();
        }
    }
    // Public so a test can count the work that was posted but has not run yet.
    std::deque<std::function<void()>> tasks;
    bool refuse = false;
};

}  // namespace

// ---- Try ----

TEST(TryTest, EmptyTryThrowsUninitializedAndVoidTryIsSuccess) {
    // A default Try<int> holds nothing: check throws UninitializedTry, and value throws with the
    // text checked below.
    Try<int> empty;
    EXPECT_TRUE(empty.is_none());
    EXPECT_THROW(empty.check(), kel::UninitializedTry);
    EXPECT_EQ(thrown_text([&] { empty.value(); }), "Using uninitialized try");
    // Unlike Try<int>, a default Try<void> is already a success.
    Try<void> done;
    EXPECT_TRUE(done.has_value());
    EXPECT_NO_THROW(done.check());
}

TEST(TryTest, MoveCopiesTheExceptionAndMovesTheValue) {
    Try<std::string> failed(error("bad"));
    Try<std::string> taken(std::move(failed));
    // Moving a failed Try leaves the source still holding the exception, so both report "bad".
    EXPECT_TRUE(failed.has_exception());
    EXPECT_EQ(text_of(failed.exception()), "bad");
    EXPECT_EQ(text_of(taken.exception()), "bad");

    Try<std::string> value(std::string("text"));
    Try<std::string> moved(std::move(value));
    // After a move the source still reports a value; only the string inside was moved out.
    EXPECT_TRUE(value.has_value());
    EXPECT_EQ(moved.value(), "text");

    // Self-move assignment must keep the held value intact.
    moved = std::move(moved);
    EXPECT_EQ(moved.value(), "text");
    // Assigning a failed Try replaces the held value, and check then rethrows the new exception.
    moved = Try<std::string>(error("later"));
    EXPECT_EQ(thrown_text([&] { moved.check(); }), "later");
}

// ---- Promise and shared state ----

TEST(PromiseTest, SecondNormalValueIsDropped) {
    Promise<int> p;
    auto f = p.get_future();
    p.set_value(1);
    // A second plain set_value on a delivered state is dropped, so get still returns 1.
    p.set_value(2);
    EXPECT_EQ(f.get(), 1);
}

TEST(PromiseTest, ExceptionAfterValueIsQueuedBehindIt) {
    Promise<int> p;
    auto f = p.get_future();
    p.set_value(7);
    p.set_exception(error("late"));
    EXPECT_TRUE(p.is_repeatable());
    // Readers see the front of the queue before the single value.
    EXPECT_EQ(text_of(f.wait(0ms).exception()), "late");

    // Same deliveries as above, but read through a continuation attached afterwards: it gets only
    // the queued exception and never the 7.
    Promise<int> q;
    auto g = q.get_future();
    q.set_value(7);
    q.set_exception(error("late"));
    std::vector<std::string> seen;
    g.then([&](Try<int>&& t) {
        seen.push_back(t.has_value() ? std::to_string(t.value()) : text_of(t.exception()));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"late"}));
}

// The continuation is attached before any delivery, so each delivery reaches it in order: first
// "7", then "late".
TEST(PromiseTest, ContinuationSeesValueThenException) {
    Promise<int> p;
    auto f = p.get_future();
    std::vector<std::string> seen;
    f.then([&](Try<int>&& t) {
        seen.push_back(t.has_value() ? std::to_string(t.value()) : text_of(t.exception()));
    });
    p.set_value(7);
    p.set_exception(error("late"));
    EXPECT_EQ(seen, (std::vector<std::string>{"7", "late"}));
}

// Repeatable values queue while nobody listens; attaching then drains 1, 2, 3 in order, and later
// values pass straight through.
TEST(PromiseTest, RepeatableValuesQueueUntilAContinuationTakesThem) {
    Promise<int> p;
    auto f = p.get_future();
    for (int v : {1, 2, 3}) {
        p.set_value_repeatable(true, v);
    }
    std::vector<int> seen;
    f.then([&](int v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    p.set_value_repeatable(true, 4);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(PromiseTest, TimedOutStateDropsValuesButTakesExceptions) {
    Promise<int> p;
    auto f = p.get_future();
    // The first wait expires, its message gives the duration, and the state is then marked timed
    // out.
    EXPECT_EQ(thrown_text([&] { f.wait(0ms); }), "Future wait_for timeout, 0ms");
    // A value that arrives after the time-out is dropped: wait still reports "Future timeout".
    p.set_value(1);
    EXPECT_EQ(thrown_text([&] { f.wait(0ms); }), "Future timeout");
    // An exception is still taken by a timed-out state, and wait returns it inside the Try.
    p.set_exception(error("after"));
    EXPECT_EQ(text_of(f.wait(0ms).exception()), "after");
}

TEST(PromiseTest, FutureIsHandedOutOnce) {
    Promise<int> p;
    auto f = p.get_future();
    // Copies of a Promise share one state, so a second get_future fails through any copy.
    Promise<int> copy = p;
    EXPECT_EQ(thrown_text([&] { copy.get_future(); }), "Future already retrieved");
    p.set_value(3);
    EXPECT_EQ(f.get(), 3);
}

TEST(PromiseTest, TryPromiseStoresTheTryUnchanged) {
    Promise<Try<int>> p;
    auto f = p.get_future();
    // The Try is stored as the value itself; a failed one makes get throw its error, while the
    // good one below comes back as a Try whose value is read.
    p.set_value(Try<int>(error("inside")));
    EXPECT_EQ(thrown_text([&] { f.get(); }), "inside");

    Promise<Try<int>> q;
    auto g = q.get_future();
    q.set_value(Try<int>(5));
    EXPECT_EQ(g.get().value(), 5);
}

// A promise whose handles are all gone without a delivery breaks its future:
// waiters and continuations get "broken promise" instead of hanging.
TEST(BrokenPromiseTest, LastHandleGoneCompletesTheFutureWithAnError) {
    Future<int> f;
    {
        Promise<int> p;
        f = p.get_future();
        // Both handles go at the end of this block with nothing delivered, so the state breaks.
        Promise<int> copy = p;
    }
    EXPECT_EQ(thrown_text([&] { f.get(); }), "broken promise");

    Future<int> g;
    {
        Promise<int> p;
        g = p.get_future();
    }
    // wait does not throw here; the Try it returns holds a BrokenPromise.
    auto r = g.wait(10ms);
    EXPECT_THROW(r.check(), kel::BrokenPromise);

    std::vector<std::string> seen;
    Future<void> h;
    {
        Promise<void> p;
        h = p.get_future();
        // The continuation is attached while the promise lives and runs when the last handle goes,
        // with the broken-promise error.
        h.then([&](Try<void>&& t) { seen.push_back(text_of(t.exception())); });
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"broken promise"}));
}

TEST(BrokenPromiseTest, OnlyTheLastUndeliveredHandleBreaks) {
    Promise<int> p;
    auto f = p.get_future();
    {
        // A copy and its moved-to handle go away while p still lives, so the state stays pending.
        Promise<int> copy = p;
        Promise<int> moved = std::move(copy);
    }
    EXPECT_FALSE(f.is_ready());
    p.set_value(9);
    // Reassigning p after a delivery drops its last handle without breaking the already delivered
    // state.
    p = Promise<int>();
    EXPECT_EQ(f.get(), 9);

    // A state that timed out keeps reporting the time-out.
    Future<int> g;
    {
        Promise<int> q;
        g = q.get_future();
        // The state times out first; once q is gone, wait keeps reporting the time-out and not a
        // broken promise.
        EXPECT_THROW(g.wait(0ms), std::runtime_error);
    }
    EXPECT_EQ(thrown_text([&] { g.wait(0ms); }), "Future timeout");
}

TEST(BrokenPromiseTest, BreaksAChainDownstream) {
    Future<std::string> last;
    {
        Promise<int> p;
        // The value continuation is skipped, and the Try continuation turns the broken-promise
        // error into text for the last future.
        last = p.get_future().then([](int v) { return v * 2; }).then([](Try<int>&& t) {
            return t.has_value() ? std::string("value") : text_of(t.exception());
        });
    }
    EXPECT_EQ(last.get(), "broken promise");
}

// ---- waiting ----

TEST(FutureWaitTest, NeverFulfilledWaitTimesOutThenStaysTimedOut) {
    Promise<int> p;
    auto f = p.get_future();
    auto start = std::chrono::steady_clock::now();
    // wait blocks at least the full duration before it throws, as the elapsed-time check below
    // shows.
    EXPECT_EQ(thrown_text([&] { f.wait(30ms); }), "Future wait_for timeout, 30ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(thrown_text([&] { f.wait(30ms); }), "Future timeout");
    // After a time-out, get and then report the timed-out state instead of waiting again.
    EXPECT_EQ(thrown_text([&] { f.get(); }), "timeout");
    EXPECT_EQ(thrown_text([&] { f.then([](int) {}); }), "Wrong state : Timeout");
}

TEST(FutureWaitTest, FulfilledBeforeWaitIsRetrievedOnce) {
    Promise<int> p;
    auto f = p.get_future();
    p.set_value(4);
    // A delivered result is handed out once: the second wait and get both report it as already
    // retrieved.
    EXPECT_EQ(f.wait(0ms).value(), 4);
    EXPECT_EQ(thrown_text([&] { f.wait(0ms); }), "Future already retrieved");
    EXPECT_EQ(thrown_text([&] { f.get(); }), "already retrieved");
}

TEST(FutureWaitTest, WaitThatWaitedLeavesTheStateDoneOnce) {
    Promise<std::string> p;
    auto f = p.get_future();
    // The producer delivers 20ms into a wait that is already blocking; the 5000ms bound only keeps
    // a failing run from hanging.
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        p.set_value(std::string("late"));
    });
    EXPECT_EQ(f.wait(5000ms).value(), "late");
    producer.join();
    EXPECT_NO_THROW(f.wait(0ms));  // the moved-from result, once more
    EXPECT_EQ(thrown_text([&] { f.wait(0ms); }), "Future already retrieved");
}

TEST(FutureWaitTest, HeldExceptionIsReturnedByWaitAndThrownByGet) {
    Promise<int> p;
    auto f = p.get_future();
    p.set_exception(error("held"));
    // wait hands the exception back inside the Try, while get on a second state rethrows it.
    auto t = f.wait(0ms);
    EXPECT_TRUE(t.has_exception());
    Promise<int> q;
    auto g = q.get_future();
    q.set_exception(error("held"));
    EXPECT_EQ(thrown_text([&] { g.get(); }), "held");
}

// ---- continuations ----

TEST(ThenTest, OnDoneFutureRunsOnTheCallingThreadBeforeReturning) {
    Promise<int> p;
    auto f = p.get_future();
    p.set_value(2);
    std::thread::id ran;
    // The future is already done, so then runs the continuation on this thread before it returns.
    auto g = f.then([&](int v) {
        ran = std::this_thread::get_id();
        return v + 1;
    });
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_EQ(g.get(), 3);
}

TEST(ThenTest, RepeatableValuesRunTheContinuationInOrder) {
    Promise<int> p;
    auto f = p.get_future();
    std::vector<int> calls;
    // Each repeatable value runs the continuation once; its results 10, 20 and 30 queue in g until
    // g gets its own continuation.
    auto g = f.then([&](int v) {
        calls.push_back(v);
        return v * 10;
    });
    for (int v : {1, 2, 3}) {
        p.set_value_repeatable(true, v);
    }
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    std::vector<int> results;
    g.then([&](int v) { results.push_back(v); });
    EXPECT_EQ(results, (std::vector<int>{10, 20, 30}));
}

TEST(ThenTest, ThrowingContinuationFailsTheDownstreamFuture) {
    Promise<int> p;
    auto f = p.get_future();
    // An exception thrown by the continuation becomes the downstream future's exception.
    auto g = f.then([](int) -> int { throw std::runtime_error("continuation failed"); });
    p.set_value(1);
    EXPECT_EQ(thrown_text([&] { g.get(); }), "continuation failed");
}

TEST(ThenTest, ValueContinuationIsSkippedOnException) {
    Promise<int> p;
    auto f = p.get_future();
    bool called = false;
    auto g = f.then([&](int v) {
        called = true;
        return v;
    });
    // A continuation that takes a plain value is skipped on failure, and the exception passes on
    // to g unchanged.
    p.set_exception(error("upstream"));
    EXPECT_FALSE(called);
    EXPECT_EQ(thrown_text([&] { g.get(); }), "upstream");
}

TEST(ThenTest, VoidFutureContinuations) {
    Promise<void> p;
    auto f = p.get_future();
    // A continuation on Future<void> takes no argument, and its return value becomes the next
    // future's value.
    auto g = f.then([] { return std::string("after void"); });
    p.set_value();
    EXPECT_EQ(g.get(), "after void");
}

TEST(ThenTest, FutureReturningContinuationIsChained) {
    Promise<int> p;
    Promise<std::string> inner;
    auto f = p.get_future();
    // Returning a Future chains g to that inner future: g stays pending after p's value, and each
    // repeatable inner value reaches g's continuation.
    auto g = f.then([&](int v) {
        EXPECT_EQ(v, 1);
        return inner.get_future();
    });
    p.set_value(1);
    EXPECT_FALSE(g.is_ready());
    std::vector<std::string> seen;
    g.then([&](std::string s) { seen.push_back(s); });
    inner.set_value_repeatable(true, std::string("a"));
    inner.set_value_repeatable(true, std::string("b"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(ThenTest, FutureReturningContinuationWithReadyOrFailingInner) {
    // The inner future is already ready, so the chained result 1 + 1 = 2 is ready at once.
    auto ready =
        kel::make_ready_future(1).then([](int v) { return kel::make_ready_future(v + 1); });
    EXPECT_EQ(ready.get(), 2);

    // A throw before any inner future exists fails the chained future with that exception.
    auto failed = kel::make_ready_future(1).then(
        [](int) -> Future<int> { throw std::runtime_error("no inner future"); });
    EXPECT_EQ(thrown_text([&] { failed.get(); }), "no inner future");

    auto skipped =
        kel::make_exception_future<int>(std::runtime_error("outer failed")).then([](int v) {
            return kel::make_ready_future(v);
        });
    EXPECT_EQ(thrown_text([&] { skipped.get(); }), "outer failed");
}

TEST(ThenTest, ReplacingAContinuationKeepsOnlyTheLast) {
    Promise<int> p;
    auto f = p.get_future();
    int first = 0, second = 0;
    // A second then on the same future replaces the first continuation, so only the second one
    // counts the delivery.
    f.then([&](int) { ++first; });
    f.then([&](int) { ++second; });
    p.set_value(1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(ThenTest, SchedulerRunsContinuationsLaterInOrder) {
    ManualScheduler scheduler;
    Promise<int> p;
    auto f = p.get_future();
    p.set_value_repeatable(true, 1);
    std::vector<int> calls;
    // With a scheduler, then posts the already queued value as a task instead of running it; later
    // values post too, and run_all runs them in order, giving 101 and 102.
    auto g = f.then(&scheduler, [&](int v) {
        calls.push_back(v);
        return v + 100;
    });
    // Posted before `then` returned, not run.
    EXPECT_EQ(scheduler.tasks.size(), 1u);
    EXPECT_TRUE(calls.empty());
    p.set_value_repeatable(true, 2);
    scheduler.run_all();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    std::vector<int> results;
    g.then([&](int v) { results.push_back(v); });
    EXPECT_EQ(results, (std::vector<int>{101, 102}));
}

TEST(ThenTest, RefusingSchedulerFailsThen) {
    ManualScheduler scheduler;
    scheduler.refuse = true;
    auto f = kel::make_ready_future(1);
    // The scheduler's exception leaves then unchanged.
    EXPECT_EQ(thrown_text([&] { f.then(&scheduler, [](int v) { return v; }); }),
              "scheduler refuses work");
}

TEST(FinishCatchTest, HandlerSeesExceptionsOnly) {
    std::vector<std::string> seen;
    auto handler = [&](const std::exception_ptr& e) { seen.push_back(text_of(e)); };

    // A future that has already failed calls the handler at once.
    kel::make_exception_future<void>(error("at once")).finish_catch(handler);
    EXPECT_EQ(seen, (std::vector<std::string>{"at once"}));

    // A success never reaches the handler.
    kel::make_ready_future().finish_catch(handler);
    EXPECT_EQ(seen.size(), 1u);

    Promise<void> p;
    // An exception thrown inside the chain reaches the handler when p delivers.
    p.get_future().then([] { throw std::runtime_error("in chain"); }).finish_catch(handler);
    p.set_value();
    EXPECT_EQ(seen, (std::vector<std::string>{"at once", "in chain"}));

    Promise<void> q;
    auto f = q.get_future();
    EXPECT_THROW(f.wait(0ms), std::runtime_error);
    // A timed-out state has no result to hand over, so finish_catch throws instead.
    EXPECT_EQ(thrown_text([&] { f.finish_catch(handler); }), "Wrong state : Timeout");
}

TEST(UnwrapTest, DoneOuterHandsBackTheInnerFuture) {
    Promise<int> inner;
    auto outer = kel::make_ready_future(inner.get_future());
    auto flat = outer.unwrap();
    EXPECT_FALSE(flat.is_ready());
    inner.set_value(8);  // the same state: unwrap returned the inner future itself
    EXPECT_EQ(flat.get(), 8);
}

TEST(UnwrapTest, PendingOuterForwardsTheInnerResult) {
    // The outer future is still pending: unwrap forwards the inner result once it comes, so the
    // outer value alone does not make flat ready.
    Promise<Future<int>> outer;
    auto flat = outer.get_future().unwrap();
    Promise<int> inner;
    outer.set_value(inner.get_future());
    EXPECT_FALSE(flat.is_ready());
    inner.set_value(5);
    EXPECT_EQ(flat.get(), 5);

    Promise<Future<int>> failing;
    auto failed = failing.get_future().unwrap();
    // A failed outer future, pending or already done, fails the unwrapped future with the outer
    // exception.
    failing.set_exception(error("outer"));
    EXPECT_EQ(thrown_text([&] { failed.get(); }), "outer");

    auto done_failed = kel::make_exception_future<Future<int>>(error("done outer")).unwrap();
    EXPECT_EQ(thrown_text([&] { done_failed.get(); }), "done outer");
}

// ---- ready futures and when_all ----

TEST(ReadyFutureTest, ReadyAndExceptionFutures) {
    auto five = kel::make_ready_future(5);
    EXPECT_EQ(five.wait(0ms).value(), 5);
    // A ready future hands out its result once, like a delivered promise.
    EXPECT_EQ(thrown_text([&] { five.wait(0ms); }), "Future already retrieved");

    // The exception's own type survives, so get throws a std::system_error.
    auto failed = kel::make_exception_future<int>(
        std::system_error(std::make_error_code(std::errc::timed_out), "call"));
    EXPECT_THROW(failed.get(), std::system_error);
    auto again = kel::make_exception_future<int>(
        std::system_error(std::make_error_code(std::errc::timed_out), "call"));
    EXPECT_TRUE(again.wait(0ms).has_exception());

    auto from_ptr =
        kel::make_exception_future<std::string>(std::make_exception_ptr(std::runtime_error("p")));
    EXPECT_EQ(thrown_text([&] { from_ptr.get(); }), "p");

    // A failed Try as the value makes get throw the error it holds.
    auto from_try = kel::make_ready_future(Try<int>(error("in try")));
    EXPECT_EQ(thrown_text([&] { from_try.get(); }), "in try");
}

TEST(WhenAllTest, EmptyRangeIsReadyAtOnce) {
    std::vector<Future<int>> none;
    // With no inputs there is nothing to wait for, so the result is ready with an empty vector.
    auto all = kel::when_all(none.begin(), none.end());
    EXPECT_TRUE(all.is_ready());
    EXPECT_TRUE(all.get().empty());
}

TEST(WhenAllTest, ResultsKeepInputOrderAndCompleteWithTheLastInput) {
    Promise<int> p[3];
    std::vector<Future<int>> inputs;
    for (auto& promise : p) {
        inputs.push_back(promise.get_future());
    }
    auto all = kel::when_all(inputs.begin(), inputs.end());
    // Deliveries come out of order, and one is an exception; each slot is a Try, so the failure
    // stays in its slot and is not raised for the whole set.
    p[2].set_value(3);
    p[0].set_value(1);
    EXPECT_FALSE(all.is_ready());
    // The last delivery comes from another thread; it is joined before the 0ms wait, so the set is
    // ready by then.
    std::thread last([&] { p[1].set_exception(error("second failed")); });
    last.join();
    auto results = all.wait(0ms).value();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].value(), 1);
    EXPECT_EQ(text_of(results[1].exception()), "second failed");
    EXPECT_EQ(results[2].value(), 3);
}

TEST(WhenAllTest, AllFulfilledBeforehandIsReadyOnReturn) {
    std::vector<Future<std::string>> inputs;
    inputs.push_back(kel::make_ready_future(std::string("a")));
    inputs.push_back(kel::make_ready_future(std::string("b")));
    // Every input is already done, so the set completes inside when_all.
    auto all = kel::when_all(inputs.begin(), inputs.end());
    EXPECT_TRUE(all.is_ready());
    EXPECT_EQ(all.get()[1].value(), "b");
}

// Deliveries are counted, not inputs: an input that delivers twice completes
// the set early; later deliveries leave the handed-out results alone.
TEST(WhenAllTest, ExtraDeliveriesAfterCompletionAreDropped) {
    Promise<int> a, b;
    std::vector<Future<int>> inputs;
    inputs.push_back(a.get_future());
    inputs.push_back(b.get_future());
    auto all = kel::when_all(inputs.begin(), inputs.end());
    a.set_value_repeatable(true, 1);
    // Two deliveries on input a reach the count of two, so slot 0 holds the later value 2 and slot
    // 1 stays empty.
    a.set_value_repeatable(true, 2);
    auto results = all.get();
    EXPECT_EQ(results[0].value(), 2);
    EXPECT_TRUE(results[1].is_none());
    // These come after completion and must leave the results already handed out alone.
    b.set_value(3);
    a.set_value_repeatable(true, 4);
}

TEST(WhenAllTest, TimedOutInputThrows) {
    Promise<int> p;
    std::vector<Future<int>> inputs;
    inputs.push_back(p.get_future());
    EXPECT_THROW(inputs[0].wait(0ms), std::runtime_error);
    // An input that has timed out makes when_all throw at once.
    EXPECT_EQ(thrown_text([&] { kel::when_all(inputs.begin(), inputs.end()); }),
              "Wrong state : Timeout");
}
