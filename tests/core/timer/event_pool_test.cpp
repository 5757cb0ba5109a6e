#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "support/log_capture.h"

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

// A timer callback that throws ends its loop: one fatal line for that loop,
// one call of the exit callback; the other loop goes on.
TEST(EventPoolStateTest, ThrowingTimerEndsItsLoopWithOneFatalLineAndOneExit) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    std::atomic<int> exits{0};
    kel::Promise<void> exited;
    auto exited_future = exited.get_future();
    EventPool pool(2);
    // Called on the failed loop's worker, after the fatal line.
    pool.register_exit([&] {
        if (++exits == 1) exited.set_value();
    });
    pool.start();
    EventLoop* first = pool.next();
    EventLoop* second = pool.next();
    second->schedule_after_with_repeat<-1>(1ms, [] { throw std::runtime_error("timer boom"); });
    ASSERT_NO_THROW(exited_future.wait(kLimit).check());
    auto fatal = capture.find(logger::kFatal, "event_loop(");
    ASSERT_EQ(fatal.size(), 1u);
    // Loops are numbered by the task that made them.
    const bool loop_one =
        fatal[0].find("event_loop(1) exception: (timer boom), exit...") != std::string::npos;
    const bool loop_zero =
        fatal[0].find("event_loop(0) exception: (timer boom), exit...") != std::string::npos;
    EXPECT_TRUE(loop_one || loop_zero) << fatal[0];
    const std::string other = loop_one ? "event_loop(0) normal stop" : "event_loop(1) normal stop";
    EXPECT_EQ(fatal[0].front(), '[');  // with the location prefix
    EXPECT_EQ(exits.load(), 1);
    // The ended loop answers cancels at once; the other one still works.
    EXPECT_TRUE(second->cancel(
        kel::util::internal::TimerManager::generate_timer_id(std::chrono::steady_clock::now())));
    EXPECT_EQ(first->execute([] { return 11; }).wait(kLimit).value(), 11);
    pool.stop();
    pool.wait();
    EXPECT_EQ(capture.find(logger::kDebug, other).size(), 1u);
    EXPECT_EQ(capture.find(logger::kFatal, "event_loop(").size(), 1u);
    EXPECT_EQ(exits.load(), 1);
}

TEST(EventPoolStateTest, DestroyingAStoppedPoolJoinsItsLoops) {
    auto pool = std::make_unique<EventPool>(2);
    pool->start();
    kel::Future<int> pending = pool->next()->execute([] { return 1; });
    EXPECT_EQ(pending.wait(kLimit).value(), 1);
    pool->stop();
    pool.reset();
}
