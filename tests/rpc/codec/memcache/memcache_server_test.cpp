// The Memcache codec against a real memcached speaking the binary protocol
// (started on a free loopback port by the fixture): every message, hits
// and misses, CAS conflicts, counters, expiry, and values at the item-size
// limit.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/client/client.h"
#include "rpc/codec/memcache/memcache_request.h"
#include "rpc/codec/memcache/memcache_response.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"
#include "rpc/codec/redis/store_server.h"
#include "support/scratch.h"

namespace kel {
namespace rpc {
namespace {

using memcache::MemcacheRequest;
using memcache::MemcacheResponse;

// Equal to 1048576 bytes. The size test stores 1047552 bytes ("near") and 1048577 bytes ("past")
// against it.
constexpr size_t kItemMax = 1024 * 1024;

// Shared by every test in the binary: the scratch directory for the log, the memcached process,
// and whether both memcached and the RPC server came up.
struct World {
    kel_test::Scratch dir;
    kel_test::StoreServer memcached;
    bool started = false;
};

// Function-local statics make the lambda run once, on the first call from any test, and C++ makes
// that start thread-safe. If startup fails, `started` stays false and every SetUp stops on its
// assertion.
World& world() {
    static World w;
    static const bool once = [] {
        const bool up = w.memcached.start(kel_test::memcached_argv("1m"), w.dir.path("memcached.log"));
        EXPECT_TRUE(up) << "memcached did not start; log in " << w.dir.dir();
        // `started` needs both memcached and the RPC server. Because of short-circuiting, the
        // server is not started when memcached failed.
        w.started = up && Server::instance("memcache_codec_test")->start(w.dir.path("missing.ini"));
        return true;
    }();
    (void)once;
    return w;
}

class MemcacheServerTest : public ::testing::Test {
protected:
    // Each test gets a new client. flush(0) empties the cache, so keys left by earlier tests
    // cannot change hits, misses or counter values.
    void SetUp() override {
        ASSERT_TRUE(world().started);
        ep = endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().memcached.port()) + "|memcache");
        client = std::make_unique<Client>("memcache.test", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
        client->start(5000, 3000);
        auto flush = std::make_shared<MemcacheRequest>();
        flush->flush(0);
        MemcacheResponse r = run(flush);
        ASSERT_TRUE(r.pop_flush()) << r.error_text();
    }

    // The response of `request`; a failed call fails the test.
    MemcacheResponse run(const std::shared_ptr<MemcacheRequest>& request) {
        // On failure, a default-constructed response is returned. ADD_FAILURE lets the test go on,
        // and its later pops then fail with their own error text.
        MemcacheResponse out;
        try {
            kel::Try<MemcacheResponse> result =
                client->call<MemcacheResponse, MemcacheRequest>("default_method", request, ep, Option())
                    .wait(std::chrono::milliseconds(10000));
            result.check();
            out = std::move(result.value());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "call failed: " << e.what();
        }
        return out;
    }

