// The bus facade against a python3-zmq bus (PULL forwarded to PUB) that also
// answers synchronous requests keyed "echo.service".

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_peer.h"
#include "mq/zmq/ext/distribute.h"

namespace {

using kel::mq::Distribute;
using kel::mq::MsgProperty;
using kel_test::BusPeer;
using kel_test::eventually;
using kel_test::Scratch;
using kel_test::tcp_endpoint;

// Records the threads of the receive rules and the timed-out requests.
class RecordingDistribute : public Distribute {
public:
    using Distribute::Distribute;
    ~RecordingDistribute() override { stop(); }
    int on_asy_message(const std::string& key, MsgProperty&& prop, const char* body, int len) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            receive_threads.insert(std::this_thread::get_id());
        }
        return Distribute::on_asy_message(key, std::move(prop), body, len);
    }
    void throw_message(const char* uuid, const char* body, const char* reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        timed_out.push_back(std::string(uuid) + "|" + body + "|" + reason);
    }
    std::mutex mutex;
    std::set<std::thread::id> receive_threads;
    std::vector<std::string> timed_out;
};

class BusWorld : public ::testing::Test {
protected:
    void SetUp() override {
        pull = tcp_endpoint(kel_test::free_port());
        pub = tcp_endpoint(kel_test::free_port());
        broker = std::make_unique<BusPeer>(scratch, std::vector<std::string>{"broker", pull, pub}, "broker");
        ASSERT_FALSE(broker->wait_event("ready").is_null());
    }
    void TearDown() override { broker.reset(); }

    Scratch scratch;
    std::string pull;
    std::string pub;
    std::unique_ptr<BusPeer> broker;
    zmq::context_t ctx{1, 1023};
};

TEST_F(BusWorld, SynchronousRequestsFromManyThreadsGetTheirOwnReplies) {
    RecordingDistribute bus("client.bus", &ctx);
    ASSERT_EQ(bus.start(pull.c_str(), pub.c_str(), 2, 10), 0);
    bus.subscribe("client.bus", false);
    std::vector<std::thread> callers;
    std::atomic<int> matched{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string body = "ask-" + std::to_string(t) + "-" + std::to_string(i);
                kel::util::Buffer out;
                const int rc = bus.sync_message("echo.service", body.data(), static_cast<int>(body.size()),
                                                out, 5000);
                if (rc == 0 && out.to_string() == "re:" + body) {
                    ++matched;
                }
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(matched.load(), 40);
}

TEST_F(BusWorld, RequestWithoutAnswerEndsAtItsTimeOut) {
    RecordingDistribute bus("client.bus", &ctx);
    ASSERT_EQ(bus.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    kel::util::Buffer out;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(bus.sync_message("nobody.listens", "q", 1, out, 300), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    EXPECT_TRUE(out.empty());
    kel::util::Buffer none;
    EXPECT_EQ(bus.push_message("nobody.listens", "q", 1, nullptr, nullptr, &none, 0), 2);
    std::lock_guard<std::mutex> lock(bus.mutex);
    ASSERT_EQ(bus.timed_out.size(), 2u);
    EXPECT_NE(bus.timed_out[0].find("|q|TIMEOUT"), std::string::npos);
}

TEST_F(BusWorld, TopicMessagesRunTheHandlerOnTheWorkerPool) {
    RecordingDistribute receiver("receiver", &ctx);
    std::mutex mutex;
    std::vector<std::string> topics;
    std::vector<std::string> suffixes;
    std::set<std::thread::id> handler_threads;
    receiver.register_handle([&](const std::string& topic, MsgProperty&& prop, const char* body, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        topics.push_back(topic + "|" + std::string(body, static_cast<size_t>(len)));
        suffixes.push_back(prop.suffix);
        handler_threads.insert(std::this_thread::get_id());
        return 0;
    });
    ASSERT_EQ(receiver.start(pull.c_str(), pub.c_str(), 3, 10), 0);
    EXPECT_EQ(receiver.thread_num(), 3);
    receiver.subscribe("q", false);
    Distribute sender("sender", &ctx);
    ASSERT_EQ(sender.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    sender.broadcast("q", "s", "kw", "one", 3, false);
    sender.broadcast("q", "", "", "two", 3, false);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return topics.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()),
              (std::set<std::string>{"q|one", "q|two"}));
    EXPECT_EQ(std::set<std::string>(suffixes.begin(), suffixes.end()),
              (std::set<std::string>{"s", ""}));
    std::lock_guard<std::mutex> lock2(receiver.mutex);
    for (const auto& id : handler_threads) {
        EXPECT_EQ(receiver.receive_threads.count(id), 0u);
    }
}

TEST_F(BusWorld, OneSendersMessagesKeepTheirOrderWhileOtherSendersRunBesideThem) {
    // "a1" stays in the handler until "b1" (another sender) was handled and
    // "a2" (same sender, same empty uuid) has arrived: either held behind
    // "a1" or, were the order lost, running on another worker.
    RecordingDistribute receiver("receiver", &ctx);
    std::mutex mutex;
    std::vector<std::string> done;
    std::atomic<bool> a2_entered{false};
    receiver.register_handle([&](const std::string&, MsgProperty&&, const char* body, int len) {
        const std::string text(body, static_cast<size_t>(len));
        if (text == "a2") {
            a2_entered = true;
        }
        if (text == "a1") {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return std::find(done.begin(), done.end(), "b1") != done.end();
            }));
            EXPECT_TRUE(eventually([&] { return a2_entered || receiver.process_thread()->pending() >= 1; }));
        }
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(text);
        return 0;
    });
    ASSERT_EQ(receiver.start(pull.c_str(), pub.c_str(), 3, 10), 0);
    receiver.subscribe("q", false);
    Distribute sender("sender", &ctx);
    ASSERT_EQ(sender.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    sender.broadcast("q", "a1", 2, false, "a");
    sender.broadcast("q", "b1", 2, false, "b");
    sender.broadcast("q", "a2", 2, false, "a");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return done.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(done, (std::vector<std::string>{"b1", "a1", "a2"}));
    EXPECT_EQ(receiver.process_thread()->pending(), 0u);
}

