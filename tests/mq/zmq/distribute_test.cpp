// The bus facade against a python3-zmq bus (PULL forwarded to PUB) that also
// answers synchronous requests keyed "echo.service".

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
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
    // stop() runs here while mutex and the recorded sets still exist; the base destructor would
    // only run after these members are gone.
    ~RecordingDistribute() override { stop(); }
    // Called on the bus's receiving side. It notes the calling thread, then lets the base class
    // queue or hand on the message, counting only those accepted with 0.
    int on_asy_message(const std::string& key, MsgProperty&& prop, const char* body, int len) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The lock is needed because receive threads and the test thread read and write the
            // same set.
            receive_threads.insert(std::this_thread::get_id());
        }
        const int rc = Distribute::on_asy_message(key, std::move(prop), body, len);
        if (rc == 0) {
            // queued lives in a shared_ptr so that a handler lambda can keep its own copy, as
            // OneWorkerHandlesMessagesInArrivalOrder does.
            ++*queued;
        }
        return rc;
    }
    // Replaces the base behaviour for timed-out requests with a "uuid|body|reason" record, which
    // RequestWithoutAnswerEndsAtItsTimeOut searches for "|q|TIMEOUT".
    void throw_message(const char* uuid, const char* body, const char* reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        timed_out.push_back(std::string(uuid) + "|" + body + "|" + reason);
    }
    std::mutex mutex;
    std::set<std::thread::id> receive_threads;
    std::vector<std::string> timed_out;
    // Messages handed on by the receive rules (queued, or given to a waiter).
    std::shared_ptr<std::atomic<int>> queued = std::make_shared<std::atomic<int>>(0);
};

// Each test gets a fresh broker process on two free local ports: one for the PULL side and one for
// the PUB side.
class BusWorld : public ::testing::Test {
protected:
    void SetUp() override {
        pull = tcp_endpoint(kel_test::free_port());
        pub = tcp_endpoint(kel_test::free_port());
        broker = std::make_unique<BusPeer>(scratch, std::vector<std::string>{"broker", pull, pub}, "broker");
        // wait_event returns a null JSON value when no "ready" line appears within its timeout, so
        // a broker that never starts fails the setup.
        ASSERT_FALSE(broker->wait_event("ready").is_null());
    }
    void TearDown() override { broker.reset(); }

    Scratch scratch;
    std::string pull;
    std::string pub;
    std::unique_ptr<BusPeer> broker;
    // cppzmq context with 1 I/O thread and room for 1023 sockets. Buses created in test bodies are
    // destroyed before this fixture member.
    zmq::context_t ctx{1, 1023};
};

