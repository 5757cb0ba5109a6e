#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/threadpool/base_thread_pool.h"
#include "core/threadpool/idle_spin.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "support/thrown_text.h"

using namespace std::chrono_literals;
using kel_test::Gate;
using kel_test::Latch;
using kel_test::LogCapture;
using kel_test::thrown_text;

constexpr auto kLimit = 5000ms;

TEST(BaseThreadPoolTest, ZeroWorkersMeansOne) {
    kel::util::base::ThreadPool pool(0, false);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.execute([] { return 41 + 1; }).wait(kLimit).value(), 42);
}

TEST(ThreadPoolAffinityTest, EveryRefusedPinningLogsAWarning) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    { kel::util::base::ThreadPool pool(4, true); }
    { kel::util::special::ThreadPool pool(2, true); }
    { kel::util::base::ThreadPool pool(2, false); }
    std::vector<std::string> expected;
    for (int i : {0, 1, 2, 3, 0, 1}) {
        expected.push_back("set_thread_affinity_mask failed, cpu_index:" + std::to_string(i));
    }
    EXPECT_EQ(capture.find(kel::util::logger::kWarning, "set_thread_affinity_mask"), expected);
}

TEST(BaseThreadPoolTest, StoppedPoolRefusesWork) {
    kel::util::base::ThreadPool pool(2, false);
    pool.wait();
    EXPECT_TRUE(pool.is_stopped());
    EXPECT_EQ(thrown_text([&] { pool.insert([] {}); }), "enqueue on stopped ThreadPool");
    auto refused = pool.execute([] { return 1; });
    EXPECT_TRUE(refused.is_ready());
    EXPECT_EQ(thrown_text([&] { refused.get(); }), "insert on stopped ThreadPool");
    pool.wait();  // a second wait returns at once
}

TEST(BaseThreadPoolTest, ExecuteDeliversResultsAndExceptions) {
    kel::util::base::ThreadPool pool(2, false);
    auto sum = pool.execute([](int a, int b) { return a + b; }, 2, 3);
    auto text = pool.execute([](const std::string& s) { return s + "!"; }, std::string("hi"));
    auto failed = pool.execute([]() -> int { throw std::runtime_error("task failed"); });
    auto after = pool.execute([] {});
    EXPECT_EQ(sum.wait(kLimit).value(), 5);
    EXPECT_EQ(text.wait(kLimit).value(), "hi!");
    EXPECT_EQ(thrown_text([&] { failed.wait(kLimit).check(); }), "task failed");
    EXPECT_NO_THROW(after.wait(kLimit).check());  // the worker survived
}

TEST(BaseThreadPoolTest, InsertStoresCopiesOfItsArguments) {
    kel::util::base::ThreadPool pool(1, false);
    Latch done;
    std::string seen;
    std::string argument = "copied";
    pool.insert(
        [&](std::string s) {
            seen = s;
            done.arrive();
        },
        argument);
    argument = "changed";
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(seen, "copied");
}

TEST(BaseThreadPoolTest, OneWorkerRunsTasksInOrder) {
    kel::util::base::ThreadPool pool(1, false);
    std::vector<int> order;
    Latch done;
    for (int i = 0; i < 20; ++i) {
        pool.insert([&, i] {
            order.push_back(i);
            done.arrive();
        });
    }
    ASSERT_TRUE(done.wait_for(20));
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

// Stopping never drains: the task in hand finishes, queued tasks are dropped
// unrun and the futures of dropped `execute` tasks report a broken promise
// instead of blocking their waiters for ever.
TEST(BaseThreadPoolTest, WaitFinishesTheRunningTaskAndDropsTheQueue) {
    kel::util::base::ThreadPool pool(1, false);
    Gate gate;
    Latch started;
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    auto long_task = pool.execute([&] {
        started.arrive();
        gate.pass();
        return 7;
    });
    ASSERT_TRUE(started.wait_for(1));
    std::vector<kel::Future<void>> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(pool.execute([&ran, held] { ++ran; }));
    }
    EXPECT_EQ(pool.queue_size(), 5u);
    EXPECT_EQ(held.use_count(), 6);

    std::thread stopper([&] { pool.wait(); });
    // The stop flag must be up before the long task ends.
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!pool.is_stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    gate.open();
    stopper.join();

    EXPECT_EQ(long_task.wait(kLimit).value(), 7);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.queue_size(), 0u);
    EXPECT_EQ(held.use_count(), 1);  // the dropped tasks are gone
    for (auto& f : queued) {
        EXPECT_EQ(thrown_text([&] { f.wait(kLimit).check(); }), "broken promise");
    }
}

