/*
 * Runs the timer on a live service pump. Each test registers callbacks by id with set_timer, then
 * polls atomics with wait_until, because the callbacks run on the pump's I/O threads and not on
 * the test thread. Outcomes are read back through is_timer, find_timer, the async-call queries and
 * the lines gathered by log_capture. The fixture builds one pump and one timer per test and takes
 * them down in a fixed order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/base/timer.h"
#include "net/support/net_test_support.h"

namespace {

using kel::net::service_pump;
using kel::net::timer;
using kel::net::test::log_capture;
using kel::net::test::make_running_pump;
using kel::net::test::wait_until;
using clock_type = std::chrono::steady_clock;

class TimerTest : public ::testing::Test {
protected:
    // The pump is created first because the timer is built on the pump's io_context.
    void SetUp() override {
        m_pump = make_running_pump(2, true);
        m_timer = std::make_unique<timer>(m_pump->get_io_context());
    }
    // Timers are cancelled first. The timer is released only after is_async_calling turns false,
    // waiting up to 2000 ms, and the pump is stopped last, so the timer is not destroyed while one
    // of its handlers is still pending on the pump.
    void TearDown() override {
        m_timer->stop_all_timer();
        wait_until([&] { return !m_timer->is_async_calling(); }, 2000);
        m_timer.reset();
        m_pump->stop();
    }

    std::shared_ptr<service_pump> m_pump;
    std::unique_ptr<timer> m_timer;
};

TEST_F(TimerTest, CallbackDecidesWhetherTheTimerRunsAgain) {
    std::atomic<int> calls{0};
    // The return value decides whether the timer is rescheduled. calls goes 1 (1<3, true), 2
    // (true), 3 (false), so there are exactly three runs.
    ASSERT_TRUE(m_timer->set_timer(7, 5, [&](unsigned short id) {
        EXPECT_EQ(id, 7);
        return ++calls < 3;
    }));
    EXPECT_TRUE(wait_until([&] { return calls.load() == 3 && !m_timer->is_timer(7); }, 2000));
    // The extra 30 ms shows that no fourth call arrives after the false return.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls.load(), 3);
    // A timer that ended stays registered and findable, with its status set to TIMER_CANCELED.
    auto* td = m_timer->find_timer(7);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status.load(), timer::timer_data::TIMER_CANCELED);
}

TEST_F(TimerTest, SettingAnIdAgainReplacesIntervalAndCallbackSilently) {
    log_capture log;
    std::atomic<int> first{0}, second{0};
    // The 10000 ms entry is replaced before it can fire, so first must stay 0. The log must not
    // show an async_wait error from the wait that was cancelled.
    m_timer->set_timer(1, 10000, [&](unsigned short) { return ++first, true; });
    m_timer->set_timer(1, 5, [&](unsigned short) { return ++second < 2; });
    EXPECT_TRUE(wait_until([&] { return second.load() == 2; }, 2000));
    EXPECT_EQ(first.load(), 0);
    EXPECT_FALSE(log->contains("async_wait is error"));
}

TEST_F(TimerTest, CallbackRestartingItsOwnIdKeepsRunning) {
    std::atomic<int> calls{0};
    // Returning false would end the timer, but start_timer from inside the callback arms it again.
    // Calls 1 and 2 restart it and call 3 does not, so it runs three times before is_timer(4)
    // turns false.
    m_timer->set_timer(4, 5, [&](unsigned short id) {
        if (++calls < 3) {
            m_timer->start_timer(id);
        }
        return false;
    });
    EXPECT_TRUE(wait_until([&] { return calls.load() == 3; }, 2000));
    EXPECT_TRUE(wait_until([&] { return !m_timer->is_timer(4); }, 2000));
}

TEST_F(TimerTest, StopAllButOneAndTheCountLine) {
    log_capture log;
    auto forever = [](unsigned short) { return true; };
    m_timer->set_timer(1, 60000, forever);
    m_timer->set_timer(2, 60000, forever);
    m_timer->set_timer(3, 60000, forever);
    // Every timer except id 2 is cancelled, and the excepted id is logged once.
    m_timer->stop_all_timer(2);
    EXPECT_TRUE(log->contains("timer stop_all_timer, excepted: 2", 1));
    EXPECT_FALSE(m_timer->is_timer(1));
    EXPECT_TRUE(m_timer->is_timer(2));
    EXPECT_FALSE(m_timer->is_timer(3));
    m_timer->start_timer(3);
    // After id 3 is restarted, the count line reports three timers in total with two cancelled
    // this time: ids 2 and 3, since id 1 was already stopped.
    m_timer->stop_all_timer();
    EXPECT_TRUE(log->contains("stop_all_timer: (3) timers in total, 2 of them have been cancelled this time", 1));

    log->clear();
    // Once disable_log is set, the same call writes no line.
    m_timer->disable_log();
    EXPECT_TRUE(m_timer->is_disable_log());
    m_timer->stop_all_timer();
    EXPECT_FALSE(log->contains("stop_all_timer"));
}

TEST_F(TimerTest, UnknownIdsAndMissingCallbacks) {
    // For an id that was never set, every mutator returns false and stop_timer does nothing.
    EXPECT_FALSE(m_timer->start_timer(99));
    EXPECT_FALSE(m_timer->change_timer_status(99, timer::timer_data::TIMER_STARTED));
    EXPECT_FALSE(m_timer->change_timer_interval(99, 5));
    EXPECT_FALSE(m_timer->change_timer_call_back(99, [](unsigned short) { return false; }));
    m_timer->stop_timer(99);
    EXPECT_FALSE(m_timer->is_timer(99));
    // An entry with an empty callback is created (true), but it cannot be started. Its interval
    // can still be changed.
    EXPECT_TRUE(m_timer->create_or_update_timer(5, 10, timer::timer_callback(), false));
    EXPECT_FALSE(m_timer->start_timer(5));
    EXPECT_TRUE(m_timer->change_timer_interval(5, 20));
    EXPECT_EQ(m_timer->find_timer(5)->interval_ms.load(), 20u);
}

TEST_F(TimerTest, AlignedModeSubtractsTheCallbackTime) {
    // In aligned mode the wait after a callback is shortened by the callback's own run time. With
    // a 100 ms interval, 30 ms of work is expected to leave 70 ms. For 250 ms of work, which is
    // longer than the interval, the expected wait is 50 ms.
    m_timer->set_aligned(true);
    struct Case {
        int work_ms;
        int expected_wait_ms;
    } cases[] = {{30, 70}, {250, 50}};
    for (auto c : cases) {
        std::vector<clock_type::time_point> starts;
        std::mutex mutex;
        std::atomic<int> calls{0};
        // Both cases reuse id 9. The first case's timer has already ended with a false return when
        // the second set_timer replaces it.
        m_timer->set_timer(9, 100, [&](unsigned short) {
            {
                // Callbacks run on pump threads, so recording a start time takes the mutex.
                std::lock_guard<std::mutex> lock(mutex);
                starts.push_back(clock_type::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(c.work_ms));
            return ++calls < 2;
        });
        ASSERT_TRUE(wait_until([&] { return calls.load() == 2; }, 3000));
        // The gap runs from the start of the first call to the start of the second, so it is the
        // first call's work plus the wait. Example: 30 + 70 = about 100 ms.
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[1] - starts[0]).count();
        // gap = work + wait; allow scheduling slack.
        EXPECT_GE(gap, c.work_ms + c.expected_wait_ms - 5) << c.work_ms;
        EXPECT_LT(gap, c.work_ms + c.expected_wait_ms + 150) << c.work_ms;
    }
}

TEST_F(TimerTest, LastAsyncCallIsSeenInsideTheOnlyHandler) {
    std::atomic<int> last{-1};
    EXPECT_FALSE(m_timer->is_async_calling());
    // When no other async call is outstanding, the only handler sees is_last_async_call as true,
    // which is recorded as 1.
    m_timer->set_timer(1, 5, [&](unsigned short) {
        last = m_timer->is_last_async_call() ? 1 : 0;
        return false;
    });
    EXPECT_TRUE(wait_until([&] { return last.load() != -1; }, 2000));
    EXPECT_EQ(last.load(), 1);

    last = -1;
    // With timer 2 still waiting on its 60000 ms expiry, the handler for id 1 is not the last
    // async call, so it sees 0 and is_async_calling stays true.
    m_timer->set_timer(2, 60000, [](unsigned short) { return true; });
    m_timer->set_timer(1, 5, [&](unsigned short) {
        last = m_timer->is_last_async_call() ? 1 : 0;
        return false;
    });
    EXPECT_TRUE(wait_until([&] { return last.load() != -1; }, 2000));
    EXPECT_EQ(last.load(), 0);
    EXPECT_TRUE(m_timer->is_async_calling());

    // After set_delay_close(1), is_last_async_call is expected to report true even though timer 2
    // is still pending.
    m_timer->set_delay_close(1);
    EXPECT_TRUE(m_timer->is_last_async_call());
}

TEST_F(TimerTest, StoppedTimerWhoseWaitAlreadyExpiredDoesNotFire) {
    std::atomic<int> calls{0};
    auto context = m_pump->get_io_context();
    // Hold the only strand-less handler path busy so the expiry queues behind it.
    std::promise<void> release;
    auto released = release.get_future().share();
    // Two posted handlers block the pump until release is set. The 1 ms expiry of timer 3 is
    // queued behind them, and stop_timer runs before that queued handler. The handler must then
    // see the stop and must not call back.
    asio::post(*context, [released] { released.wait(); });
    asio::post(*context, [released] { released.wait(); });
    m_timer->set_timer(3, 1, [&](unsigned short) { return ++calls, true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_timer->stop_timer(3);
    release.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace

namespace {

// Stopping a timer for its destruction waits for the callback that runs on
// an I/O thread at that moment.
TEST_F(TimerTest, DestructionWaitsForTheCallbackInHand) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    // The callback signals entered and then blocks until the releaser thread sets release, 50 ms
    // later.
    m_timer->set_timer(3, 1, [&](unsigned short) {
        entered.set_value();
        released.wait();
        finished = true;
        return false;
    });
    entered.get_future().wait();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    // This call must not return until the blocked callback has finished, which the finished flag
    // shows.
    m_timer->stop_and_wait_callbacks();
    EXPECT_TRUE(finished.load());
    releaser.join();
}

}  // namespace