TEST_F(BusWorld, OwnMessagesAndHiddenMessagesAreDropped) {
    Distribute bus("self", &ctx);
    std::atomic<int> handled{0};
    bus.register_handle([&](const std::string&, MsgProperty&&, const char*, int) {
        ++handled;
        return 0;
    });
    ASSERT_EQ(bus.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    bus.subscribe("mine", false);
    bus.broadcast("mine", "", "", "x", 1, false);
    MsgProperty hidden;
    hidden.from = "other";
    hidden.mode = kel::mq::kModeH | kel::mq::kModeP;
    EXPECT_EQ(bus.on_asy_message("mine", std::move(hidden), "x", 1), -1);
    MsgProperty nobody;
    nobody.mode = kel::mq::kModeP;
    EXPECT_EQ(bus.on_asy_message("mine", std::move(nobody), "x", 1), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(BusWorld, IdleBusProcessUsesUnderOnePercentOfACore) {
    Distribute bus("idle", &ctx);
    ASSERT_EQ(bus.start(pull.c_str(), pub.c_str(), pub.c_str(), 1, 10), 0);
    bus.subscribe("idle.topic", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long before = kel_test::process_cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long used = kel_test::process_cpu_ticks() - before;
    const long long ticks_per_second = sysconf(_SC_CLK_TCK);
    std::cout << "idle bus: " << used << " ticks of " << ticks_per_second << " per second in 3 s\n";
    EXPECT_LT(used * 100, ticks_per_second * 3) << used << " ticks in 3 s";
}

TEST(Distribute, UnreachableBusFailsTheStart) {
    zmq::context_t ctx;
    Distribute bus("lonely", &ctx);
    const std::string nowhere = tcp_endpoint(kel_test::free_port());
    EXPECT_EQ(bus.start(nowhere.c_str(), nowhere.c_str(), 1, 1), -1);
    EXPECT_EQ(bus.start(nowhere.c_str(), nowhere.c_str(), 1, 0), 0);
    EXPECT_EQ(bus.push_message("t", "x", 1, nullptr, nullptr, nullptr, 0), 0);
}

TEST(Distribute, OptionsAndMetrics) {
    zmq::context_t ctx;
    Distribute bus("opts", &ctx);
    EXPECT_EQ(bus.metrics(), "");
    EXPECT_EQ(bus.push_message("t", "x", 1, nullptr, nullptr, nullptr, 0), -1);
    const char* args[] = {"prog", "-x", "7", "-o", "100", "-n", "4", "-s", "tok", "-t"};
    bus.set_arg(10, const_cast<char**>(args));
    EXPECT_EQ(bus.timeout(), 100);
    EXPECT_EQ(bus.thread_num(), 4);
    EXPECT_EQ(bus.module_token(), "tok");
    EXPECT_EQ(bus.check_interval(), 5000);
    const std::string nowhere = tcp_endpoint(kel_test::free_port());
    bus.start(nowhere.c_str(), nowhere.c_str(), 1, 0);
    EXPECT_EQ(bus.metrics(),
              "# HELP rpc_message_queue_task_size How many tasks have not been dealt with?\n"
              "# TYPE rpc_message_queue_task_size counter\n"
              "rpc_message_queue_task_size{service=\"opts\",queue=\"zeromq\"} 0.000000\n");
}

TEST(Distribute, MetricsEscapeTheServiceLabel) {
    zmq::context_t ctx;
    Distribute bus("say \"hi\"\n\\x", &ctx);
    const std::string nowhere = tcp_endpoint(kel_test::free_port());
    bus.start(nowhere.c_str(), nowhere.c_str(), 1, 0);
    EXPECT_EQ(bus.metrics(),
              "# HELP rpc_message_queue_task_size How many tasks have not been dealt with?\n"
              "# TYPE rpc_message_queue_task_size counter\n"
              "rpc_message_queue_task_size{service=\"say \\\"hi\\\"\\n\\\\x\",queue=\"zeromq\"} 0.000000\n");
}

}  // namespace
