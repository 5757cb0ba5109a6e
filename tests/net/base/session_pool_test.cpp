/*
 * Tests session_pool with fake_session, an object that has only the members the pool calls: id get
 * and set, obsoleted and is_disable_log. Created objects get increasing ids, add_object puts them
 * in the valid set, and del_object parks them in the invalid list. free_object destroys parked
 * objects that are both uniquely held and obsoleted, oldest first, and logs what it skips. The
 * fixture runs the pool on a one-thread strand pump and destroys the pool before stopping the
 * pump. Tests for queue::move_items_out and statistic formatting close the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>

#include "core/buffer/block_cache.h"
#include "net/base/queue.h"
#include "net/base/session_pool.h"
#include "net/base/statistic.h"
#include "net/support/net_test_support.h"

namespace {

using kel::net::service_pump;
using kel::net::session_pool;
using kel::net::test::log_capture;
using kel::net::test::make_running_pump;
using kel::net::test::wait_until;

// The least a pooled object offers.
struct fake_session {
    // Objects start obsoleted, so a deleted object can be freed unless a test clears this flag.
    uint64_t m_id = 0;
    bool m_obsoleted = true;
    bool m_log_disabled = false;
    // This hook lets tests observe when and in what order objects are destroyed.
    std::function<void()> on_destroy;

    ~fake_session() {
        if (on_destroy) {
            on_destroy();
        }
    }
    uint64_t id() const { return m_id; }
    void id(uint64_t v) { m_id = v; }
    bool obsoleted() const { return m_obsoleted; }
    bool is_disable_log() const { return m_log_disabled; }
};

class fake_pool : public session_pool<fake_session> {
public:
    using session_pool::session_pool;
    std::atomic<int> created{0};

protected:
    // init calls start so that start_service begins the periodic sweep; uninit stops its timers.
    bool init() override {
        start();
        return true;
    }
    void uninit() override { stop_all_timer(); }
    void on_create(const object_ptr&) override { ++created; }
};

class SessionPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pump = make_running_pump(1, true);
        m_pool = std::make_unique<fake_pool>(m_pump);
    }
    void TearDown() override {
        // The pool is destroyed while the pump is still running.
        m_pool.reset();
        m_pump->stop();
    }
    std::shared_ptr<service_pump> m_pump;
    std::unique_ptr<fake_pool> m_pool;
};

TEST_F(SessionPoolTest, IdsCountFromOneAndAreNotReused) {
    // 0 stays free for "no session".
    auto a = m_pool->create_object();
    auto b = m_pool->create_object();
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 2u);
    EXPECT_EQ(m_pool->created.load(), 2);
    ASSERT_TRUE(m_pool->add_object(a));
    ASSERT_TRUE(m_pool->del_object(a));
    // Id 1 was deleted, yet the next object gets 3: ids are never reused.
    EXPECT_EQ(m_pool->create_object()->id(), 3u);
    // size counts only valid objects.
    EXPECT_EQ(m_pool->size(), 0u);
}

TEST_F(SessionPoolTest, AddRefusesNullDuplicatesAndAFullPool) {
    // 40960 is the default capacity.
    EXPECT_EQ(m_pool->get_max_size(), 40960u);
    EXPECT_FALSE(m_pool->add_object(nullptr));
    auto a = m_pool->create_object();
    EXPECT_TRUE(m_pool->add_object(a));
    EXPECT_FALSE(m_pool->add_object(a));

    // a is already in the pool, so b and c fill it to 3, d is refused, and d fits once b is
    // deleted.
    m_pool->set_max_size(3);
    auto b = m_pool->create_object();
    auto c = m_pool->create_object();
    auto d = m_pool->create_object();
    EXPECT_TRUE(m_pool->add_object(b));
    EXPECT_TRUE(m_pool->add_object(c));
    EXPECT_FALSE(m_pool->add_object(d));
    EXPECT_TRUE(m_pool->del_object(b));
    EXPECT_TRUE(m_pool->add_object(d));
    EXPECT_EQ(m_pool->find(d->id()), d);
    EXPECT_EQ(m_pool->find(b->id()), nullptr);
}

TEST_F(SessionPoolTest, FullPoolAtTheSpecifiedCapacity) {
    for (int i = 0; i < 40960; ++i) {
        ASSERT_TRUE(m_pool->add_object(m_pool->create_object()));
    }
    EXPECT_FALSE(m_pool->add_object(m_pool->create_object()));
}

TEST_F(SessionPoolTest, DelOfUnknownObjectParksNothing) {
    auto a = m_pool->create_object();
    // Deleting an object that was never added returns false and parks nothing; a second delete of
    // the same object behaves the same way.
    EXPECT_FALSE(m_pool->del_object(a));
    EXPECT_EQ(m_pool->invalid_object_size(), 0u);
    m_pool->add_object(a);
    EXPECT_TRUE(m_pool->del_object(a));
    EXPECT_FALSE(m_pool->del_object(a));
    EXPECT_EQ(m_pool->invalid_object_size(), 1u);
}

TEST_F(SessionPoolTest, SweepFreesOnlyUnreferencedObsoletedObjects) {
    log_capture log;
    auto held = m_pool->create_object();
    auto busy = m_pool->create_object();
    // busy is not obsoleted, so the sweep must keep it even once the pool holds the only
    // reference.
    busy->m_obsoleted = false;
    m_pool->add_object(held);
    m_pool->add_object(busy);
    m_pool->del_object(held);
    m_pool->del_object(busy);
    std::weak_ptr<fake_session> watch_busy = busy;
    busy.reset();

    // A limit of 0 frees nothing and logs nothing.
    EXPECT_EQ(m_pool->free_object(0), 0u);
    EXPECT_FALSE(log->contains("free_object"));

    EXPECT_EQ(m_pool->free_object(std::numeric_limits<std::size_t>::max()), 0u);
    // held is shared by the test and the pool (use count 2), and busy is unique but not obsoleted;
    // each skipped object is logged under its id.
    EXPECT_TRUE(log->contains("[1] free_object....., shared_ptr:(2)(unique:false)(obsoleted:true)", 0));
    EXPECT_TRUE(log->contains("[2] free_object....., shared_ptr:(1)(unique:true)(obsoleted:false)", 0));

    held.reset();
    // Once the test drops held, it alone is freed and the summary line is logged.
    EXPECT_EQ(m_pool->free_object(std::numeric_limits<std::size_t>::max()), 1u);
    EXPECT_TRUE(log->contains("1 object(s) been freed! 0 valid object(s)! 1 invalid object(s)!", 1));
    EXPECT_FALSE(watch_busy.expired());
    watch_busy.lock()->m_obsoleted = true;
    EXPECT_EQ(m_pool->free_object(std::numeric_limits<std::size_t>::max()), 1u);
    EXPECT_TRUE(watch_busy.expired());
}

// Objects 1, 2 and 3 are parked in that order, and a limit of 1 destroys only the oldest.
TEST_F(SessionPoolTest, FreeAtMostTheGivenNumberOldestFirst) {
    auto destroyed = std::make_shared<std::vector<uint64_t>>();
    for (int i = 0; i < 3; ++i) {
        auto o = m_pool->create_object();
        o->on_destroy = [destroyed, id = o->id()] { destroyed->push_back(id); };
        m_pool->add_object(o);
        m_pool->del_object(o);
    }
    EXPECT_EQ(m_pool->free_object(1), 1u);
    ASSERT_EQ(destroyed->size(), 1u);
    EXPECT_EQ((*destroyed)[0], 1u);
    EXPECT_EQ(m_pool->invalid_object_size(), 2u);
}

TEST_F(SessionPoolTest, NamedPoolPrefixesItsLinesAndSilentObjectsMuteTheSummary) {
    log_capture log;
    m_pool->set_name("svc.x");
    auto quiet = m_pool->create_object();
    // This object's skip lines are suppressed, and freeing it suppresses the summary for the whole
    // sweep.
    quiet->m_log_disabled = true;
    auto loud = m_pool->create_object();
    for (auto& o : {quiet, loud}) {
        m_pool->add_object(o);
        m_pool->del_object(o);
    }
    quiet.reset();
    loud.reset();
    EXPECT_EQ(m_pool->free_object(std::numeric_limits<std::size_t>::max()), 2u);
    EXPECT_TRUE(log->contains("[svc.x][2] free_object....., shared_ptr:(1)(unique:true)(obsoleted:true)", 0));
    EXPECT_FALSE(log->contains("[svc.x][1] free_object"));
    EXPECT_FALSE(log->contains("been freed"));

    auto named = m_pool->create_object();
    m_pool->add_object(named);
    m_pool->del_object(named);
    named.reset();
    m_pool->free_object(1);
    // A sweep that frees only loud objects prints the summary with the pool's prefix.
    EXPECT_TRUE(log->contains("[svc.x] 1 object(s) been freed! 0 valid object(s)! 0 invalid object(s)!", 1));
}

TEST_F(SessionPoolTest, DestructorReachingBackIntoThePoolDoesNotDeadlock) {
    auto o = m_pool->create_object();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    fake_pool* pool = m_pool.get();
    // The destructor calls back into the pool while the sweep is destroying the object; the test
    // passes only if this does not deadlock.
    o->on_destroy = [pool, reached] {
        pool->find(1);
        pool->invalid_object_size();
        pool->del_object(nullptr);
        *reached = true;
    };
    m_pool->add_object(o);
    m_pool->del_object(o);
    o.reset();
    EXPECT_EQ(m_pool->free_object(std::numeric_limits<std::size_t>::max()), 1u);
    EXPECT_TRUE(reached->load());
}

TEST_F(SessionPoolTest, SweepTimerRunsAtTheInjectedInterval) {
    // A short free interval makes the timer sweep the parked object within the wait below.
    m_pool->set_free_interval(20);
    m_pump->start_service(m_pool.get());
    auto o = m_pool->create_object();
    std::weak_ptr<fake_session> watch = o;
    m_pool->add_object(o);
    m_pool->del_object(o);
    o.reset();
    EXPECT_TRUE(wait_until([&] { return watch.expired(); }, 2000));
    m_pool->stop_service();
}

// The sweep also frees the block cache's idle blocks, so a pool with no
// traffic gives its large frame blocks back.
TEST_F(SessionPoolTest, SweepTrimsIdleCachedBlocks) {
    kel::util::BlockCache::trim(true);
    // An idle limit of 0 makes the given block idle at once, so the next sweep trims it.
    kel::util::BlockCache::set_idle_limit(0);
    kel::util::BlockCache::give(std::string(kel::util::BlockCache::kMinBlock, 'x'));
    m_pool->set_free_interval(20);
    m_pump->start_service(m_pool.get());
    EXPECT_TRUE(wait_until([] { return kel::util::BlockCache::kept_blocks() == 0; }, 2000));
    m_pool->stop_service();
    // The default idle limit is restored for later tests.
    kel::util::BlockCache::set_idle_limit(kel::util::BlockCache::kIdleNs);
}

TEST_F(SessionPoolTest, CreateFailureIsLogged) {
    // A constructor that throws makes create_object return null and log the failure, with the name
    // prefix once one is set.
    struct throwing {
        throwing() { throw std::runtime_error("no"); }
        uint64_t id() const { return 0; }
        void id(uint64_t) {}
        bool obsoleted() const { return true; }
        bool is_disable_log() const { return false; }
    };
    struct throwing_pool : session_pool<throwing> {
        using session_pool::session_pool;
        bool init() override { return true; }
        void uninit() override {}
    };
    log_capture log;
    throwing_pool pool(m_pump);
    EXPECT_EQ(pool.create_object(), nullptr);
    EXPECT_TRUE(log->contains("create object failed!", 3));
    pool.set_name("p");
    EXPECT_EQ(pool.create_object(), nullptr);
    EXPECT_TRUE(log->contains("[p] create object failed!", 3));
}

TEST(Queue, MoveItemsOutTakesFromTheFrontInOrder) {
    using q_type = kel::net::queue<int>;
    struct Case {
        std::size_t max;
        std::size_t moved;
    } cases[] = {{0, 0}, {2, 2}, {5, 5}, {9, 5}, {std::numeric_limits<std::size_t>::max(), 5}};
    for (auto c : cases) {
        q_type q;
        for (int i = 0; i < 5; ++i) {
            q.enqueue(int(i));
        }
        // The list starts with -1, so the moved items must be appended after it in queue order.
        std::list<int> dest{-1};
        q.move_items_out(dest, c.max);
        EXPECT_EQ(dest.size(), c.moved + 1) << c.max;
        EXPECT_EQ(q.size(), 5 - c.moved) << c.max;
        int expect = -1;
        for (int v : dest) {
            EXPECT_EQ(v, expect++);
        }
    }
}

TEST(Statistic, FreshLineShowsZerosAndTheEpochInLocalTime) {
    kel::net::statistic s;
    std::string line = s.to_string();
    const std::string epoch = kel::net::statistic::strftime(0);
    EXPECT_EQ(line,
              "session_statistic: send_message_sum:0 send_size_in_bytes:0 recv_message_sum:0 recv_size_in_bytes:0"
              " send_delay(micro):0 send_duration(micro):0 pack_duration(micro):0 dispatch_delay(micro):0"
              " recv_idle_duration(micro):0 msg_handle_duration(micro):0 unpack_duration(micro):0"
              " last_send_time:" + epoch + " last_recv_time:" + epoch +
                  " send_queue_size:0 recv_queue_size:0 establish_time:" + epoch +
                  " break_time:0 handle_times_sum:0");
    // The epoch string has 29 characters: date, time and a nine-digit fraction.
    EXPECT_EQ(epoch.size(), std::string("1970-01-01 00:00:00.000000000").size());
    // 2999 prints as 2: durations are shown divided by 1000 and truncated, while break_time is
    // printed as stored.
    s.send_delay = 2999;
    s.break_time = 123456789;
    line = s.to_string();
    EXPECT_NE(line.find(" send_delay(micro):2 "), std::string::npos);
    EXPECT_NE(line.find(" break_time:123456789 "), std::string::npos);
}

TEST(Statistic, StrftimeFormatsEveryFraction) {
    // 1500000000.250000750 s; local time depends on the zone, the fraction not.
    std::string text = kel::net::statistic::strftime(1500000000250000750ULL);
    ASSERT_EQ(text.size(), 29u);
    // The fraction starts at character 19 and keeps all nine digits, including the trailing 750.
    EXPECT_EQ(text.substr(19), ".250000750");
}

}  // namespace
