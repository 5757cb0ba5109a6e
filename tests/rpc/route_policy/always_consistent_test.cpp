/*
 * Exercises the always-consistent load balancer, which pins each channel key to one endpoint. The
 * first choice is stored in a ConsistentController and, when the stored option has a topic,
 * announced through ConsistentNeighbours. Later selects for the key reuse the stored endpoint, a
 * one-shot select consumes it, and removing a node drops the keys bound to its endpoint.
 * FakeNeighbours records announcements and answers daemon queries from a table, and one key can
 * block to test concurrency. Learned assignments, daemon answers, protocol filtering, the
 * controller alone and the RouteSelector path are checked as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rpc/route_policy/always_consistent_load_balancer.h"
#include "rpc/route_policy/consistent_controller.h"
#include "rpc/route_policy/route_selector.h"
#include "rpc/rpc_exception.h"
#include "rpc/testing/log_capture.h"
#include "test_nodes.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::RpcLogCapture;
using testing::make_node;

const char* const kTopic = "default.topic.always_consistent";

// Records the announcements and answers the daemon queries from a table;
// a key listed in `slow` blocks its query until release() is called.
class FakeNeighbours : public ConsistentNeighbours {
public:
    // Every call is recorded under the mutex. The return value is has_server, so a test can make
    // an announcement fail.
    bool broadcast(const std::string& topic, const ChannelData& data) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        topics.push_back(topic);
        sent.push_back(data);
        return has_server;
    }

    bool is_started_by_daemon() override { return by_daemon; }

    // Records "service/key". A query for the slow key wakes wait_slow_query, then waits with
    // m_mutex released until release().
    bool query_daemon(const std::string& service_name, const std::string& channel_key,
                      Endpoint* out, std::string* error) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            queries.push_back(service_name + "/" + channel_key);
            if (channel_key == slow) {
                m_cond.notify_all();
                m_cond.wait(lock, [this] { return m_released; });
            }
        }
        // The answers map is read after the lock is dropped; tests fill it before any query
        // starts.
        auto it = answers.find(channel_key);
        if (it == answers.end()) {
            *error = "daemon unreachable";
            return false;
        }
        out->CopyFrom(it->second);
        return true;
    }

    // Blocks until a recorded query ends with the slow key. The suffix match is needed because
    // entries join service and key with a slash.
    void wait_slow_query() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] {
            for (const auto& q : queries) {
                if (q.size() >= slow.size() && q.compare(q.size() - slow.size(), slow.size(), slow) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cond.notify_all();
    }

    // False makes broadcast report failure, which the balancer logs as an error.
    bool has_server = true;
    bool by_daemon = false;
    // Daemon answers by channel key; a key that is missing makes the query fail with "daemon
    // unreachable".
    std::map<std::string, Endpoint> answers;
    // Channel key whose query blocks until release().
    std::string slow;
    std::vector<std::string> topics;
    std::vector<ChannelData> sent;
    std::vector<std::string> queries;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    // Never reset, so after release() every later slow query passes at once.
    bool m_released = false;
};

// one_shot sets channel_key_not_reused. The topic is stored with the assignment and decides
// whether announcements are sent.
Option keyed(const std::string& key, bool one_shot = false,
             const std::string& topic = kTopic) {
    Option option;
    option.set_load_balance(kLoadBalanceCustomAlwayCall);
    option.set_channel_key(key);
    option.set_channel_key_not_reused(one_shot);
    option.set_broadcast_topic(topic);
    return option;
}

class AlwaysConsistentTest : public ::testing::Test {
protected:
    void SetUp() override {
        RpcLogCapture::instance().clear();
        neighbours = std::make_shared<FakeNeighbours>();
        balancer = std::make_shared<AlwaysConsistentLoadBalancer>(true, neighbours);
        balancer->set_service_name("demo.service");
        // process_id 1000 + port lets an announcement be traced back to its node, so port 8002
        // carries 9002.
        for (int port : {8001, 8002, 8003}) {
            ServiceNode node = make_node(port);
            node.process_id = 1000 + port;
            ASSERT_TRUE(balancer->add(node));
        }
    }

    // A failed select still records the expectation failure and yields port 0, which some tests
    // check against.
    int pick(const Option& option) {
        Endpoint out;
        EXPECT_TRUE(balancer->select(option, &out));
        return static_cast<int>(out.port());
    }

    // Passing false reads the assignment without consuming it; ConsistentControllerTest shows that
    // true removes the key.
    bool assigned(const std::string& key, int* port = nullptr) {
        Endpoint endpoint;
        Option option;
        if (!balancer->controller().get(key, false, endpoint, option)) {
            return false;
        }
        if (port != nullptr) {
            *port = static_cast<int>(endpoint.port());
        }
        return true;
    }

    std::shared_ptr<FakeNeighbours> neighbours;
    std::shared_ptr<AlwaysConsistentLoadBalancer> balancer;
};

TEST_F(AlwaysConsistentTest, SameKeyKeepsItsEndpointAndTheFirstChoiceIsAnnounced) {
    const int first = pick(keyed("user-1"));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pick(keyed("user-1")), first);
    }
    // Only the first choice is announced; the five repeats come from the stored assignment.
    ASSERT_EQ(neighbours->sent.size(), 1u);
    const ChannelData& data = neighbours->sent[0];
    EXPECT_EQ(neighbours->topics[0], kTopic);
    // method_type 0 marks an added assignment, and the topic is also sent as method_name.
    EXPECT_EQ(data.method_type(), 0);
    EXPECT_EQ(data.service_name(), "demo.service");
    EXPECT_EQ(data.method_name(), kTopic);
    EXPECT_EQ(data.channel_key(), "user-1");
    EXPECT_EQ(static_cast<int>(data.endpoint().port()), first);
    EXPECT_EQ(data.process_id(), static_cast<uint64_t>(1000 + first));
}

TEST_F(AlwaysConsistentTest, RemovingTheEndpointMovesTheKeyAndAnnouncesTheNewChoice) {
    const int first = pick(keyed("user-1"));
    // Removing a node drops every key bound to its endpoint, so the next pick chooses again and
    // announces again.
    ASSERT_TRUE(balancer->remove(make_node(first)));
    EXPECT_FALSE(assigned("user-1"));
    const int second = pick(keyed("user-1"));
    EXPECT_NE(second, first);
    ASSERT_EQ(neighbours->sent.size(), 2u);
    EXPECT_EQ(static_cast<int>(neighbours->sent[1].endpoint().port()), second);
    EXPECT_EQ(pick(keyed("user-1")), second);
}

TEST_F(AlwaysConsistentTest, RemovalDropsAssignmentsEvenForAnUnlistedNode) {
    // The assignment is dropped by endpoint, even though remove reports false because the node was
    // never added.
    balancer->consistent_add("k", make_node(9999).endpoint);
    EXPECT_FALSE(balancer->remove(make_node(9999)));
    EXPECT_FALSE(assigned("k"));
}

TEST_F(AlwaysConsistentTest, OneShotConsumesTheAssignmentAndAnnouncesOnlyWithATopic) {
    struct Case {
        const char* stored_topic;
        size_t announcements_after;
    };
    // SetUp is re-run for each case to get a fresh balancer and neighbours. With kTopic stored,
    // both the first pick and the consuming one-shot are announced. With an empty stored topic
    // neither is, although the one-shot call itself carries kTopic.
    for (const Case& c : {Case{kTopic, 2u}, Case{"", 0u}}) {
        SCOPED_TRACE(c.stored_topic);
        SetUp();
        const int first = pick(keyed("user-2", false, c.stored_topic));
        EXPECT_EQ(pick(keyed("user-2", true)), first);
        EXPECT_FALSE(assigned("user-2"));
        ASSERT_EQ(neighbours->sent.size(), c.announcements_after);
        if (c.announcements_after == 2u) {
            // method_type 1 marks a removal, and process_id is left 0.
            EXPECT_EQ(neighbours->sent[1].method_type(), 1);
            EXPECT_EQ(neighbours->sent[1].process_id(), 0u);
            EXPECT_EQ(neighbours->sent[1].channel_key(), "user-2");
            EXPECT_EQ(static_cast<int>(neighbours->sent[1].endpoint().port()), first);
        }
    }
}

TEST_F(AlwaysConsistentTest, OneShotWithoutAssignmentLeavesNoneAndAnnouncesNothing) {
    // A one-shot key with nothing stored still gets a node, but leaves no assignment and sends no
    // announcement.
    EXPECT_NE(pick(keyed("user-3", true)), 0);
    EXPECT_FALSE(assigned("user-3"));
    EXPECT_TRUE(neighbours->sent.empty());
}

TEST_F(AlwaysConsistentTest, LearnedAssignmentIsUsedAndConsumedSilently) {
    // The point where the ring would not put the key, so a hit proves the
    // learned assignment was taken.
    const int ring_choice = pick(keyed("probe", true));
    const int other = ring_choice == 8001 ? 8002 : 8001;
    // consistent_add stores a learned assignment without announcing it. select then returns it,
    // and the one-shot pick consumes it, also without announcing.
    balancer->consistent_add("probe", make_node(other).endpoint);
    EXPECT_EQ(pick(keyed("probe")), other);
    EXPECT_TRUE(neighbours->sent.empty());
    EXPECT_EQ(pick(keyed("probe", true)), other);
    EXPECT_FALSE(assigned("probe"));
    EXPECT_TRUE(neighbours->sent.empty());
}

TEST_F(AlwaysConsistentTest, LearnedAssignmentNeverReplacesAnExistingOne) {
    const int first = pick(keyed("user-4"));
    // consistent_add leaves an existing key untouched, so the local choice is kept.
    balancer->consistent_add("user-4", make_node(first == 8001 ? 8002 : 8001).endpoint);
    EXPECT_EQ(pick(keyed("user-4")), first);
    balancer->consistent_remove("user-4");
    EXPECT_FALSE(assigned("user-4"));
}

TEST_F(AlwaysConsistentTest, LearnedAssignmentToAnUnlistedEndpointIsDropped) {
    Endpoint stranger = make_node(6666).endpoint;
    stranger.set_ip("10.9.9.9");
    // stranger is not in the node list, so select drops the learned assignment with one warning,
    // then chooses locally, records and announces that choice.
    balancer->consistent_add("user-5", stranger);
    const int port = pick(keyed("user-5"));
    EXPECT_TRUE(port == 8001 || port == 8002 || port == 8003) << port;
    int kept = 0;
    ASSERT_TRUE(assigned("user-5", &kept));
    EXPECT_EQ(kept, port);
    ASSERT_EQ(neighbours->sent.size(), 1u);
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kWarning, "not in the node list")
                  .size(),
              1u);
}

TEST_F(AlwaysConsistentTest, DaemonAnswerIsUsedWithoutRecordingOrAnnouncing) {
    neighbours->by_daemon = true;
    Endpoint bound = make_node(7777).endpoint;
    neighbours->answers["user-6"] = bound;
    // 7777 is not a listed node, yet the daemon's answer is returned as is and is neither stored
    // nor announced.
    EXPECT_EQ(pick(keyed("user-6")), 7777);
    EXPECT_FALSE(assigned("user-6"));
    EXPECT_TRUE(neighbours->sent.empty());
    ASSERT_EQ(neighbours->queries.size(), 1u);
    // The query joins the service name and the channel key with a slash.
    EXPECT_EQ(neighbours->queries[0], "demo.service/user-6");
}

TEST_F(AlwaysConsistentTest, DaemonFailureOrEmptyAnswerFallsBackToALocalChoice) {
    struct Case {
        const char* name;
        bool answers_empty;
        const char* reason;
    };
    for (const Case& c : {Case{"unreachable", false, "daemon unreachable"},
                          Case{"empty", true, "no endpoint bound to the key"}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        neighbours->by_daemon = true;
        if (c.answers_empty) {
            // An empty Endpoint in the answers counts as a failed query, with its own reason text.
            neighbours->answers["user-7"] = Endpoint();
        }
        const int port = pick(keyed("user-7"));
        EXPECT_NE(port, 0);
        EXPECT_TRUE(assigned("user-7"));
        ASSERT_EQ(neighbours->sent.size(), 1u);
        EXPECT_EQ(RpcLogCapture::instance()
                      .find(util::logger::kWarning,
                            std::string("lb daemon query [demo.service: user-7] failed, ") +
                                c.reason)
                      .size(),
                  1u);
        // Known locally now: the daemon is not asked again.
        EXPECT_EQ(pick(keyed("user-7")), port);
        EXPECT_EQ(neighbours->queries.size(), 1u);
    }
}

TEST_F(AlwaysConsistentTest, SlowDaemonDoesNotHoldUpOtherSelections) {
    neighbours->by_daemon = true;
    neighbours->slow = "slow-key";
    neighbours->answers["slow-key"] = make_node(8001).endpoint;
    // The slow key's pick runs on another thread and blocks inside query_daemon until release().
    auto slow = std::async(std::launch::async, [this] { return pick(keyed("slow-key")); });
    // Waits until the blocked query is really in progress; the select and remove below only return
    // if the balancer is not held during that query.
    neighbours->wait_slow_query();
    // The daemon is still answering the first call; another key goes on.
    EXPECT_NE(pick(keyed("fast-key")), 0);
    balancer->remove(make_node(8003));
    // A zero wait that times out shows the slow pick is still blocked.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    neighbours->release();
    EXPECT_EQ(slow.get(), 8001);
}

TEST_F(AlwaysConsistentTest, CallProtocolPicksByRoundRobinAmongMatchingNodes) {
    // A fresh balancer without the three SetUp nodes; the four nodes on ports 1 to 4 differ in
    // protocol type.
    balancer = std::make_shared<AlwaysConsistentLoadBalancer>(true, neighbours);
    balancer->add(make_node(1, 1, 0, kProtocolHttp));
    balancer->add(make_node(2, 1, 0, kProtocolDefault));
    balancer->add(make_node(3, 1, 0, kProtocolDynamic));
    balancer->add(make_node(4, 1, 0, kProtocolGrpc));
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        Option option = keyed("k" + std::to_string(i), true);
        option.set_call_proto(kCallProtocolHttp);
        seen.push_back(pick(option));
    }
    // Only the Http node on port 1 and the Dynamic node on port 3 match an Http call. Each key is
    // new and one-shot, so the choices alternate between the two, starting at 3.
    EXPECT_EQ(seen, (std::vector<int>{3, 1, 3, 1}));
}

TEST_F(AlwaysConsistentTest, NoMatchingNodeOrEmptyListSelectsNothing) {
    Option option = keyed("k");
    // None of the SetUp nodes matches a grpc call, so select returns false. An empty balancer also
    // returns false, and no assignment is left.
    option.set_call_proto(kCallProtocolGrpc);
    Endpoint out;
    EXPECT_FALSE(balancer->select(option, &out));
    AlwaysConsistentLoadBalancer empty(true, neighbours);
    EXPECT_FALSE(empty.select(keyed("k"), &out));
    EXPECT_FALSE(assigned("k"));
}

TEST_F(AlwaysConsistentTest, EmptyChannelKeyIsError202) {
    Endpoint out;
    try {
        // An empty key makes select throw; reaching FAIL means nothing was thrown.
        balancer->select(keyed(""), &out);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), InvalidParameter);
        EXPECT_NE(std::string(e.what()).find("always consistent channel_key is empty"),
                  std::string::npos);
    }
}

TEST_F(AlwaysConsistentTest, WithoutAServerTheAnnouncementIsAnErrorLine) {
    // broadcast reports failure; the balancer logs one error line and pick still gets a port.
    neighbours->has_server = false;
    pick(keyed("user-8"));
    EXPECT_EQ(RpcLogCapture::instance()
                  .find(util::logger::kError,
                        "broadcast_controller failed. because RPC_SERVER_PTR is nullptr.")
                  .size(),
              1u);
}

TEST_F(AlwaysConsistentTest, NodeFormCopiesTheEndpoint) {
    ServiceNode node;
    // The ServiceNode overload fills the endpoint of the chosen node.
    ASSERT_TRUE(balancer->select(keyed("user-9"), &node));
    EXPECT_NE(node.endpoint.port(), 0u);
}

TEST(ConsistentControllerTest, AddGetRemove) {
    ConsistentController controller;
    Option first;
    first.set_channel_key("a");
    // add refuses a duplicate key and keeps the first endpoint and option.
    EXPECT_TRUE(controller.add("a", make_node(1).endpoint, first));
    EXPECT_FALSE(controller.add("a", make_node(2).endpoint, Option()));
    EXPECT_TRUE(controller.add("b", make_node(1).endpoint, Option()));
    EXPECT_TRUE(controller.add("c", make_node(2).endpoint, Option()));

    Endpoint out;
    Option option;
    ASSERT_TRUE(controller.get("a", false, out, option));
    EXPECT_EQ(out.port(), 1u);
    EXPECT_EQ(option.channel_key(), "a");
    // true consumes the entry, so the following get for "c" fails.
    ASSERT_TRUE(controller.get("c", true, out, option));
    EXPECT_FALSE(controller.get("c", false, out, option));

    // Removing by endpoint drops every key bound to it and returns the count. "c" was already
    // consumed, leaving "a" and "b" on port 1, so the count is 2.
    EXPECT_EQ(controller.remove(make_node(1).endpoint), 2u);
    EXPECT_EQ(controller.size(), 0u);
    // Removing an unknown key does nothing.
    controller.remove("missing");
}

TEST(AlwaysConsistentSelectorTest, PolicyThreeGetsTheBroadcastTopicFromTheSelector) {
    // Round robin is the default; an option naming the always-call policy is routed to that
    // balancer instead.
    RouteSelector selector(kLoadBalanceRoundRobin);
    selector.set_service_name("demo.service");
    selector.add(make_node(1));
    // Learned before the first local call.
    selector.consistent_add("learned", make_node(1).endpoint);
    Option option;
    option.set_load_balance(kLoadBalanceCustomAlwayCall);
    option.set_channel_key("user");
    Endpoint out;
    ASSERT_TRUE(selector.select(option, &out));
    // The caller's option stays without a topic; only the copy stored for the key gets kTopic.
    EXPECT_TRUE(option.broadcast_topic().empty());
    auto balancer = std::dynamic_pointer_cast<AlwaysConsistentLoadBalancer>(
        selector.get_balancer(kLoadBalanceCustomAlwayCall));
    ASSERT_NE(balancer, nullptr);
    Endpoint endpoint;
    Option stored;
    ASSERT_TRUE(balancer->controller().get("user", false, endpoint, stored));
    EXPECT_EQ(stored.broadcast_topic(), kTopic);
    ASSERT_TRUE(balancer->controller().get("learned", false, endpoint, stored));
    // The learned key is stored with the always-call policy and no topic, so consuming it would
    // announce nothing.
    EXPECT_EQ(stored.load_balance(), kLoadBalanceCustomAlwayCall);
    EXPECT_TRUE(stored.broadcast_topic().empty());
    // consistent_remove on the selector reaches the balancer's controller.
    selector.consistent_remove("learned");
    EXPECT_FALSE(balancer->controller().get("learned", false, endpoint, stored));
}

}  // namespace
}  // namespace rpc
}  // namespace kel