TEST(BaseThreadPoolTest, InsertedTaskThatThrowsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kel::util::base::ThreadPool pool(1, false);
            Gate never;
            pool.insert([] { throw std::runtime_error("uncaught task failure"); });
            never.pass();
        },
        "uncaught task failure");
}

TEST(SpecialThreadPoolTest, KeysChooseWorkersAndKeyZeroRotates) {
    Gate gate;
    Latch blocked;
    std::vector<int> order;
    std::mutex order_mutex;
    Latch done;
    {
        kel::util::special::ThreadPool pool(3, false);
        EXPECT_EQ(pool.size(), 3u);
        // Keys 0, 0, 0 occupy workers 0, 1, 2 (the counter moves to 3).
        for (int i = 0; i < 3; ++i) {
            pool.insert(0, [&] {
                blocked.arrive();
                gate.pass();
            });
        }
        ASSERT_TRUE(blocked.wait_for(3));
        auto record = [&](int tag) {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(tag);
            done.arrive();
        };
        pool.insert(0, record, 0);  // counter 3: worker 0
        pool.insert(5, record, 5);  // worker 2
        pool.insert(4, record, 4);  // worker 1
        pool.insert(7, record, 7);  // worker 1, after key 4
        EXPECT_EQ(pool.queue_size(0), 1u);
        EXPECT_EQ(pool.queue_size(1), 2u);
        EXPECT_EQ(pool.queue_size(2), 1u);
        EXPECT_EQ(pool.queue_size(), 4u);
        gate.open();
        ASSERT_TRUE(done.wait_for(4));
        EXPECT_EQ(pool.queue_size(), 0u);
    }
    // Keys sharing a worker run in insertion order.
    auto pos = [&](int tag) { return std::find(order.begin(), order.end(), tag) - order.begin(); };
    EXPECT_LT(pos(4), pos(7));
}

