/*
 * Tests EventLoop on its own and as run by an EventPool: one loop per thread, the clamped wait of
 * a pass, the order of due timers against posted work, inline work on the loop's thread,
 * exceptions and results carried by futures, and the answers cancel gives. DrivenLoop creates a
 * pool-less loop on a thread of its own and runs exactly one zero-wait pass per call to pass(),
 * with a single mutex, a condition variable and two counters keeping the test and the loop thread
 * in step. Between passes the loop is idle, so each assertion sees a fixed state. Pool tests start
 * a one-loop pool, take its loop with next, and end with stop then wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "support/thrown_text.h"

using namespace std::chrono_literals;
using kel::util::EventLoop;
using kel::util::EventPool;
using kel::util::TimerId;
using kel_test::Gate;
using kel_test::LogCapture;
using kel_test::thrown_text;
using Clock = std::chrono::steady_clock;

namespace {

// Posted work may wait for one full pass (up to 1000 ms) by design.
constexpr auto kLimit = 5000ms;

// A loop on a thread of its own, without a pool, whose passes the test
// drives one at a time: everything it runs happens inside `pass`.
class DrivenLoop {
public:
    DrivenLoop() : m_thread([this] { serve(); }) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Blocks until serve has published the loop, so loop() never dereferences a null pointer.
        m_cond.wait(lock, [this] { return m_loop != nullptr; });
    }
    ~DrivenLoop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the lock and notified so that serve, waiting for a request, sees it and
            // leaves its for loop before join.
            m_quit = true;
            m_cond.notify_all();
        }
        m_thread.join();
    }
    EventLoop& loop() { return *m_loop; }
    // One pass without waiting, on the loop's thread; returns when done.
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Passes are counted, not flagged: after two calls both counters are 2, and a third call
        // raises m_requested to 3 and blocks until serve brings m_done to 3.
        ++m_requested;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_done == m_requested; });
    }

private:
    void serve() {
        // The loop is created on this thread, because a loop counts as in_this_loop only on the
        // thread that made it.
        auto loop = std::make_shared<EventLoop>(nullptr);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_loop = loop;
        m_cond.notify_all();
        for (;;) {
            // Wakes for quit or for a pass that was asked for but not yet run; quit wins even with
            // passes outstanding.
            m_cond.wait(lock, [this] { return m_quit || m_done < m_requested; });
            if (m_quit) {
                break;
            }
            // The mutex is not held while the pass runs.
            lock.unlock();
            loop->loop(0ms);
            lock.lock();
            ++m_done;
            m_cond.notify_all();
        }
        lock.unlock();
        // Both owners are dropped here, so the EventLoop is destroyed on its own thread before the
        // destructor's join returns.
        m_loop.reset();
        loop.reset();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::shared_ptr<EventLoop> m_loop;
    // m_done never passes m_requested; they are equal whenever no pass is pending.
    int m_requested = 0;
    int m_done = 0;
    bool m_quit = false;
    // Declared last so the mutex, condition variable and counters are built before the thread
    // starts serve.
    std::thread m_thread;
};

}  // namespace

TEST(EventLoopTest, OneLoopPerThread) {
    // The block runs in a child process, which must abort with this message when a second loop is
    // made on the same thread.
    EXPECT_DEATH(
        {
            EventLoop first(nullptr);
            EventLoop second(nullptr);
        },
        "There must be only one EventLoop per thread");
}

// pass_wait clamps the nearest timer's remaining milliseconds into 1..1000: 5000 gives 1000, 250
// stays 250, and 0 or the minimum (an overdue timer) gives 1.
TEST(EventLoopTest, PassWaitLiesBetweenOneAndThousandMilliseconds) {
    struct Case {
        int64_t nearest;
        int64_t wait;
    };
    const Case cases[] = {
        {std::numeric_limits<int64_t>::max(), 1000},
        {5000, 1000},
        {1000, 1000},
        {250, 250},
        {2, 2},
        {1, 1},
        {0, 1},
        {std::numeric_limits<int64_t>::min(), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventLoop::pass_wait(c.nearest).count(), c.wait) << c.nearest;
    }
    // The test thread owns no loop, so self() is null here.
    EXPECT_EQ(EventLoop::self(), nullptr);
}

TEST(EventLoopTest, PostedWorkRunsInOrderAfterTheDueTimers) {
    DrivenLoop driven;
    EventLoop& loop = driven.loop();
    EXPECT_FALSE(loop.in_this_loop());
    std::vector<std::string> order;
    loop.schedule_at_with_repeat<1>(Clock::now() - 1ms, 10ms, [&] { order.push_back("timer"); });
    // Scheduled from outside the loop's thread, the timer is only taken in by this pass, and it
    // does not run within it.
    driven.pass();  // registers the timer
    EXPECT_TRUE(order.empty());
    auto first = loop.execute([&] {
        order.push_back("first");
        return 1;
    });
    auto second = loop.execute([&](int v) { order.push_back("second " + std::to_string(v)); }, 2);
    // Posted from another thread, the work waits for a pass, so its future is not set yet.
    EXPECT_FALSE(first.is_ready());
    driven.pass();
    // In one pass the due timer runs first, then posted work in the order it was posted, with the
    // bound argument 2 handed to the second callable.
    EXPECT_EQ(order, (std::vector<std::string>{"timer", "first", "second 2"}));
    EXPECT_EQ(first.wait(0ms).value(), 1);
    EXPECT_NO_THROW(second.wait(0ms).check());
}

// On the loop's own thread execute runs its callable inline, so the inner future is ready before
// execute returns.
TEST(EventLoopTest, ExecuteOnTheLoopThreadRunsAtOnce) {
    DrivenLoop driven;
    EventLoop& loop = driven.loop();
    bool inner_ran_before_return = false;
    bool inner_future_ready = false;
    bool in_loop = false;
    loop.execute([&] {
        in_loop = loop.in_this_loop() && EventLoop::self() == &loop;
        bool ran = false;
        auto inner = loop.execute([&] { ran = true; });
        inner_ran_before_return = ran;
        inner_future_ready = inner.is_ready();
        // Work posted from a pass waits for the next pass.
        loop.schedule_later(0ms, [] {});
    });
    driven.pass();
    EXPECT_TRUE(in_loop);
    EXPECT_TRUE(inner_ran_before_return);
    EXPECT_TRUE(inner_future_ready);
}

// The exception thrown by posted work is stored in its future, and check rethrows it with the same
// message.
TEST(EventLoopTest, PostedExceptionGoesToTheFuture) {
    DrivenLoop driven;
    auto failed =
        driven.loop().execute([]() -> int { throw std::runtime_error("posted failure"); });
    driven.pass();
    EXPECT_EQ(thrown_text([&] { failed.wait(0ms).check(); }), "posted failure");
}

TEST(EventLoopTest, CancelOfAnUnknownIdAnswersFalseAfterAPass) {
    DrivenLoop driven;
    EventLoop& loop = driven.loop();
    // A freshly generated id that was never scheduled.
    TimerId unknown = kel::util::internal::TimerManager::generate_timer_id(Clock::now());
    std::atomic<bool> finished{false};
    bool answer = true;
    // cancel from another thread blocks until a pass answers it, so it runs on a thread of its own
    // while the test keeps driving passes.
    std::thread canceller([&] {
        answer = loop.cancel(unknown);
        finished = true;
    });
    // The cancellation is posted; a pass answers it.
    const auto deadline = Clock::now() + kLimit;
    while (!finished && Clock::now() < deadline) {
        driven.pass();
        std::this_thread::yield();
    }
    canceller.join();
    EXPECT_TRUE(finished);
    // A pass that finds no timer with this id answers false.
    EXPECT_FALSE(answer);
}

TEST(EventLoopTest, CancelThatGetsNoAnswerLogsAndAnswersFalse) {
    LogCapture& capture = LogCapture::instance();
    DrivenLoop driven;  // never driven: the answer never comes
    EventLoop& loop = driven.loop();
    // The default timeout is 3000 ms; 20 ms keeps the test short, since no pass will ever answer.
    EXPECT_EQ(loop.cancel_timeout(), 3000ms);
    loop.set_cancel_timeout(20ms);
    TimerId id = kel::util::internal::TimerManager::generate_timer_id(Clock::now());
    capture.clear();
    EXPECT_FALSE(loop.cancel(id));
    // Exactly one error line, naming the id's serial (second), the reason and the timeout.
    auto lines = capture.find(kel::util::logger::kError, "cancel failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cancel failed, id: " + std::to_string(id->second) +
                            ", Future wait_for timeout, 20ms"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].front(), '[');  // with the location prefix
}

TEST(EventLoopTest, CancelOnAnEndedLoopWarnsAndAnswersTrue) {
    LogCapture& capture = LogCapture::instance();
    DrivenLoop driven;
    EventLoop& loop = driven.loop();
    // Marks the loop as ended, after which cancel answers true and logs a warning.
    loop.set_loop_status(true);
    TimerId id = kel::util::internal::TimerManager::generate_timer_id(Clock::now());
    capture.clear();
    EXPECT_TRUE(loop.cancel(id));
    EXPECT_EQ(capture.find(kel::util::logger::kWarning, "cancel timer success"),
              std::vector<std::string>{"cancel timer success, id: " + std::to_string(id->second) +
                                       ", because event_loop is exited"});
}

// ---- loops run by a pool ----

TEST(EventPoolTest, ExecuteFromAnotherThreadRunsOnTheLoop) {
    EventPool pool(1);
    pool.start();
    EventLoop* loop = pool.next();
    ASSERT_NE(loop, nullptr);
    auto where = loop->execute([loop] { return loop->in_this_loop(); });
    // kLimit leaves room for a posted task to wait a full pass before it runs.
    EXPECT_TRUE(where.wait(kLimit).value());
    pool.stop();
    pool.wait();
}

TEST(EventPoolTest, TimersRepeatUntilCancelledFromAnotherThread) {
    EventPool pool(1);
    pool.start();
    EventLoop* loop = pool.next();
    std::mutex mutex;
    std::condition_variable cond;
    int ticks = 0;
    // A repeat of -1 means no limit: the timer fires every 2 ms until cancelled.
    TimerId id = loop->schedule_after_with_repeat<-1>(2ms, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++ticks;
        cond.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, kLimit, [&] { return ticks >= 3; }));
    }
    // From another thread cancel returns only after the loop has answered.
    EXPECT_TRUE(loop->cancel(id));
    int after_cancel;
    {
        std::lock_guard<std::mutex> lock(mutex);
        after_cancel = ticks;
    }
    // A full pass later the count has not moved.
    loop->execute([] {}).wait(kLimit);
    loop->execute([] {}).wait(kLimit);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(ticks, after_cancel);
    }
    pool.stop();
    pool.wait();
}

TEST(EventPoolTest, OneShotTimersAndScheduledFutures) {
    EventPool pool(1);
    pool.start();
    EventLoop* loop = pool.next();
    kel::Promise<std::string> later;
    auto later_future = later.get_future();
    loop->schedule_later(0ms, [later]() mutable { later.set_value(std::string("later")); });
    kel::Promise<int> after;
    auto after_future = after.get_future();
    loop->schedule_after(5ms, [after]() mutable { after.set_value(5); });
    // schedule returns a future for the callable's result, set at its one call 3 ms from now.
    auto value = loop->schedule<1>(Clock::now() + 3ms, 1ms, [] { return 7; });
    EXPECT_EQ(later_future.wait(kLimit).value(), "later");
    EXPECT_EQ(after_future.wait(kLimit).value(), 5);
    EXPECT_EQ(value.wait(kLimit).value(), 7);
    pool.stop();
    pool.wait();
}

TEST(EventPoolTest, LoopIsASchedulerForContinuations) {
    EventPool pool(1);
    pool.start();
    EventLoop* loop = pool.next();
    kel::Promise<int> p;
    auto on_loop =
        p.get_future().then(loop, [loop](int v) { return loop->in_this_loop() ? v : -1; });
    p.set_value(3);
    EXPECT_EQ(on_loop.wait(kLimit).value(), 3);
    pool.stop();
    pool.wait();
}

// Work posted but not taken when the pool stops never runs; its future
// reports a broken promise once the loop is released.
TEST(EventPoolTest, StopDropsPostedWork) {
    EventPool pool(1);
    pool.start();
    EventLoop* loop = pool.next();
    Gate gate;
    kel::Promise<void> busy;
    auto busy_future = busy.get_future();
    // Keeps the loop's thread busy until the gate opens; the promise shows the task has really
    // started.
    loop->execute([&] {
        busy.set_value();
        gate.pass();
    });
    ASSERT_NO_THROW(busy_future.wait(kLimit).check());
    bool ran = false;
    // Posted while the loop is busy, so it is still queued when stop comes.
    auto dropped = loop->execute([&] { ran = true; });
    // Stop comes before the gate opens, so when the busy task ends the loop does not take the
    // queued work.
    pool.stop();
    gate.open();
    pool.wait();
    EXPECT_FALSE(ran);
    EXPECT_EQ(thrown_text([&] { dropped.wait(kLimit).check(); }), "broken promise");
}
