// Concurrency stress of the futures, the pools and the loops. It passes in
// every build; its real verdict comes from a ThreadSanitizer build
// (cmake -DKEL_SANITIZE=thread), where a data race fails the run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/future/future.h"
#include "core/threadpool/base_thread_pool.h"
#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"

using namespace std::chrono_literals;
using kel::Future;
using kel::Promise;
using kel::Try;

namespace {

constexpr int kProducers = 4;
constexpr int kValuesEach = 300;
// Generous: sanitizer builds are slow, and posted work may wait a pass.
constexpr auto kLimit = 60000ms;

// Collects what reaches the end of a chain and signals when all arrived.
class Collector {
public:
    explicit Collector(int expected) : m_expected(expected) {}

    void add(const std::string& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(item);
        if (static_cast<int>(m_items.size()) == m_expected) {
            m_done.set_value();
        }
    }
    Future<void> done() { return m_done.get_future(); }
    std::vector<std::string> items() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_items;
    int m_expected;
    Promise<void> m_done;
};

// An exception made where it is thrown. (A copied std::runtime_error shares
// its text buffer with the original through a reference count inside the
// uninstrumented standard library, which ThreadSanitizer cannot see.)
std::exception_ptr failure(const std::string& text) {
    try {
        throw std::runtime_error(text);
    } catch (...) {
        return std::current_exception();
    }
}

// Value v = producer * kValuesEach + seq; every seventh is sent as an error.
bool is_error(int seq) {
    return seq % 7 == 3;
}

std::string expected_item(int producer, int seq) {
    const int v = producer * kValuesEach + seq;
    if (is_error(seq)) {
        return "error " + std::to_string(producer) + ":" + std::to_string(seq);
    }
    return "value " + std::to_string(v * 2 + 1);
}

// Sends every producer's sequence through its own handle of `source` from
// its own thread.
void produce(Promise<int>& source) {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&source, p] {
            Promise<int> handle = source;  // a handle per thread
            for (int seq = 0; seq < kValuesEach; ++seq) {
                if (is_error(seq)) {
                    handle.set_exception(
                        failure("error " + std::to_string(p) + ":" + std::to_string(seq)));
                } else {
                    handle.set_value_repeatable(true, p * kValuesEach + seq);
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
}

// Each producer's items must arrive complete and in its own order.
void check_per_producer_order(const std::vector<std::string>& items) {
    ASSERT_EQ(items.size(), static_cast<size_t>(kProducers * kValuesEach));
    std::map<std::string, std::pair<int, int>> where;  // item -> (producer, seq)
    for (int p = 0; p < kProducers; ++p) {
        for (int seq = 0; seq < kValuesEach; ++seq) {
            where[expected_item(p, seq)] = {p, seq};
        }
    }
    std::vector<int> next(kProducers, 0);
    for (const std::string& item : items) {
        auto it = where.find(item);
        ASSERT_NE(it, where.end()) << item;
        const int p = it->second.first;
        EXPECT_EQ(it->second.second, next[p]) << item;
        next[p] = it->second.second + 1;
    }
}

// The chain under test: x -> 2x + 1 -> text (errors become their text).
// `make_first` builds the first step on the source promise.
template <typename MakeFirst>
void run_chain(MakeFirst make_first) {
    Collector collector(kProducers * kValuesEach);
    auto done = collector.done();
    Promise<int> source;
    Future<int> first = make_first(source);
    first
        .then([](Try<int>&& t) {
            return t.has_value() ? "value " + std::to_string(t.value()) : std::string([&] {
                try {
                    t.check();
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
                return std::string();
            }());
        })
        .then([&collector](std::string s) { collector.add(s); });
    produce(source);
    ASSERT_NO_THROW(done.wait(kLimit).check());
    check_per_producer_order(collector.items());
}

}  // namespace

TEST(FutureStressTest, RepeatableValuesThroughInlineChains) {
    run_chain([](Promise<int>& source) {
        return source.get_future().then([](int v) { return v * 2 + 1; });
    });
}

TEST(FutureStressTest, RepeatableValuesThroughAScheduledChain) {
    kel::util::EventPool pool(1);
    pool.start();
    kel::util::EventLoop* loop = pool.next();
    run_chain([loop](Promise<int>& source) {
        return source.get_future().then(loop, [loop](int v) {
            if (!loop->in_this_loop())
                throw std::logic_error("not on the loop");
            return v * 2 + 1;
        });
    });
    pool.stop();
    pool.wait();
}

// A continuation that returns a future is chained to it: every later value
// of that (repeatable) future goes on downstream, in order.
TEST(FutureStressTest, FutureReturningStepForwardsEveryInnerValue) {
    run_chain([](Promise<int>& source) {
        return kel::make_ready_future()
            .then([&source] { return source.get_future(); })
            .then([](int v) { return v * 2 + 1; });
    });
}

TEST(FutureStressTest, ThenRacesWithFulfilment) {
    kel::util::base::ThreadPool workers(4, false);
    constexpr int kRounds = 2000;
    std::vector<Future<int>> results;
    results.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        Promise<int> p;
        auto f = p.get_future();
        workers.insert([p, i]() mutable { p.set_value(i); });
        results.push_back(f.then([](int v) { return v + 1; }));
    }
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(results[i].wait(kLimit).value(), i + 1);
    }
}

TEST(FutureStressTest, WhenAllOverConcurrentProducers) {
    kel::util::base::ThreadPool workers(4, false);
    constexpr int kInputs = 64;
    for (int round = 0; round < 20; ++round) {
        std::vector<Promise<int>> promises(kInputs);
        std::vector<Future<int>> inputs;
        for (auto& p : promises) {
            inputs.push_back(p.get_future());
        }
        auto all = kel::when_all(inputs.begin(), inputs.end());
        for (int i = 0; i < kInputs; ++i) {
            workers.insert([p = promises[i], i]() mutable {
                if (i % 5 == 0) {
                    p.set_exception(failure("input failed"));
                } else {
                    p.set_value(i);
                }
            });
        }
        promises.clear();
        auto results = all.wait(kLimit).value();
        ASSERT_EQ(results.size(), static_cast<size_t>(kInputs));
        for (int i = 0; i < kInputs; ++i) {
            if (i % 5 == 0) {
                EXPECT_TRUE(results[i].has_exception()) << i;
            } else {
                EXPECT_EQ(results[i].value(), i);
            }
        }
    }
}

// Waiters on work that a stopping pool drops get an answer, never a hang.
TEST(FutureStressTest, StoppedPoolsAnswerEveryWaiter) {
    for (int round = 0; round < 10; ++round) {
        auto workers = std::make_unique<kel::util::base::ThreadPool>(2, false);
        std::vector<Future<int>> futures;
        for (int i = 0; i < 200; ++i) {
            futures.push_back(workers->execute([i] { return i; }));
        }
        std::atomic<int> answered{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < 4; ++w) {
            waiters.emplace_back([&, w] {
                for (size_t i = w; i < futures.size(); i += 4) {
                    Try<int> t = futures[i].wait(kLimit);
                    if (t.has_value()) {
                        EXPECT_EQ(t.value(), static_cast<int>(i));
                    } else {
                        EXPECT_THROW(t.check(), kel::BrokenPromise);
                    }
                    ++answered;
                }
            });
        }
        workers->wait();
        for (auto& t : waiters) {
            t.join();
        }
        EXPECT_EQ(answered.load(), 200);
    }
}