TEST(SpecialThreadPoolTest, DestructorDropsQueuedTasksAndRefusesNewOnes) {
    Gate gate;
    Latch started;
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    std::string refusal;
    auto* pool = new kel::util::special::ThreadPool(1, false);
    pool->insert(1, [&] {
        started.arrive();
        gate.pass();
        // Keeps inserting until the destructor has stopped the pool.
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (refusal.empty() && std::chrono::steady_clock::now() < deadline) {
            try {
                pool->insert(1, [] {});
            } catch (const std::runtime_error& e) {
                refusal = e.what();
            }
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(started.wait_for(1));
    for (int i = 0; i < 3; ++i) {
        pool->insert(1, [&ran, held] { ++ran; });
    }
    std::thread destroyer([&] { delete pool; });
    gate.open();
    destroyer.join();
    EXPECT_EQ(refusal, "insert on stopped ThreadPool");
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(held.use_count(), 1);
}

// Arrives on its latch when the thread that armed it ends: proof that a
// detached worker has left the pool's code.
struct ThreadEndSignal {
    std::shared_ptr<Latch> latch;
    ~ThreadEndSignal() {
        if (latch) {
            latch->arrive();
        }
    }
};
thread_local ThreadEndSignal t_thread_end;

// How a task of a 2-worker pool brings about the end of its own pool while
// the owner lets go of it.
enum class LastOwnerDrop {
    // The task holds the pool through a locked weak pointer and drops it.
    kInsideTheTask,
    // The task itself holds the pool and is destroyed after it ran.
    kWithTheTask,
    // The task stops its own pool with `wait`; the owner frees the pool
    // before the task returns.
    kWaitThenOwnerFrees,
};

// Runs the drop on a worker and returns once that worker's thread has ended.
// Under AddressSanitizer a worker that reads its freed pool fails here.
template <typename Pool, typename Submit>
void drop_last_owner_on_a_worker(LastOwnerDrop how, Submit submit) {
    auto pool = std::make_shared<Pool>(2, false);
    std::weak_ptr<Pool> weak = pool;
    auto ended = std::make_shared<Latch>();
    auto holding = std::make_shared<Latch>();
    auto owner_gone = std::make_shared<Gate>();
    std::shared_ptr<Pool> kept = how == LastOwnerDrop::kWithTheTask ? pool : nullptr;
    submit(*pool, [how, weak, kept, ended, holding, owner_gone] {
        t_thread_end.latch = ended;
        std::shared_ptr<Pool> self;
        if (how == LastOwnerDrop::kInsideTheTask) {
            self = weak.lock();
        } else if (how == LastOwnerDrop::kWaitThenOwnerFrees) {
            if constexpr (std::is_same_v<Pool, kel::util::base::ThreadPool>) {
                weak.lock()->wait();
            }
        }
        holding->arrive();
        owner_gone->pass();
        // The last owner goes here, or with the task once it returns.
        self.reset();
    });
    kept.reset();
    ASSERT_TRUE(holding->wait_for(1));
    pool.reset();
    owner_gone->open();
    EXPECT_TRUE(ended->wait_for(1));
    EXPECT_TRUE(weak.expired());
}

TEST(BaseThreadPoolTest, ATaskMayEndItsOwnPool) {
    for (LastOwnerDrop how : {LastOwnerDrop::kInsideTheTask, LastOwnerDrop::kWithTheTask,
                              LastOwnerDrop::kWaitThenOwnerFrees}) {
        SCOPED_TRACE(static_cast<int>(how));
        drop_last_owner_on_a_worker<kel::util::base::ThreadPool>(
            how, [](kel::util::base::ThreadPool& pool, std::function<void()> task) {
                pool.insert(std::move(task));
            });
    }
}

// A task stops its own 8-worker pool with `wait`, and the owner frees the
// pool as soon as it sees it stopped, while that task is still joining the
// other workers (at once, or while one of them is busy with a long task):
// the owner's destructor waits for that join, and nothing of the pool is
// freed under it.
TEST(BaseThreadPoolTest, OwnerMayFreeThePoolOnceATaskHasStoppedIt) {
    for (bool busy_worker : {false, true}) {
        SCOPED_TRACE(busy_worker);
        for (int round = 0; round < 5; ++round) {
            auto* pool = new kel::util::base::ThreadPool(8, false);
            auto busy_started = std::make_shared<Latch>();
            auto stopper_ended = std::make_shared<Latch>();
            if (busy_worker) {
                pool->insert([busy_started] {
                    busy_started->arrive();
                    std::this_thread::sleep_for(300ms);
                });
                ASSERT_TRUE(busy_started->wait_for(1));
            }
            pool->insert([pool, stopper_ended] {
                t_thread_end.latch = stopper_ended;
                pool->wait();
            });
            while (!pool->is_stopped()) {
                std::this_thread::yield();
            }
            delete pool;
            EXPECT_TRUE(stopper_ended->wait_for(1));
        }
    }
}

// A worker of a pool that another thread is stopping returns from its own
// `wait` at once (that stop is joining it), and the stop completes.
TEST(BaseThreadPoolTest, AWorkerWaitingOnAStopUnderWayIsJoined) {
    kel::util::base::ThreadPool pool(2, false);
    auto started = std::make_shared<Latch>();
    auto release = std::make_shared<Gate>();
    auto returned = std::make_shared<Latch>();
    pool.insert([&pool, started, release, returned] {
        started->arrive();
        release->pass();
        pool.wait();
        returned->arrive();
    });
    ASSERT_TRUE(started->wait_for(1));
    std::thread opener([release, &pool] {
        while (!pool.is_stopped()) {
            std::this_thread::yield();
        }
        release->open();
    });
    pool.wait();
    opener.join();
    EXPECT_TRUE(returned->wait_for(1));
}

// While a stop joins a worker busy with its task, a second `wait` on
// another thread returns at once; also when that thread holds a lock the
// running task is waiting for. The task gives up after 8 s (longer than the
// test waits for the second `wait`), so that a blocking `wait` fails the
// test instead of hanging it.
TEST(BaseThreadPoolTest, ASecondWaitReturnsAtOnceWhileAStopJoinsTheWorkers) {
    for (bool holds_what_the_task_needs : {false, true}) {
        SCOPED_TRACE(holds_what_the_task_needs);
        kel::util::base::ThreadPool pool(2, false);
        std::mutex needed;
        std::atomic<bool> go{false};
        auto started = std::make_shared<Latch>();
        pool.insert([&needed, &go, started] {
            started->arrive();
            const auto give_up = std::chrono::steady_clock::now() + 8s;
            while (!go && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
            std::unique_lock<std::mutex> lock(needed, std::defer_lock);
            while (!lock.try_lock() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_TRUE(started->wait_for(1));
        std::thread first([&pool] { pool.wait(); });
        while (!pool.is_stopped()) {
            std::this_thread::yield();
        }
        auto returned = std::make_shared<Latch>();
        std::thread second([&, returned] {
            std::unique_lock<std::mutex> hold(needed, std::defer_lock);
            if (holds_what_the_task_needs) {
                hold.lock();
                go = true;
            }
            pool.wait();
            returned->arrive();
        });
        EXPECT_TRUE(returned->wait_for(1));
        go = true;
        second.join();
        first.join();
    }
}

TEST(SpecialThreadPoolTest, ATaskMayDropTheLastOwnerOfItsPool) {
    for (LastOwnerDrop how : {LastOwnerDrop::kInsideTheTask, LastOwnerDrop::kWithTheTask}) {
        SCOPED_TRACE(static_cast<int>(how));
        drop_last_owner_on_a_worker<kel::util::special::ThreadPool>(
            how, [](kel::util::special::ThreadPool& pool, std::function<void()> task) {
                pool.insert(1, std::move(task));
            });
    }
}

// The pause before round `round` of the hand-off tests: none (workers still
// spinning), a little (spin budget running out) or more than the longest
// spin (workers parked), so that every hand-off path is taken.
static void idle_between_rounds(int round) {
    switch (round % 3) {
    case 0:
        break;
    case 1:
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        break;
    default:
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        break;
    }
}

TEST(BaseThreadPoolTest, BurstIntoAnIdlePoolRunsOnEveryWorkerAtOnce) {
    // Each round's tasks wait for each other: a worker left asleep while a
    // task waits in the queue stalls the round until the bound.
    constexpr int kWorkers = 4;
    kel::util::base::ThreadPool pool(kWorkers, false);
    for (int round = 0; round < 150; ++round) {
        idle_between_rounds(round);
        auto together = std::make_shared<Latch>();
        auto done = std::make_shared<Latch>();
        std::atomic<int> met{0};
        for (int i = 0; i < kWorkers; ++i) {
            pool.insert([together, done, &met] {
                together->arrive();
                if (together->wait_for(kWorkers)) {
                    ++met;
                }
                done->arrive();
            });
        }
        ASSERT_TRUE(done->wait_for(kWorkers)) << "round " << round;
        ASSERT_EQ(met.load(), kWorkers) << "round " << round;
    }
}

TEST(BaseThreadPoolTest, HandOffsToSpinningAndParkedWorkersAreNeverLost) {
    Latch inner;
    kel::util::base::ThreadPool pool(3, false);
    for (int round = 0; round < 1500; ++round) {
        idle_between_rounds(round);
        // From outside, and from a worker to the pool (a task that queues the next).
        auto reply = pool.execute([&pool, &inner] {
            pool.insert([&inner] { inner.arrive(); });
            return 1;
        });
        ASSERT_TRUE(reply.wait(kLimit).has_value()) << "round " << round;
    }
    EXPECT_TRUE(inner.wait_for(1500));
}

TEST(SpecialThreadPoolTest, HandOffsToSpinningAndParkedWorkersAreNeverLost) {
    kel::util::special::ThreadPool pool(3, false);
    std::atomic<int> ran{0};
    for (int round = 0; round < 1500; ++round) {
        idle_between_rounds(round);
        Latch done;
        // A key per round (some sharing a worker) and a task that queues on
        // another worker.
        pool.insert(static_cast<size_t>(round % 5), [&pool, &ran, &done, round] {
            ++ran;
            pool.insert(static_cast<size_t>(round + 1), [&ran, &done] {
                ++ran;
                done.arrive();
            });
        });
        ASSERT_TRUE(done.wait_for(1)) << "round " << round;
    }
    EXPECT_EQ(ran.load(), 3000);
}

TEST(IdleSpinTest, BudgetHalvesWhileIdleAndComesBackWithWork) {
    kel::util::detail::idle_spin spin;
    using kel::util::detail::idle_spin;
    EXPECT_EQ(spin.budget_ns(), idle_spin::kMaxBudgetNs);
    EXPECT_FALSE(spin.spin([] { return false; }));
    EXPECT_EQ(spin.budget_ns(), idle_spin::kMaxBudgetNs / 2);
    for (int i = 0; i < 20; ++i) {
        spin.spin([] { return false; });
    }
    EXPECT_EQ(spin.budget_ns(), idle_spin::kMinBudgetNs);
    int polls = 0;
    EXPECT_TRUE(spin.spin([&polls] { return ++polls == 3; }));
    EXPECT_EQ(spin.budget_ns(), idle_spin::kMaxBudgetNs);
}
