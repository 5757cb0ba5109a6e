/*
 * Tests ServiceBase outside of dispatch: identity defaults and how names and versions append, the
 * overload counter with and without a threshold and under eight threads, file watching through
 * open_monitor_file and on_watch_file, and topic subscription and forwarding through the runtime.
 * WatchingService records each file notification under a mutex and lets a test block until a
 * change type arrives. WatchTest gives each watch test a fresh temporary directory, and the bus
 * tests use ServerHooksRecorder as the server.
 */
#include "rpc/ext/service_base.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server_hooks_recorder.h"
#include "rpc/testing/log_capture.h"
#include "support/temp_root.h"

namespace kel {
namespace rpc {
namespace {

TEST(ServiceBaseIdentity, DefaultsOfANewService) {
    ServiceBase service;
    EXPECT_EQ(service.full_name(), "i am a kel!");
    EXPECT_EQ(service.service_version(), "kel:1.6.0");
    EXPECT_EQ(service.get_basic_weight(), 1u);
    EXPECT_EQ(service.get_basic_type(), 0);
    EXPECT_EQ(service.get_basic_group(), "");
    EXPECT_EQ(service.get_basic_provider_type(), name_service::kProviderCpp);
    // start_time is eight date digits and a space, then hours, minutes, seconds and milliseconds.
    EXPECT_TRUE(std::regex_match(service.start_time(),
                                 std::regex(R"(\d{8} \d{2}:\d{2}:\d{2}\.\d{3})")))
        << service.start_time();
    EXPECT_TRUE(service.init("anything"));
    EXPECT_TRUE(service.health_check("svc", "tcp://127.0.0.1:1"));
    EXPECT_EQ(service.service_description(), "");
    EXPECT_EQ(service.metrics(), "");
    // next() is null for a new service; the first watch test shows it set after open_monitor_file
    // starts the loops.
    EXPECT_EQ(service.next(), nullptr);
}

TEST(ServiceBaseIdentity, NamesAndVersionsAppend) {
    ServiceBase service;
    // An empty version sets the name but appends nothing to the version string.
    service.set_service_name("demo.svc", "");
    EXPECT_EQ(service.full_name(), "demo.svc");
    EXPECT_EQ(service.service_version(), "kel:1.6.0");
    service.set_service_name("demo.svc", "2.0");
    // Each version is appended as |name:version after the framework's own entry.
    // set_service_version appends again under the name already set, rather than replacing.
    EXPECT_EQ(service.service_version(), "kel:1.6.0|demo.svc:2.0");
    service.set_service_version("2.1");
    EXPECT_EQ(service.service_version(), "kel:1.6.0|demo.svc:2.0|demo.svc:2.1");

    service.set_basic_type(3);
    service.set_basic_group("g");
    service.set_basic_weight(9);
    service.set_basic_provider_type(name_service::kProviderPy);
    EXPECT_EQ(service.get_basic_type(), 3);
    EXPECT_EQ(service.get_basic_group(), "g");
    EXPECT_EQ(service.get_basic_weight(), 9u);
    EXPECT_EQ(service.get_basic_provider_type(), name_service::kProviderPy);
}

TEST(ServiceBaseOverload, ThresholdCases) {
    ServiceBase service;
    // -1 marks count as not yet written.
    int count = -1;
    // Threshold 0: never overloaded, still counting.
    for (int i = 1; i <= 5; ++i) {
        // increment_overload returns true when the call is refused, and writes the count seen into
        // *count when count is not null.
        EXPECT_FALSE(service.increment_overload(&count));
        EXPECT_EQ(count, i);
    }
    EXPECT_FALSE(service.is_overload());
    for (int i = 0; i < 5; ++i) {
        service.decrement_overload();
    }
    EXPECT_EQ(service.overload_count(), 0);

    service.set_overload_threshold(3);
    // With threshold 3, the first three increments are admitted and the third brings the count to
    // 3, after which is_overload is true.
    EXPECT_FALSE(service.increment_overload(nullptr));
    EXPECT_FALSE(service.increment_overload(nullptr));
    EXPECT_FALSE(service.increment_overload(&count));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(service.is_overload());
    count = -1;
    // The fourth is refused: it returns true, reports 3 and leaves the count at 3, so a refused
    // call adds nothing and needs no decrement.
    EXPECT_TRUE(service.increment_overload(&count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(service.overload_count(), 3);
    // decrement_overload returns the new count, and at 2 the next increment is admitted again.
    EXPECT_EQ(service.decrement_overload(), 2);
    EXPECT_FALSE(service.increment_overload(&count));

    ServiceBase negative;
    // A negative threshold refuses even the first call, which reports a count of 0.
    negative.set_overload_threshold(-1);
    EXPECT_TRUE(negative.increment_overload(&count));
    EXPECT_EQ(count, 0);
}

TEST(ServiceBaseOverload, CountingFromEightThreads) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 20000;
    ServiceBase service;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                EXPECT_FALSE(service.increment_overload(nullptr));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // With threshold 0 no increment is lost across threads: 8 × 20000 = 160000.
    EXPECT_EQ(service.overload_count(), kThreads * kCalls);

    // With a threshold: calls in flight stay near it, and each admitted call
    // gives its count back when done.
    ServiceBase gated;
    constexpr int kThreshold = 16;
    gated.set_overload_threshold(kThreshold);
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::atomic<int> peak{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                int now = 0;
                // A refused call was not counted, so it must not decrement.
                if (gated.increment_overload(&now)) {
                    refused.fetch_add(1);
                    continue;
                }
                admitted.fetch_add(1);
                int seen = peak.load();
                // Raises peak to now with a compare-exchange loop. A failed exchange reloads seen
                // and retries while now is still larger.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                // Two of every three admitted calls give their count back and the rest stay
                // counted, so the count climbs to the threshold and refusals must occur.
                if (i % 3 != 0) {
                    gated.decrement_overload();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(admitted.load() + refused.load(), kThreads * kCalls);
    EXPECT_GT(refused.load(), 0);
    // The test and the increment race: at most one extra per racing thread.
    EXPECT_LE(peak.load(), kThreshold + kThreads);
    // The counts kept on every third iteration hold the count at the threshold or above, and the
    // race allows up to 8 over it.
    EXPECT_GE(gated.overload_count(), kThreshold);
    EXPECT_LE(gated.overload_count(), kThreshold + kThreads);
}

// Records file-watch notifications and lets the test wait for them.
class WatchingService : public ServiceBase {
public:
    // Stops the loops before the members that on_watch_file uses are destroyed.
    ~WatchingService() override { stop_loop(); }

    // Keeps the base handler's behaviour, then records the change and wakes any waiter.
    void on_watch_file(util::FileWatcher::ChangeType change, const std::string& path) override {
        ServiceBase::on_watch_file(change, path);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.emplace_back(change, path);
        m_cond.notify_all();
    }

    // Returns true as soon as a recorded change of that type exists, including one recorded before
    // the call, and false on timeout.
    bool wait_for(util::FileWatcher::ChangeType change, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] {
            for (const auto& s : m_seen) {
                if (s.first == change) {
                    return true;
                }
            }
            return false;
        });
    }

    // Returns a copy taken under the lock, so callers can iterate while notifications keep
    // arriving.
    std::vector<std::pair<util::FileWatcher::ChangeType, std::string>> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::pair<util::FileWatcher::ChangeType, std::string>> m_seen;
};

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the log capture means each test searches only its own messages.
        kel_test::RpcLogCapture::instance().clear();
        m_dir = kel_test::make_temp_dir("kel_watch_");
        ASSERT_FALSE(m_dir.empty());
        m_path = m_dir + "/conf.ini";
    }
    void TearDown() override {
        // Results are not checked, so cleanup goes on even when a test left no file behind.
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
    std::string m_path;
};

TEST_F(WatchTest, ATouchedFileIsSeenByTheServiceWatch) {
    WatchingService service;
    ASSERT_TRUE(service.open_monitor_file(m_path, 0));
    EXPECT_NE(service.next(), nullptr) << "watching starts the service's loops";

    // The file did not exist when watching began, so this write is an appearance.
    std::ofstream(m_path) << "a=1\n";
    ASSERT_TRUE(service.wait_for(util::FileWatcher::APPEARED, std::chrono::milliseconds(3000)));

    // A later write with a newer modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(m_path, std::ios::app) << "b=2\n";
    ASSERT_TRUE(service.wait_for(util::FileWatcher::MODIFIED, std::chrono::milliseconds(3000)));

    unlink(m_path.c_str());
    ASSERT_TRUE(service.wait_for(util::FileWatcher::VANISHED, std::chrono::milliseconds(3000)));
    for (const auto& s : service.seen()) {
        EXPECT_EQ(s.second, m_path);
    }
    EXPECT_TRUE(kel_test::RpcLogCapture::instance().contains("watch file. [" + m_path +
                                                             "] is changed, change_type is (2)"));
}

TEST_F(WatchTest, OnePathOneTimerAndEmptyPathRefused) {
    WatchingService service;
    // An empty path is refused outright.
    EXPECT_FALSE(service.open_monitor_file("", 1));
    ASSERT_TRUE(service.open_monitor_file(m_path, 0));
    // Opening the same path twice returns true again but adds no second timer, as the single
    // APPEARED count below shows.
    ASSERT_TRUE(service.open_monitor_file(m_path, 0));
    std::ofstream(m_path) << "x";
    ASSERT_TRUE(service.wait_for(util::FileWatcher::APPEARED, std::chrono::milliseconds(3000)));
    // Waits past the first report so that a second timer, if there were one, would have reported
    // too.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    size_t appeared = 0;
    for (const auto& s : service.seen()) {
        appeared += s.first == util::FileWatcher::APPEARED ? 1 : 0;
    }
    EXPECT_EQ(appeared, 1u) << "a second timer would report the appearance twice";
}

// A watched path that cannot be examined (a link whose target is missing)
// is refused with a warning, nothing is thrown at the caller, and the path is
// not taken: once the link has a target, the same call watches it.
TEST_F(WatchTest, ALinkWithoutTargetIsRefusedWithAWarning) {
    const std::string target = m_dir + "/target.ini";
    // The link points at a file not yet created, so examining the path fails.
    ASSERT_EQ(::symlink(target.c_str(), m_path.c_str()), 0);
    WatchingService service;
    bool watched = true;
    EXPECT_NO_THROW(watched = service.open_monitor_file(m_path, 0));
    EXPECT_FALSE(watched);
    EXPECT_TRUE(kel_test::RpcLogCapture::instance().contains("open_monitor_file (" + m_path + ") failed"));

    std::ofstream(target) << "a=1\n";
    EXPECT_TRUE(service.open_monitor_file(m_path, 0));
    // Removing the target lets TearDown's unlink and rmdir leave the directory empty and removed.
    unlink(target.c_str());
}

TEST(ServiceBaseBus, TopicsGoToTheServer) {
    kel_test::ServerHooksRecorder server;
    ServiceBase service;
    service.set_runtime(server.context);
    service.subscribe("news");
    service.unsubscribe("news");
    // With the runtime set first, each call reaches the hooks as it is made.
    EXPECT_EQ(server.subscribed, std::vector<std::string>{"news"});
    EXPECT_EQ(server.unsubscribed, std::vector<std::string>{"news"});
}

TEST(ServiceBaseBus, TopicsSubscribedBeforeAServerAreKeptForIt) {
    kel_test::ServerHooksRecorder server;
    ServiceBase service;
    service.subscribe("early");
    service.subscribe("dropped");
    service.unsubscribe("dropped");
    EXPECT_TRUE(server.subscribed.empty());
    // set_runtime passes on the topics still subscribed. "dropped" was unsubscribed before, so
    // only "early" reaches the server.
    service.set_runtime(server.context);
    EXPECT_EQ(server.subscribed, std::vector<std::string>{"early"});
}

TEST(ServiceBaseBus, AForwardWithoutAServerFails) {
    auto request = std::make_shared<RpcRelayReq>();
    ServiceBase service;
    // A service without set_runtime still has a runtime, and its forward answers with an
    // exception. The one-second wait bounds the test.
    Try<RpcRelay> outcome =
        service.runtime()->forward("a.svc", "Do", request, Option()).wait(std::chrono::seconds(1));
    EXPECT_TRUE(outcome.has_exception());
}

}  // namespace
}  // namespace rpc
}  // namespace kel
