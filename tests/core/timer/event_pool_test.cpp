#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "support/log_capture.h"
#include "support/sync.h"

using namespace std::chrono_literals;
using kel::util::EventLoop;
using kel::util::EventPool;
using kel::util::logger;
using kel_test::LogCapture;

namespace {

// Posted work may wait for one full pass (up to 1000 ms) by design.
constexpr auto kLimit = 5000ms;

}  // namespace

TEST(EventPoolStateTest, NextRotatesFromOutsideAndKeepsALoopThreadOnItsLoop) {
    EventPool pool(2);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.next(), nullptr);
    pool.start();
    EXPECT_TRUE(pool.is_started());
    EventLoop* a = pool.next();
    EventLoop* b = pool.next();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.next(), a);
    EXPECT_EQ(pool.next(), b);
    for (EventLoop* loop : {a, b}) {
        auto own = loop->execute([&pool] { return pool.next(); });
        EXPECT_EQ(own.wait(kLimit).value(), loop);
    }
    pool.stop();
    EXPECT_TRUE(pool.is_stopped());
    EXPECT_EQ(pool.next(), nullptr);
    pool.wait();
}

TEST(EventPoolStateTest, StartTwiceAndStartWhileStoppingAreRefused) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    EventPool pool(1);
    pool.start();
    EventLoop* loop = pool.next();
    pool.start();
    EXPECT_EQ(pool.next(), loop);
    EXPECT_EQ(capture.find(logger::kDebug, "event_loop_group"),
              std::vector<std::string>{"event_loop_group has started, do not start repeatedly."});
    pool.stop();
    pool.start();
    EXPECT_EQ(capture.find(logger::kWarning, "event_loop_group"),
              std::vector<std::string>{"event_loop_group the state is wrong, stop starting."});
    EXPECT_TRUE(pool.is_stopped());
    pool.wait();
}

TEST(EventPoolStateTest, StopThenWaitEndsEveryLoopNormally) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    int exits = 0;
    EventPool pool(3);
    pool.register_exit([&] { ++exits; });
    pool.start();
    pool.stop();
    pool.wait();
    EXPECT_FALSE(pool.is_started());
    EXPECT_FALSE(pool.is_stopped());
    EXPECT_EQ(exits, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(capture.find(logger::kDebug, "event_loop(" + std::to_string(i) + ") normal stop")
                      .size(),
                  1u);
    }
    // Waited for: it may be started again, with new loops.
    pool.start();
    EXPECT_TRUE(pool.is_started());
    EXPECT_NE(pool.next(), nullptr);
    pool.stop();
    pool.wait();
}

TEST(EventPoolStateTest, PoolWithoutLoopsStartsAtOnce) {
    EventPool pool(0);
    pool.start();
    EXPECT_TRUE(pool.is_started());
    EXPECT_EQ(pool.next(), nullptr);
    pool.stop();
    pool.wait();
}

TEST(EventPoolStateTest, LoopCountIsLimited) {
    EventPool pool(1);
    pool.set_loops(1024);
    EXPECT_EQ(pool.size(), 1024u);
    EXPECT_DEATH(pool.set_loops(1025), "n <= 1024");
}

TEST(EventPoolStateTest, WaitWithoutStartReturnsAtOnce) {
    EventPool pool(2);
    pool.wait();
    pool.stop();
    EXPECT_FALSE(pool.is_started());
}

// A timer callback that throws does not end its loop: the failure is
// logged, the loop goes on with its timers (the failing one included) and
// posted work, and the exit callback, kept for a loop that truly ends, is
// not called.
TEST(EventPoolStateTest, ThrowingTimerIsLoggedAndItsLoopGoesOn) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    auto exits = std::make_shared<std::atomic<int>>(0);
    EventPool pool(2);
    // Stopped whatever the test's outcome, so that the pool can be joined.
    struct StopOnExit {
        EventPool& pool;
        ~StopOnExit() { pool.stop(); }
    } stop_on_exit{pool};
    pool.register_exit([exits] { ++*exits; });
    pool.start();
    pool.next();
    EventLoop* loop = pool.next();
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    loop->schedule_after_with_repeat<-1>(1ms, [failures] {
        ++*failures;
        throw std::runtime_error("timer boom");
    });
    loop->schedule_after_with_repeat<-1>(1ms, [ticks] { ++*ticks; });
    ASSERT_TRUE(capture.wait_for(logger::kError, "exception: (timer boom), the timer goes on", 1,
                                 kLimit));
    // Both timers keep running on the loop that saw the failure.
    const int failed_before = failures->load();
    const int ticked_before = ticks->load();
    EXPECT_EQ(loop->execute([] { return 11; }).wait(kLimit).value(), 11);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while ((failures->load() <= failed_before || ticks->load() <= ticked_before) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(failures->load(), failed_before);
    EXPECT_GT(ticks->load(), ticked_before);
    pool.stop();
    pool.wait();
    EXPECT_TRUE(capture.find(logger::kFatal, "event_loop(").empty());
    EXPECT_EQ(capture.find(logger::kDebug, "event_loop(0) normal stop").size(), 1u);
    EXPECT_EQ(capture.find(logger::kDebug, "event_loop(1) normal stop").size(), 1u);
    EXPECT_EQ(exits->load(), 0);
}

