/*
 * Tests TimerManager by itself, with the test thread calling update in place of a loop: the
 * serials of timer ids, the rounding of intervals, the grid of next due times, nearest_timer, the
 * order in which due timers run, repeat counts, cancellation, futures from schedule, and the
 * logging of failing, late and slow callbacks. run_until drives update repeatedly, sleeping toward
 * the nearest due time, until a condition holds or kLimit passes. Log checks use the LogCapture
 * singleton, cleared at the start of each test that reads it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/log_capture.h"
#include "core/timer/timer_manager.h"

using namespace std::chrono_literals;
using kel::util::TimerId;
using kel::util::internal::TimerManager;
using kel_test::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

// Upper bound on each run_until call, long enough for a slow machine.
constexpr auto kLimit = 5000ms;

// Runs `update` as timers fall due, sleeping only until the next due time,
// until `done` holds or the limit passes.
template <typename Pred>
bool run_until(TimerManager& manager, Pred done) {
    const auto deadline = Clock::now() + kLimit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        // nearest_timer is the maximum when nothing is scheduled and can be negative when a timer
        // is overdue.
        const int64_t next = manager.nearest_timer();
        if (next > 0) {
            // The 50 ms cap keeps an empty manager (next is the maximum) polling, so done and the
            // deadline are checked often; an overdue timer (next at most 0) is updated without
            // sleeping.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(next, 50)));
        }
        manager.update();
    }
    return true;
}

// A TimerId carries the due time in first and a serial in second.
TimerId id_at(Clock::time_point due) {
    return TimerManager::generate_timer_id(due);
}

}  // namespace

// Each new id and each Timer takes the next serial from one counter, so a Timer made right after b
// gets b's serial plus 1; a bare Timer repeats -1, that is, without end.
TEST(TimerManagerTest, IdsTakeConsecutiveSerials) {
    auto now = Clock::now();
    TimerId a = id_at(now);
    TimerId b = id_at(now + 1s);
    EXPECT_EQ(b->second, a->second + 1);
    EXPECT_EQ(b->first, now + 1s);
    TimerManager::Timer timer(now);
    EXPECT_EQ(timer.unique_id(), b->second + 1);
    EXPECT_EQ(timer.repeat(), -1);
}

// Intervals are truncated to whole milliseconds and raised to at least 1: 999us truncates to 0 and
// becomes 1, 2500us becomes 2, and -5ms becomes 1.
TEST(TimerManagerTest, IntervalsBecomeWholeMillisecondsOfAtLeastOne) {
    EXPECT_EQ(TimerManager::to_interval(0ms), 1);
    EXPECT_EQ(TimerManager::to_interval(-5ms), 1);
    EXPECT_EQ(TimerManager::to_interval(999us), 1);
    EXPECT_EQ(TimerManager::to_interval(2500us), 2);
    EXPECT_EQ(TimerManager::to_interval(5s), 5000);
    EXPECT_EQ(TimerManager::to_interval(1h), 3600000);
}

// The next due time lies on the grid D + k*I, at the first point not before
// the call's start; the skipped points are counted.
TEST(TimerManagerTest, NextDueTimeStaysOnTheGrid) {
    struct Case {
        int64_t start_ms;
        int64_t due_ms;
        int32_t missed;
    };
    // With interval 100 the candidates are d+100, d+200 and so on; a start of 250 gives d+300 with
    // 2 missed (d+100 and d+200), and a start of 1050 gives d+1100 with 10 missed.
    const Case cases[] = {
        {-5, 100, 0},  {0, 100, 0},   {5, 100, 0},   {100, 100, 0},
        {101, 200, 1}, {200, 200, 1}, {250, 300, 2}, {1050, 1100, 10},
    };
    const Clock::time_point d = Clock::now();
    for (const Case& c : cases) {
        auto next =
            TimerManager::Timer::next_due(d, 100, d + std::chrono::milliseconds(c.start_ms));
        EXPECT_EQ(next.first, d + std::chrono::milliseconds(c.due_ms)) << c.start_ms;
        EXPECT_EQ(next.second, c.missed) << c.start_ms;
    }
}

TEST(TimerManagerTest, NearestTimer) {
    TimerManager manager;
    EXPECT_EQ(manager.nearest_timer(), std::numeric_limits<int64_t>::max());
    manager.update();  // nothing to do

    manager.schedule_at_with_repeat<1>(id_at(Clock::now() + 250ms), 10ms, [] {});
    const int64_t wait = manager.nearest_timer();
    EXPECT_LE(wait, 250);
    // A timer 250 ms ahead reports the milliseconds left; the lower bound of 100 leaves slack for
    // a slow thread.
    EXPECT_GE(wait, 100);

    TimerManager late;
    late.schedule_at_with_repeat<1>(id_at(Clock::now() - 1ms), 10ms, [] {});
    // An overdue timer makes nearest_timer report the minimum rather than a small negative count.
    EXPECT_EQ(late.nearest_timer(), std::numeric_limits<int64_t>::min());
}

TEST(TimerManagerTest, DueTimersRunInDueOrderThenInsertionOrder) {
    TimerManager manager;
    std::vector<std::string> order;
    const auto past = Clock::now() - 10ms;
    manager.schedule_at_with_repeat<1>(id_at(past), 10ms, [&] { order.push_back("b1"); });
    manager.schedule_at_with_repeat<1>(id_at(past - 5ms), 10ms, [&] { order.push_back("a"); });
    manager.schedule_at_with_repeat<1>(id_at(past), 10ms, [&] { order.push_back("b2"); });
    manager.schedule_at_with_repeat<1>(id_at(Clock::now() + 1h), 10ms,
                                       [&] { order.push_back("later"); });
    // Timers run in order of due time, and those with equal due times in the order they were
    // added; the one due in an hour is untouched.
    manager.update();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2"}));
    // The three one-shot timers were dropped after their call, leaving only the one not yet due.
    EXPECT_EQ(manager.size(), 1u);
}

TEST(TimerManagerTest, CountsOneThreeAndForEver) {
    TimerManager manager;
    int once = 0, three = 0, ever = 0;
    const auto now = Clock::now();
    manager.schedule_at_with_repeat<1>(id_at(now), 1ms, [&] { ++once; });
    manager.schedule_at_with_repeat<3>(id_at(now), 1ms, [&] { ++three; });
    TimerId forever = manager.schedule_at_with_repeat<-1>(id_at(now), 1ms, [&] { ++ever; });
    ASSERT_TRUE(run_until(manager, [&] { return three == 3 && ever >= 5; }));
    EXPECT_EQ(once, 1);
    // A <1> or <3> timer is dropped after that many calls; <-1> never runs out.
    EXPECT_EQ(manager.size(), 1u);  // only the endless timer is left
    EXPECT_TRUE(manager.cancel(forever));
    // A cancelled timer is only removed when it next falls due, so update must keep running until
    // the size reaches 0.
    ASSERT_TRUE(run_until(manager, [&] { return manager.size() == 0; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(three, 3);
}

TEST(TimerManagerTest, CancelMarksTheTimerAndDropsItAtItsDueTime) {
    TimerManager manager;
    int calls = 0;
    TimerId id =
        manager.schedule_at_with_repeat<-1>(id_at(Clock::now() + 20ms), 20ms, [&] { ++calls; });
    EXPECT_TRUE(manager.cancel(id));
    // Cancel only marks the timer, so a second cancel still finds it and answers true.
    EXPECT_TRUE(manager.cancel(id));  // still there until it falls due
    EXPECT_EQ(manager.size(), 1u);
    ASSERT_TRUE(run_until(manager, [&] { return manager.size() == 0; }));
    EXPECT_EQ(calls, 0);
    // Once dropped at its due time, uncalled, the id is unknown and cancel answers false.
    EXPECT_FALSE(manager.cancel(id));
    EXPECT_FALSE(manager.cancel(id_at(Clock::now())));

    TimerId once = manager.schedule_at_with_repeat<1>(id_at(Clock::now()), 5ms, [&] { ++calls; });
    manager.update();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(manager.cancel(once));  // made its last call and was dropped
}

TEST(TimerManagerTest, TimerCancelledFromItsOwnCallbackIsNotRunAgain) {
    TimerManager manager;
    int calls = 0;
    // Declared before the call so the lambda, capturing by reference, sees the id assigned from
    // its return value.
    TimerId id;
    id = manager.schedule_at_with_repeat<-1>(id_at(Clock::now()), 1ms, [&] {
        ++calls;
        EXPECT_TRUE(manager.cancel(id));
    });
    // The timer cancelled itself in its first call, so update drops it instead of putting it back
    // on its grid.
    manager.update();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager.size(), 0u);
}

TEST(TimerManagerTest, ScheduledFutureGetsResultOrException) {
    TimerManager manager;
    auto value = manager.schedule<1>(id_at(Clock::now()), 1ms, [] { return 42; });
    auto failure = manager.schedule<1>(
        id_at(Clock::now()), 1ms, []() -> int { throw std::runtime_error("timer task failed"); });
    auto nothing = manager.schedule<1>(id_at(Clock::now()), 1ms, [] {});
    // Neither the thrown exception nor the void result leaves update; each goes into its own
    // future.
    EXPECT_NO_THROW(manager.update());
    EXPECT_EQ(value.wait(0ms).value(), 42);
    EXPECT_THROW(failure.wait(0ms).check(), std::runtime_error);
    EXPECT_NO_THROW(nothing.wait(0ms).check());

    // A timer dropped uncalled breaks its promise.
    kel::Future<int> dropped;
    {
        TimerManager gone;
        dropped = gone.schedule<1>(id_at(Clock::now() + 1h), 1ms, [] { return 1; });
    }
    // Destroying the manager with the timer still pending breaks the promise behind its future.
    EXPECT_THROW(dropped.wait(0ms).check(), kel::BrokenPromise);
}

// A callback that throws is logged and its timer goes on along its grid:
// the failure neither leaves update nor makes the timer due again at once.
// A timer that keeps failing logs one line a second.
TEST(TimerManagerTest, ThrowingCallbackIsLoggedAndItsTimerGoesOn) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    TimerManager manager;
    int calls = 0;
    auto failing = [&] {
        ++calls;
        throw std::runtime_error("callback failed");
    };
    // The log line names the callback by the typeid name of the callable.
    const std::string name = typeid(failing).name();
    TimerId id = manager.schedule_at_with_repeat<3>(id_at(Clock::now() - 1ms), 10ms, failing);
    const auto due_before = id->first;
    EXPECT_NO_THROW(manager.update());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager.size(), 1u);
    // A failed call still moves the due time along the grid, so nearest_timer is not negative
    // afterwards.
    EXPECT_GE(id->first - due_before, 10ms);  // moved along the grid
    EXPECT_GE(manager.nearest_timer(), 0);
    ASSERT_TRUE(run_until(manager, [&] { return manager.size() == 0u; }));
    EXPECT_EQ(calls, 3);  // every count made, then dropped
    auto lines = capture.find(kel::util::logger::kError, "timer_function");
    // Three failures, but only one error line, since a failing timer logs at most once a second.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "timer_function (" + name + ") exception: (callback failed), the timer goes on");

    // Anything thrown counts, not only standard exceptions.
    manager.schedule_at_with_repeat<1>(id_at(Clock::now() - 1ms), 10ms, [] { throw 7; });
    EXPECT_NO_THROW(manager.update());
    // A thrown non-exception value is reported as an unknown exception.
    EXPECT_EQ(capture.find(kel::util::logger::kError, "exception: (unknown exception)").size(), 1u);
}

TEST(TimerManagerTest, LateTicksAreCountedAndReported) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    TimerManager manager;
    int calls = 0;
    auto callback = [&] { ++calls; };
    const std::string name = typeid(callback).name();
    // Due 250 ms ago on a 100 ms grid: one call, two ticks skipped.
    TimerId id = manager.schedule_at_with_repeat<-1>(id_at(Clock::now() - 250ms), 100ms, callback);
    const auto due_before = id->first;
    manager.update();
    EXPECT_EQ(calls, 1);
    // Next due on the grid, 300 ms after the old due time (later only on a
    // machine that stalled this thread for another interval).
    const auto moved = id->first - due_before;
    EXPECT_EQ(moved % 100ms, 0ms);
    EXPECT_GE(moved, 300ms);
    // Derived from the real move: 300 ms gives 300/100 - 1 = 2, the count the warning must carry.
    const int64_t missed = moved / 100ms - 1;
    auto lines = capture.find(kel::util::logger::kWarning, "timer_function");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "timer_function (" + name + ") is executed (" + std::to_string(missed) +
                            ") times less, the interval is 100ms, call_delay is 0ms");
}

TEST(TimerManagerTest, SlowCallbackIsReportedWithItsDelay) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    TimerManager manager;
    // A std::function keeps the target type of what it holds.
    auto slow = [] { std::this_thread::sleep_for(30ms); };
    std::function<void()> wrapped = slow;
    // The log names the type held inside the std::function, so the expected name is that of slow
    // itself.
    manager.schedule_at_with_repeat<1>(id_at(Clock::now()), 20ms, wrapped);
    manager.update();
    auto lines = capture.find(kel::util::logger::kWarning, "execution time exceeds");
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "timer_function (" + std::string(typeid(slow).name()) +
                               ") execution time exceeds the interval:20ms, call_delay:";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "ms");
    // The call_delay after the prefix covers the 30 ms sleep, so it is at least 30.
    EXPECT_GE(std::stoi(lines[0].substr(prefix.size())), 30);
}

TEST(TimerManagerTest, OneMillisecondTimersNeverWarn) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    TimerManager manager;
    // A 0ms interval becomes 1 ms; although the call comes 50 ms late and takes 5 ms, no warning
    // is logged for such a timer.
    manager.schedule_at_with_repeat<1>(id_at(Clock::now() - 50ms), 0ms,
                                       [] { std::this_thread::sleep_for(5ms); });
    manager.update();
    EXPECT_TRUE(capture.find(kel::util::logger::kWarning, "timer_function").empty());
}

TEST(TimerManagerTest, TimerWithoutCallbackIsDropped) {
    TimerManager manager;
    // An empty std::function is dropped at its due time even with an unlimited repeat.
    manager.schedule_at_with_repeat<-1>(id_at(Clock::now() - 1ms), 1ms, std::function<void()>());
    manager.update();
    EXPECT_EQ(manager.size(), 0u);
}