TEST_F(BusWorld, SynchronousRequestsFromManyThreadsGetTheirOwnReplies) {
    RecordingDistribute bus("client.bus", &ctx);
    // The third argument is the worker count; TopicMessagesRunTheHandlerOnTheWorkerPool shows
    // start(…, 3, 10) giving thread_num() == 3.
    ASSERT_EQ(bus.start(pull.c_str(), pub.c_str(), 2, 10), 0);
    // The bus subscribes to its own name before any request goes out.
    bus.subscribe("client.bus", false);
    std::vector<std::thread> callers;
    std::atomic<int> matched{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string body = "ask-" + std::to_string(t) + "-" + std::to_string(i);
                kel::util::Buffer out;
                // Each request waits up to 5000 ms. The broker answers echo.service with "re:"
                // followed by the body.
                const int rc = bus.sync_message("echo.service", body.data(), static_cast<int>(body.size()),
                                                out, 5000);
                // A reply only counts if it matches this caller's own body, so replies crossed
                // between the 8 threads would push the total below 40.
                if (rc == 0 && out.to_string() == "re:" + body) {
                    ++matched;
                }
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    // 8 threads times 5 requests each gives 40.
    EXPECT_EQ(matched.load(), 40);
}

TEST_F(BusWorld, RequestWithoutAnswerEndsAtItsTimeOut) {
    RecordingDistribute bus("client.bus", &ctx);
    ASSERT_EQ(bus.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    kel::util::Buffer out;
    const auto begin = std::chrono::steady_clock::now();
    // Nobody answers "nobody.listens", so the call returns 2 after at least its 300 ms timeout and
    // leaves out empty.
    EXPECT_EQ(bus.sync_message("nobody.listens", "q", 1, out, 300), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    EXPECT_TRUE(out.empty());
    kel::util::Buffer none;
    // A push_message given a reply buffer times out as well, returning 2.
    EXPECT_EQ(bus.push_message("nobody.listens", "q", 1, nullptr, nullptr, &none, 0), 2);
    // Both timeouts went through throw_message, so exactly 2 records are expected.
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
    // Records topic with body, the property's suffix, and the thread the handler runs on.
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
    // Sends suffix "s" and "kw" with the first message and empty strings with the second; the
    // handler must see "s" and "" as suffixes.
    sender.broadcast("q", "s", "kw", "one", 3, false);
    sender.broadcast("q", "", "", "two", 3, false);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return topics.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // Sets are compared because 3 workers may finish the two messages in either order.
    EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()),
              (std::set<std::string>{"q|one", "q|two"}));
    EXPECT_EQ(std::set<std::string>(suffixes.begin(), suffixes.end()),
              (std::set<std::string>{"s", ""}));
    std::lock_guard<std::mutex> lock2(receiver.mutex);
    // No handler thread may be a thread that ran on_asy_message, so handlers run on the worker
    // pool and not on the receiving thread.
    for (const auto& id : handler_threads) {
        EXPECT_EQ(receiver.receive_threads.count(id), 0u);
    }
}

// The bodies a handler saw, in the order its calls began.
class Seen {
public:
    // Called from worker threads; the mutex keeps the log consistent with readers on the test
    // thread.
    void add(const std::string& body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodies.push_back(body);
    }
    // Returns a copy, so callers can inspect it without holding the lock.
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies.size();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
};

TEST_F(BusWorld, OneWorkerHandlesMessagesInArrivalOrder) {
    // One peer's two requests (request-style messages, no uuid) and then a
    // topic message of another sender; the first request stays in the
    // handler until the other two were queued behind it.
    auto seen = std::make_shared<Seen>();
    RecordingDistribute receiver("receiver", &ctx);
    // The handler holds its own copy of the counter, so it can watch how many messages the receive
    // rules have passed on.
    std::shared_ptr<std::atomic<int>> queued = receiver.queued;
    receiver.register_handle([seen, queued](const std::string&, MsgProperty&&, const char* body, int len) {
        const std::string text(body, static_cast<size_t>(len));
        // J1 holds the single worker until all 3 messages have been queued. If the pool ran out of
        // order, J2 or T1 would be seen first.
        if (text == "J1") {
            EXPECT_TRUE(eventually([&] { return queued->load() == 3; }));
        }
        seen->add(text);
        return 0;
    });
    ASSERT_EQ(receiver.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    // size() reports the worker count, here the 1 passed to start.
    ASSERT_EQ(receiver.process_thread()->size(), 1u);
    receiver.subscribe("q", false);
    Distribute sender("sender", &ctx);
    ASSERT_EQ(sender.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    // The two requests carry the "peer" argument; T1 below goes out in the topic form with empty
    // suffix and keyword.
    sender.broadcast("q", "J1", 2, false, "peer");
    sender.broadcast("q", "J2", 2, false, "peer");
    sender.broadcast("q", "", "", "T1", 2, false);
    ASSERT_TRUE(eventually([&] { return seen->size() == 3; }));
    EXPECT_EQ(seen->bodies(), (std::vector<std::string>{"J1", "J2", "T1"}));
}

TEST_F(BusWorld, TwoWorkersRunTwoSlowRequestsOfOnePeerSideBySide) {
    // Each request stays in the handler until the other one is in it too.
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto met = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<Seen>();
    RecordingDistribute receiver("receiver", &ctx);
    // Each call waits until 2 handlers are inside at once and counts met only if that happens
    // within 10 s.
    receiver.register_handle([inside, met, seen](const std::string&, MsgProperty&&, const char* body, int len) {
        ++*inside;
        if (eventually([&] { return inside->load() >= 2; })) {
            ++*met;
        }
        seen->add(std::string(body, static_cast<size_t>(len)));
        return 0;
    });
    ASSERT_EQ(receiver.start(pull.c_str(), pub.c_str(), 2, 10), 0);
    receiver.subscribe("q", false);
    Distribute sender("sender", &ctx);
    ASSERT_EQ(sender.start(pull.c_str(), pub.c_str(), 1, 10), 0);
    sender.broadcast("q", "J1", 2, false, "peer");
    sender.broadcast("q", "J2", 2, false, "peer");
    // 30 s allows for both handlers spending up to 10 s each in their waits.
    ASSERT_TRUE(eventually([&] { return seen->size() == 2; }, 30000));
    // Both handlers met, so the two requests of one peer ran side by side on the 2 workers.
    EXPECT_EQ(met->load(), 2);
}

// A worker pool whose handler records the bodies and holds the ones named
// in `blocked` until they are let go.
class HeldPool {
public:
    // Builds a ProcessThread with the given number of workers, all running the recording handler
    // below.
    explicit HeldPool(unsigned long workers)
        : pool(std::make_shared<kel::mq::ProcessThread>(
              [this](const std::string&, MsgProperty&&, const char* body, int len) {
                  const std::string text(body, static_cast<size_t>(len));
                  std::unique_lock<std::mutex> lock(mutex);
                  // entered counts calls that began, including those still held; the notify wakes
                  // wait_entered.
                  ++entered;
                  cond.notify_all();
                  // cond.wait releases mutex while held, so other workers can enter, record and
                  // finish meanwhile.
                  cond.wait(lock, [&] { return blocked.count(text) == 0; });
                  handled.push_back(text);
                  cond.notify_all();
                  return 0;
              },
              workers)) {}
    // Releasing every held body first lets each handler in progress return before the pool is
    // dropped.
    ~HeldPool() {
        release_all();
        pool.reset();
    }
    // Items sharing a non-empty order_key form one line; an empty key puts the item in no line.
    void queue(const std::string& body, const std::string& key) {
        auto item = std::make_shared<kel::mq::ProcessItem>();
        item->body.append(body.data(), body.size());
        item->order_key = key;
        pool->queue(std::move(item));
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        // Each wait gives up after 10 s, returning false, so a stuck pool fails the test instead
        // of hanging it.
        return cond.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
    }
    bool wait_handled(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(10), [&] { return handled.size() >= n; });
    }
    void release(const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        blocked.erase(body);
        cond.notify_all();
    }
    void release_all() {
        std::lock_guard<std::mutex> lock(mutex);
        blocked.clear();
        cond.notify_all();
    }
    // Stops the pool on another thread (the stop waits for the workers'
    // items in hand) and lets go of the held items meanwhile.
    void stop() {
        // wait() blocks until the workers' items in hand finish, so it runs on its own thread
        // while the test releases them.
        std::thread stopper([this] { pool->wait(); });
        // The pool must report itself stopped before the held items are released, so the stop is
        // seen while work is still in hand.
        EXPECT_TRUE(eventually([&] { return pool->is_stopped(); }));
        release_all();
        stopper.join();
    }

    std::mutex mutex;
    std::condition_variable cond;
    std::set<std::string> blocked;
    int entered = 0;
    std::vector<std::string> handled;
    std::shared_ptr<kel::mq::ProcessThread> pool;
};

TEST(ProcessThread, ItemsOfOneKeyKeepTheirOrderWhileOthersRunBesideThem) {
    // 3 workers; k1 is held in the handler while it owns the line for key "k".
    HeldPool held(3);
    held.blocked = {"k1"};
    held.queue("k1", "k");
    ASSERT_TRUE(held.wait_entered(1));
    // Queues k2 through k30 behind k1 and, alternating with them, 29 unkeyed items u2 through u30.
    for (int i = 2; i <= 30; ++i) {
        held.queue("k" + std::to_string(i), "k");
        held.queue("u" + std::to_string(i), "");
    }
    // The key's first item holds its line, not the workers.
    ASSERT_TRUE(held.wait_handled(29));
    held.release("k1");
    // 59 = the 29 unkeyed items plus all 30 keyed ones after k1 is released.
    ASSERT_TRUE(held.wait_handled(59));
    std::vector<std::string> keyed;
    std::lock_guard<std::mutex> lock(held.mutex);
    // Every unkeyed item must come before the first keyed one, and the keyed items must appear in
    // order k1 through k30.
    for (const std::string& body : held.handled) {
        if (body[0] == 'k') {
            keyed.push_back(body);
        } else {
            EXPECT_TRUE(keyed.empty()) << body << " waited behind the key";
        }
    }
    ASSERT_EQ(keyed.size(), 30u);
    for (int i = 1; i <= 30; ++i) {
        EXPECT_EQ(keyed[static_cast<size_t>(i - 1)], "k" + std::to_string(i));
    }
}

TEST(ProcessThread, ItemsQueuedAfterTheStopRaiseWhateverTheirKeyLeftBehind) {
    struct Case {
        const char* what;
        bool second_held;  // a second item of the key waits in its line at the stop
    };
    for (const Case& c : {Case{"the key's item was in hand, another held", true},
                          Case{"the key's item was still queued", false}}) {
        SCOPED_TRACE(c.what);
        HeldPool held(2);
        // Items named x, y and a are held in the handler until stop() releases them.
        held.blocked = {"x", "y", "a"};
        if (c.second_held) {
            // a is taken by a worker and held, and b waits behind it in key k's line.
            held.queue("a", "k");
            held.queue("b", "k");
            ASSERT_TRUE(held.wait_entered(1));
        } else {
            // x and y occupy both workers, so a stays in the queue for key k.
            held.queue("x", "");
            held.queue("y", "");
            ASSERT_TRUE(held.wait_entered(2));
            held.queue("a", "k");
        }
        held.stop();
        // Once stopped, queueing throws for the key left behind, for another key and for no key at
        // all.
        EXPECT_THROW(held.queue("c", "k"), std::runtime_error);
        EXPECT_THROW(held.queue("d", "other"), std::runtime_error);
        EXPECT_THROW(held.queue("e", ""), std::runtime_error);
    }
}

TEST(Distribute, TheQueueMetricCountsTheTasksInThePoolsQueue) {
    zmq::context_t ctx;
    Distribute bus("metered", &ctx);
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto entered = std::make_shared<std::atomic<int>>(0);
    auto handled = std::make_shared<std::atomic<int>>(0);
    bus.register_handle([held, entered, handled](const std::string&, MsgProperty&&, const char*, int) {
        ++*entered;
        EXPECT_TRUE(eventually([&] { return !held->load(); }));
        ++*handled;
        return 0;
    });
    // Messages of "peer" form one line; the others none.
    bus.set_order_key(+[](const MsgProperty& prop, const char*, int) {
        return prop.from == "peer" ? std::string("peer") : std::string();
    });
    const std::string nowhere = tcp_endpoint(kel_test::free_port());
    // The final argument 0 lets start succeed against a port nobody listens on (see
    // UnreachableBusFailsTheStart).
    bus.start(nowhere.c_str(), nowhere.c_str(), 2, 0);
    // Calls on_asy_message directly, so no broker is needed.
    const auto deliver = [&bus](const char* from) {
        MsgProperty prop;
        prop.from = from;
        prop.mode = kel::mq::kModeP;
        EXPECT_EQ(bus.on_asy_message("t", std::move(prop), "x", 1), 0);
    };
    deliver("a");
    deliver("b");
    // a and b now occupy both workers, held until the flag clears.
    ASSERT_TRUE(eventually([&] { return entered->load() == 2; }));
    // One of the line queued, two held behind it; one more without a line.
    deliver("peer");
    deliver("peer");
    deliver("peer");
    deliver("c");
    // The queue count is 2: the first "peer" item and "c". The two "peer" items held behind the
    // first are not counted.
    EXPECT_EQ(bus.process_thread()->queue_size(), 2u);
    // The metric reports the same 2 for this service name.
    EXPECT_NE(bus.metrics().find("rpc_message_queue_task_size{service=\"metered\",queue=\"zeromq\"} 2.000000\n"),
              std::string::npos)
        << bus.metrics();
    held->store(false);
    // 6 = a, b, three "peer" items and c.
    EXPECT_TRUE(eventually([&] { return handled->load() == 6; }));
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
    // The bus broadcasts on a topic it subscribes to itself; its own message must not reach the
    // handler.
    bus.broadcast("mine", "", "", "x", 1, false);
    MsgProperty hidden;
    hidden.from = "other";
    // kModeH set alongside kModeP makes on_asy_message return -1.
    hidden.mode = kel::mq::kModeH | kel::mq::kModeP;
    EXPECT_EQ(bus.on_asy_message("mine", std::move(hidden), "x", 1), -1);
    MsgProperty nobody;
    nobody.mode = kel::mq::kModeP;
    // A message with no sender (from left unset) is also refused with -1.
    EXPECT_EQ(bus.on_asy_message("mine", std::move(nobody), "x", 1), -1);
    // Waits 300 ms for any late delivery before checking that none happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(BusWorld, IdleBusProcessUsesUnderOnePercentOfACore) {
    Distribute bus("idle", &ctx);
    // Starts through the five-argument form, with pub given twice.
    ASSERT_EQ(bus.start(pull.c_str(), pub.c_str(), pub.c_str(), 1, 10), 0);
    bus.subscribe("idle.topic", false);
    // Lets start-up work settle before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long before = kel_test::process_cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long used = kel_test::process_cpu_ticks() - before;
    const long long ticks_per_second = sysconf(_SC_CLK_TCK);
    std::cout << "idle bus: " << used << " ticks of " << ticks_per_second << " per second in 3 s\n";
    // Under 1% of one core over 3 s: at 100 ticks per second the bus may use at most 2 ticks.
    EXPECT_LT(used * 100, ticks_per_second * 3) << used << " ticks in 3 s";
}

TEST(Distribute, UnreachableBusFailsTheStart) {
    zmq::context_t ctx;
    Distribute bus("lonely", &ctx);
    const std::string nowhere = tcp_endpoint(kel_test::free_port());
    // With final argument 1 the start fails against an unused port; with 0 it returns 0 anyway.
    EXPECT_EQ(bus.start(nowhere.c_str(), nowhere.c_str(), 1, 1), -1);
    EXPECT_EQ(bus.start(nowhere.c_str(), nowhere.c_str(), 1, 0), 0);
    // After a start with 0, push_message to an unreachable bus returns 0.
    EXPECT_EQ(bus.push_message("t", "x", 1, nullptr, nullptr, nullptr, 0), 0);
}

TEST(Distribute, OptionsAndMetrics) {
    zmq::context_t ctx;
    Distribute bus("opts", &ctx);
    // Before start there are no metrics, and push_message fails with -1.
    EXPECT_EQ(bus.metrics(), "");
    EXPECT_EQ(bus.push_message("t", "x", 1, nullptr, nullptr, nullptr, 0), -1);
    const char* args[] = {"prog", "-x", "7", "-o", "100", "-n", "4", "-s", "tok", "-t"};
    // argc 10 covers the whole array. -o sets timeout to 100, -n sets thread_num to 4 and -s sets
    // the token; check_interval stays 5000.
    bus.set_arg(10, const_cast<char**>(args));
    EXPECT_EQ(bus.timeout(), 100);
    EXPECT_EQ(bus.thread_num(), 4);
    EXPECT_EQ(bus.module_token(), "tok");
    EXPECT_EQ(bus.check_interval(), 5000);
    const std::string nowhere = tcp_endpoint(kel_test::free_port());
    bus.start(nowhere.c_str(), nowhere.c_str(), 1, 0);
    // After start, the metrics hold one series for this service with 0 tasks.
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
    // In the label, the quote, newline and backslash of the service name appear as \", \n and \\.
    EXPECT_EQ(bus.metrics(),
              "# HELP rpc_message_queue_task_size How many tasks have not been dealt with?\n"
              "# TYPE rpc_message_queue_task_size counter\n"
              "rpc_message_queue_task_size{service=\"say \\\"hi\\\"\\n\\\\x\",queue=\"zeromq\"} 0.000000\n");
}

}  // namespace