TEST(EventPoolStateTest, DestroyingAStoppedPoolJoinsItsLoops) {
    auto pool = std::make_unique<EventPool>(2);
    pool->start();
    kel::Future<int> pending = pool->next()->execute([] { return 1; });
    EXPECT_EQ(pending.wait(kLimit).value(), 1);
    pool->stop();
    pool.reset();
}

namespace {

// One thread's stop and wait on a shared pool, or its wait alone: whether
// the wait has returned, and whether the loop's task had ended by then.
struct Waiter {
    std::atomic<bool> returned{false};
    std::atomic<bool> saw_task_ended{false};
};

// Waits until every waiter returned, at most `limit`. A waiter that does
// not return is blocked for good on a pool that nothing can stop any more:
// its thread is left behind (the pool with it) so that the test fails
// instead of hanging the run.
bool join_within(std::vector<std::thread>& threads,
                 const std::vector<std::shared_ptr<Waiter>>& waiters,
                 std::chrono::milliseconds limit) {
    const bool returned = kel_test::eventually(
        [&waiters] {
            for (const auto& waiter : waiters) {
                if (!waiter->returned.load()) {
                    return false;
                }
            }
            return true;
        },
        limit);
    for (auto& thread : threads) {
        if (returned) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    threads.clear();
    return returned;
}

}  // namespace

// Two threads wait on one pool whose loop is busy: the first after its own
// stop, the second a little later. Both return, and only once the loop's
// task has ended.
TEST(EventPoolWaitTest, TwoWaitsOnABusyLoopReturnOnlyOnceItHasEnded) {
    // Freed only when both waits returned (see join_within).
    auto* pool = new EventPool(1);
    pool->start();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    pool->next()->execute([started, ended] {
        started->store(true);
        std::this_thread::sleep_for(300ms);
        ended->store(true);
    });
    ASSERT_TRUE(kel_test::eventually([started] { return started->load(); }, kLimit));

    auto first = std::make_shared<Waiter>();
    auto second = std::make_shared<Waiter>();
    std::vector<std::thread> threads;
    threads.emplace_back([pool, first, ended] {
        pool->stop();
        pool->wait();
        first->saw_task_ended.store(ended->load());
        first->returned.store(true);
    });
    threads.emplace_back([pool, second, ended] {
        std::this_thread::sleep_for(20ms);
        pool->wait();
        second->saw_task_ended.store(ended->load());
        second->returned.store(true);
    });
    const bool returned = join_within(threads, {first, second}, kLimit);
    EXPECT_TRUE(first->returned.load()) << "the stopping thread's wait did not return";
    EXPECT_TRUE(second->returned.load()) << "the second wait did not return";
    EXPECT_TRUE(!first->returned.load() || first->saw_task_ended.load())
        << "the stopping thread's wait returned before the loop's task ended";
    EXPECT_TRUE(!second->returned.load() || second->saw_task_ended.load())
        << "the second wait returned before the loop's task ended";
    if (returned) {
        EXPECT_FALSE(pool->is_started());
        EXPECT_FALSE(pool->is_stopped());
        delete pool;
    }
}

// Two threads run stop and wait on one idle pool at the same moment, round
// after round: every round both return, the pool ends up not running and
// starts again.
TEST(EventPoolWaitTest, TwoThreadsStoppingAndWaitingAtOnceBothReturn) {
    constexpr int kRounds = 300;
    // Freed only when every wait returned (see join_within).
    auto* pool = new EventPool(1);
    for (int round = 0; round < kRounds; ++round) {
        pool->start();
        ASSERT_TRUE(pool->is_started()) << "round " << round;
        auto go = std::make_shared<std::atomic<int>>(0);
        std::vector<std::shared_ptr<Waiter>> waiters{std::make_shared<Waiter>(),
                                                     std::make_shared<Waiter>()};
        std::vector<std::thread> threads;
        for (const auto& waiter : waiters) {
            threads.emplace_back([pool, go, waiter] {
                // Both threads leave at the same moment.
                go->fetch_add(1);
                while (go->load() < 2) {
                }
                pool->stop();
                pool->wait();
                waiter->returned.store(true);
            });
        }
        ASSERT_TRUE(join_within(threads, waiters, kLimit)) << "a wait blocked in round " << round;
        ASSERT_FALSE(pool->is_started()) << "round " << round;
        ASSERT_FALSE(pool->is_stopped()) << "round " << round;
    }
    delete pool;
}
