/*
 * Tests service_pump, which owns the io_contexts and I/O threads and starts and stops the
 * internal_services registered with it. counting_service registers itself when it is built with a
 * pump, counts its init and uninit calls, and can be told to fail init. The tests cover how the
 * thread count and strand mode decide the number of contexts, and round-robin hand-out of
 * contexts. They also cover start and stop order, services added late, and growth through
 * add_io_thread. Further cases check which thrown errors end an I/O thread, dropping the last
 * reference on an I/O thread, fatal misuse, and stop's grace for work that never finishes.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "net/base/internal_service.h"
#include "net/base/service_pump.h"
#include "net/support/net_test_support.h"

namespace {

using kel::net::internal_service;
using kel::net::service_pump;
using kel::net::test::log_capture;
using kel::net::test::wait_until;

// The hardware count that the pump uses in place of thread numbers below one.
int hardware() { return static_cast<int>(std::thread::hardware_concurrency()); }

class counting_service : public internal_service {
public:
    // Building the service with a pump registers it there; a late registration is logged in
    // ServiceAddedToStartedPumpWaitsForStartService.
    explicit counting_service(std::shared_ptr<service_pump> pump, bool succeed = true)
        : internal_service(std::move(pump)), m_succeed(succeed) {}
    std::atomic<int> inits{0};
    std::atomic<int> uninits{0};

protected:
    // The returned value decides whether the service counts as started; a false return also means
    // stop never calls uninit for it.
    bool init() override {
        ++inits;
        return m_succeed;
    }
    void uninit() override { ++uninits; }

private:
    bool m_succeed;
};

// The number of distinct contexts handed out by n calls.
std::set<asio::io_context*> distinct_contexts(service_pump& pump, int n) {
    std::set<asio::io_context*> seen;
    for (int i = 0; i < n; ++i) {
        seen.insert(pump.get_io_context().get());
    }
    return seen;
}

TEST(ServicePump, ThreadNumberBelowOneTakesHardwareCount) {
    for (int n : {0, -3}) {
        auto pump = std::make_shared<service_pump>(n, false);
        EXPECT_EQ(pump->thread_count(), hardware());
        // Three rounds of the hardware count visit every context at least once.
        EXPECT_EQ(distinct_contexts(*pump, hardware() * 3).size(), static_cast<std::size_t>(hardware()));
    }
}

TEST(ServicePump, StrandModeHasOneContextForAllThreads) {
    auto pump = std::make_shared<service_pump>(4, true);
    EXPECT_TRUE(pump->is_strand());
    EXPECT_EQ(distinct_contexts(*pump, 8).size(), 1u);
    ASSERT_TRUE(pump->start());
    std::atomic<int> ran{0};
    for (int i = 0; i < 16; ++i) {
        // All 16 handlers run even though the 4 threads share one context.
        asio::post(*pump->get_io_context(), [&ran] { ++ran; });
    }
    EXPECT_TRUE(wait_until([&] { return ran.load() == 16; }, 5000));
    pump->stop();
}

TEST(ServicePump, RoundRobinStartsAtOneAfterStart) {
    auto pump = std::make_shared<service_pump>(4, false);
    std::vector<asio::io_context*> order;
    ASSERT_TRUE(pump->start());
    for (int i = 0; i < 5; ++i) {
        order.push_back(pump->get_io_context().get());
    }
    pump->stop();
    // Contexts 1, 2, 3, 0, 1.
    EXPECT_NE(order[0], order[1]);
    EXPECT_NE(order[1], order[2]);
    EXPECT_NE(order[2], order[3]);
    EXPECT_EQ(order[0], order[4]);
    // restart resets the rotation, so the first context handed out again is the same as order[0].
    pump->restart();
    EXPECT_EQ(pump->get_io_context().get(), order[0]);
    pump->stop();
}

TEST(ServicePump, SetPumpOnceOnly) {
    log_capture log;
    auto pump = std::make_shared<service_pump>();
    // A pump built without a thread number accepts set_pump once; the second call is refused and
    // logged.
    EXPECT_TRUE(pump->set_pump(2, false));
    EXPECT_EQ(pump->thread_count(), 2);
    EXPECT_FALSE(pump->set_pump(3, false));
    EXPECT_TRUE(log->contains("io_contexts is not empty! set_pump invalid!", 3));
}

TEST(ServicePump, StartAndStopServicesInOrderAndOnlyOnce) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(2, false);
    // b's init fails, so b is not started and the pump reports that not all services succeeded.
    counting_service a(pump), b(pump, false);
    EXPECT_TRUE(pump->start());
    EXPECT_FALSE(pump->start());
    EXPECT_TRUE(log->contains("service_pump is already started!", 0));
    EXPECT_EQ(a.inits, 1);
    EXPECT_EQ(b.inits, 1);
    EXPECT_TRUE(a.is_started());
    EXPECT_FALSE(b.is_started());
    EXPECT_FALSE(pump->is_all_successed());
    EXPECT_TRUE(pump->stop());
    // A second stop also returns true.
    EXPECT_TRUE(pump->stop());
    EXPECT_EQ(a.uninits, 1);
    // uninit runs only for services whose init succeeded.
    EXPECT_EQ(b.uninits, 0);
    EXPECT_FALSE(pump->is_started());
}

TEST(ServicePump, StartServiceOnIdlePumpStartsEverything) {
    auto pump = std::make_shared<service_pump>(1, false);
    counting_service a(pump), b(pump);
    // start_service on an idle pump starts the whole pump, so a is initialized too.
    EXPECT_TRUE(pump->start_service(&b));
    EXPECT_TRUE(pump->is_started());
    EXPECT_EQ(a.inits, 1);
    EXPECT_TRUE(pump->is_all_successed());
    pump->stop();
}

TEST(ServicePump, ServiceAddedToStartedPumpWaitsForStartService) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(1, false);
    pump->start();
    counting_service late(pump);
    EXPECT_TRUE(log->contains("service been added, please remember to call start_service for it!", 1));
    EXPECT_EQ(late.inits, 0);
    // A service registered after start stays uninitialized until start_service is called for it.
    EXPECT_TRUE(pump->start_service(&late));
    EXPECT_EQ(late.inits, 1);
    pump->stop();
}

TEST(ServicePump, AddIoThreadNeverExceedsHardwareCount) {
    auto pump = std::make_shared<service_pump>();
    // A pump built without threads is started by add_io_thread; it gets min(5, hardware) contexts.
    int first = std::min(5, hardware());
    pump->add_io_thread(5);
    EXPECT_TRUE(pump->is_started());
    EXPECT_EQ(distinct_contexts(*pump, 64).size(), static_cast<std::size_t>(first));
    pump->add_io_thread(5);
    int second = std::min(10, hardware());
    EXPECT_EQ(distinct_contexts(*pump, 64).size(), static_cast<std::size_t>(second));
    // The test expects a third call to leave the number of contexts unchanged.
    pump->add_io_thread(5);
    EXPECT_EQ(distinct_contexts(*pump, 64).size(), static_cast<std::size_t>(second));
    pump->stop();
}

TEST(ServicePump, NotConnectedErrorKeepsTheThreadOtherErrorsEndIt) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(1, false);
    pump->start();
    auto context = pump->get_io_context();
    std::atomic<int> after{0};
    // A not_connected error keeps the thread alive, so the following handler still runs.
    asio::post(*context, [] { throw std::system_error(asio::error::not_connected); });
    asio::post(*context, [&after] { ++after; });
    EXPECT_TRUE(wait_until([&] { return after.load() == 1; }, 5000));

    // Any other system_error is logged and ends the thread, so the handler posted after it never
    // runs.
    asio::post(*context, [] { throw std::system_error(asio::error::connection_reset); });
    EXPECT_TRUE(log->wait_for("service_pump on_error: (104) category: (asio.system)", 5000));
    asio::post(*context, [&after] { ++after; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(after.load(), 1);  // the only thread has ended
    pump->stop();
}

TEST(ServicePump, RuntimeErrorEndsItsThreadWithFatalLine) {
    log_capture log;
    auto pump = std::make_shared<service_pump>(1, false);
    pump->start();
    // A runtime_error is logged with its message and ends its thread.
    asio::post(*pump->get_io_context(), [] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(log->wait_for("service thread failed, exception: boom", 5000));
    pump->stop();
}

TEST(ServicePump, LastReferenceDroppedOnItsOwnIoThreadDoesNotJoinItself) {
    log_capture log;
    std::weak_ptr<service_pump> watch;
    std::promise<void> go;
    {
        auto pump = std::make_shared<service_pump>(1, false);
        watch = pump;
        pump->start();
        auto released = go.get_future().share();
        // The handler blocks until the pump's scope has ended, then throws to end the only I/O
        // thread. The pump's destructor must then run on that thread without joining it.
        asio::post(*pump->get_io_context(), [released] {
            released.wait();
            throw std::runtime_error("end of the only I/O thread");
        });
    }
    // The I/O thread now holds the last reference; it drops it when its loop ends.
    go.set_value();
    EXPECT_TRUE(wait_until([&] { return watch.expired(); }, 5000));
    // The short sleep lets the destructor finish on the I/O thread before the test ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(ServicePumpDeathTest, NullServiceAndMissingContextAreProgrammingErrors) {
    auto pump = std::make_shared<service_pump>();
    EXPECT_DEATH(pump->add(nullptr), "nullptr != inner_service");
    EXPECT_DEATH(pump->get_io_context(), "you must input thread num before get_io_context");
    EXPECT_DEATH(pump->start(), "you must input thread num before start");
    // Building a pump from an empty io_context pointer aborts with the message shown.
    EXPECT_DEATH(service_pump(std::shared_ptr<asio::io_context>(), false), "io_context is invalid!");
}

// Work that can never complete (a read on a socket nobody closes) holds the
// I/O threads only for the stop grace: stop then abandons it and returns.
TEST(ServicePump, StopAbandonsWorkThatOutlivesTheGrace) {
    for (bool strand : {true, false}) {
        log_capture log;
        auto pump = std::make_shared<service_pump>(2, strand);
        // Stop waits 200 ms for outstanding work before abandoning it.
        pump->set_stop_grace(200);
        ASSERT_TRUE(pump->start());
        auto context = pump->get_io_context();
        auto pair = std::make_shared<std::pair<asio::local::stream_protocol::socket,
                                               asio::local::stream_protocol::socket>>(*context, *context);
        asio::local::connect_pair(pair->first, pair->second);
        auto byte = std::make_shared<char>();
        // Nobody writes to the pair, so this read stays pending until the sockets are closed.
        asio::async_read(pair->first, asio::buffer(byte.get(), 1), [byte](const std::error_code&, std::size_t) {});
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(pump->stop());
        const auto took = std::chrono::steady_clock::now() - began;
        // 190 ms allows for timer slack around the grace; the 5000 ms bound shows that stop did
        // not wait for the read.
        EXPECT_GE(took, std::chrono::milliseconds(190));
        EXPECT_LT(took, std::chrono::milliseconds(5000));
        EXPECT_TRUE(log->contains("I/O threads still have work after 200 ms, abandoning it.", 2));
        std::error_code ignored;
        // The sockets are closed only after stop has returned.
        pair->first.close(ignored);
        pair->second.close(ignored);
    }
    // Without such work stop returns at once and says nothing.
    log_capture log;
    auto pump = std::make_shared<service_pump>(2, true);
    ASSERT_TRUE(pump->start());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(pump->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
    EXPECT_FALSE(log->contains("abandoning"));
}

}  // namespace