    Endpoint ep;
    std::unique_ptr<Client> client;
};

// All fifteen operations travel as one pipelined request. Each pop takes the next reply, so the
// pops must follow the order the operations were added.
TEST_F(MemcacheServerTest, StoresReadsAndDeletesWithHitsAndMisses) {
    auto r = std::make_shared<MemcacheRequest>();
    r->set("k", "v1", 7, 0, 0);
    r->get("k");
    r->get("missing");
    r->add("k", "x", 0, 0, 0);
    r->add("new", "n", 0, 0, 0);
    r->replace("k", "v2", 0, 0, 0);
    r->replace("missing", "x", 0, 0, 0);
    r->append("k", "-tail", 0, 0, 0);
    r->prepend("k", "head-", 0, 0, 0);
    r->get("k");
    r->set("empty", "", 0, 0, 0);
    r->get("empty");
    r->del("k");
    r->del("k");
    r->version();
    MemcacheResponse rsp = run(r);
    std::string value;
    uint32_t flags = 0;
    uint64_t cas = 0;
    // A successful set reports the item's cas, which memcached never sets to zero for a stored
    // item.
    ASSERT_TRUE(rsp.pop_set(&cas)) << rsp.error_text();
    EXPECT_NE(cas, 0u);
    ASSERT_TRUE(rsp.pop_get(&value, &flags, nullptr)) << rsp.error_text();
    EXPECT_EQ(value, "v1");
    EXPECT_EQ(flags, 7u);
    EXPECT_FALSE(rsp.pop_get(&value, &flags, nullptr));
    EXPECT_EQ(rsp.error_text(), "Not found");
    // add fails for the existing "k" but succeeds for "new". replace does the opposite: it
    // succeeds on "k" and misses on "missing".
    EXPECT_FALSE(rsp.pop_add(nullptr));
    EXPECT_EQ(rsp.error_text(), "Data exists for key.");
    EXPECT_TRUE(rsp.pop_add(nullptr)) << rsp.error_text();
    EXPECT_TRUE(rsp.pop_replace(nullptr)) << rsp.error_text();
    EXPECT_FALSE(rsp.pop_replace(nullptr));
    EXPECT_EQ(rsp.error_text(), "Not found");
    EXPECT_TRUE(rsp.pop_append(nullptr)) << rsp.error_text();
    EXPECT_TRUE(rsp.pop_prepend(nullptr)) << rsp.error_text();
    ASSERT_TRUE(rsp.pop_get(&value, nullptr, nullptr));
    // replace set "v2", append added "-tail", and prepend added "head-", all applied in request
    // order.
    EXPECT_EQ(value, "head-v2-tail");
    EXPECT_TRUE(rsp.pop_set(nullptr));
    ASSERT_TRUE(rsp.pop_get(&value, nullptr, nullptr)) << rsp.error_text();
    EXPECT_EQ(value, "");
    EXPECT_TRUE(rsp.pop_delete()) << rsp.error_text();
    // The first delete removed "k", so the second one misses.
    EXPECT_FALSE(rsp.pop_delete());
    EXPECT_EQ(rsp.error_text(), "Not found");
    ASSERT_TRUE(rsp.pop_version(&value));
    EXPECT_FALSE(value.empty());
}

TEST_F(MemcacheServerTest, CasConflictsAreRefused) {
    auto first = std::make_shared<MemcacheRequest>();
    first->set("c", "1", 0, 0, 0);
    first->get("c");
    MemcacheResponse got = run(first);
    uint64_t set_cas = 0;
    uint64_t cas = 0;
    ASSERT_TRUE(got.pop_set(&set_cas));
    std::string value;
    ASSERT_TRUE(got.pop_get(&value, nullptr, &cas));
    // The cas that set reports is the one get sees, so it can be used as the expected cas below.
    EXPECT_EQ(cas, set_cas);

    auto r = std::make_shared<MemcacheRequest>();
    r->set("c", "2", 0, 0, cas);      // matches: stored
    r->set("c", "3", 0, 0, cas);      // stale now: refused
    r->replace("c", "4", 0, 0, cas);  // stale: refused
    r->get("c");
    MemcacheResponse rsp = run(r);
    uint64_t newer = 0;
    // The accepted write changes the item's cas. That is why the next two writes with the old
    // value fail.
    EXPECT_TRUE(rsp.pop_set(&newer)) << rsp.error_text();
    EXPECT_NE(newer, cas);
    EXPECT_FALSE(rsp.pop_set(nullptr));
    EXPECT_EQ(rsp.error_text(), "Data exists for key.");
    EXPECT_FALSE(rsp.pop_replace(nullptr));
    ASSERT_TRUE(rsp.pop_get(&value, nullptr, nullptr));
    // Only the matching-cas set landed, so the value is "2".
    EXPECT_EQ(value, "2");
}

TEST_F(MemcacheServerTest, CountersIncrementDecrementAndRefuseNonNumbers) {
    auto r = std::make_shared<MemcacheRequest>();
    r->increment("n", 5, 10, 0);  // created with the initial value
    r->increment("n", 5, 10, 0);
    r->decrement("n", 100, 0, 0);  // stops at 0
    r->set("text", "abc", 0, 0, 0);
    r->increment("text", 1, 0, 0);
    r->decrement("absent", 1, 0, 0xFFFFFFFF);  // no auto-create
    MemcacheResponse rsp = run(r);
    uint64_t value = 0;
    ASSERT_TRUE(rsp.pop_increment(&value, nullptr)) << rsp.error_text();
    // The first increment creates "n" with the initial value 10, ignoring the delta of 5. The
    // second adds 5, giving 15.
    EXPECT_EQ(value, 10u);
    ASSERT_TRUE(rsp.pop_increment(&value, nullptr));
    EXPECT_EQ(value, 15u);
    ASSERT_TRUE(rsp.pop_decrement(&value, nullptr));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(rsp.pop_set(nullptr));
    EXPECT_FALSE(rsp.pop_increment(&value, nullptr));
    // Incrementing the non-numeric "abc" fails. Only the presence of an error text is checked, not
    // its wording.
    EXPECT_FALSE(rsp.error_text().empty());
    EXPECT_FALSE(rsp.pop_decrement(&value, nullptr));
    EXPECT_EQ(rsp.error_text(), "Not found");
}

TEST_F(MemcacheServerTest, ItemsExpireAndTouchChangesTheirTime) {
    auto r = std::make_shared<MemcacheRequest>();
    // Both items expire after 1 second. The touch moves "long" to 100 seconds.
    r->set("short", "v", 0, 1, 0);
    r->set("long", "v", 0, 1, 0);
    r->touch("long", 100);
    MemcacheResponse rsp = run(r);
    EXPECT_TRUE(rsp.pop_set(nullptr));
    EXPECT_TRUE(rsp.pop_set(nullptr));
    // The touch reply is popped through pop_store with an explicit opcode, not through a dedicated
    // pop.
    EXPECT_TRUE(rsp.pop_store(0x1C, nullptr)) << rsp.error_text();

    // Waits a little over twice the 1-second expiry before reading both keys back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto later = std::make_shared<MemcacheRequest>();
    later->get("short");
    later->get("long");
    MemcacheResponse after = run(later);
    std::string value;
    EXPECT_FALSE(after.pop_get(&value, nullptr, nullptr));
    EXPECT_EQ(after.error_text(), "Not found");
    // "long" survives only because the touch replaced its 1-second expiry.
    EXPECT_TRUE(after.pop_get(&value, nullptr, nullptr)) << after.error_text();
}

TEST_F(MemcacheServerTest, ValuesNearTheItemSizeLimitAndPastItComeBackAsErrors) {
    const std::string near(kItemMax - 1024, 'n');
    const std::string past(kItemMax + 1, 'p');
    auto r = std::make_shared<MemcacheRequest>();
    r->set("near", near, 0, 0, 0);
    r->set("past", past, 0, 0, 0);
    r->get("near");
    r->get("past");
    MemcacheResponse rsp = run(r);
    EXPECT_TRUE(rsp.pop_set(nullptr)) << rsp.error_text();
    // One byte past the limit is refused with the server's "Too large." text, so the later get of
    // "past" misses.
    EXPECT_FALSE(rsp.pop_set(nullptr));
    EXPECT_EQ(rsp.error_text(), "Too large.");
    std::string value;
    ASSERT_TRUE(rsp.pop_get(&value, nullptr, nullptr)) << rsp.error_text();
    EXPECT_TRUE(value == near);
    EXPECT_FALSE(rsp.pop_get(&value, nullptr, nullptr));
    EXPECT_EQ(rsp.error_text(), "Not found");

    // The connection still serves calls afterwards.
    auto again = std::make_shared<MemcacheRequest>();
    // A new request on the same client after the oversized exchange. It shows the refused set did
    // not break the connection.
    again->version();
    MemcacheResponse v = run(again);
    EXPECT_TRUE(v.pop_version(&value));
}

TEST_F(MemcacheServerTest, FlushWithADelayEmptiesTheCacheLater) {
    auto r = std::make_shared<MemcacheRequest>();
    r->set("f", "v", 0, 0, 0);
    // The flush is delayed by 1 second, so "f" is still stored when the set and flush replies come
    // back.
    r->flush(1);
    MemcacheResponse rsp = run(r);
    EXPECT_TRUE(rsp.pop_set(nullptr));
    EXPECT_TRUE(rsp.pop_flush()) << rsp.error_text();
    std::string value;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto later = std::make_shared<MemcacheRequest>();
    later->get("f");
    MemcacheResponse after = run(later);
    // After 2.1 seconds, the delayed flush has removed "f".
    EXPECT_FALSE(after.pop_get(&value, nullptr, nullptr));
}

TEST_F(MemcacheServerTest, PipelinedCallsGetTheirOwnResponses) {
    // All 2000 calls are issued before any is waited on, so many are in flight on the one
    // connection at once.
    constexpr int kCalls = 2000;
    std::vector<kel::Future<kel::Try<MemcacheResponse>>> futures;
    for (int i = 0; i < kCalls; ++i) {
        auto r = std::make_shared<MemcacheRequest>();
        // Delta 1 with initial value 1: the first call creates "seq" at 1 and each later one adds
        // 1. The i-th reply, counting from 0, is therefore i + 1.
        r->increment("seq", 1, 1, 0);
        futures.push_back(client->call<MemcacheResponse, MemcacheRequest>("default_method", r, ep, Option()));
    }
    for (int i = 0; i < kCalls; ++i) {
        kel::Try<MemcacheResponse> result = futures[i].wait(std::chrono::milliseconds(10000));
        ASSERT_TRUE(result.has_value()) << i;
        uint64_t value = 0;
        ASSERT_TRUE(result.value().pop_increment(&value, nullptr));
        // This check holds only if the calls reach memcached in the order they were issued and
        // each future receives its own reply.
        ASSERT_EQ(value, static_cast<uint64_t>(i + 1));
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel
