// The Redis codec against a real redis-server (started on a free loopback
// port in a scratch folder by the fixture): every builder family a single
// node answers, every reply type, large and pipelined traffic, pushes, AUTH,
// and a server that dies with calls in flight.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/authenticator/authenticator_factory.h"
#include "rpc/authenticator/redis_authenticator.h"
#include "rpc/call_helper.h"
#include "rpc/client/client.h"
#include "rpc/client/login_call_scope.h"
#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_response.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"
#include "store_server.h"
#include "support/scratch.h"
#include "support/scripted_server.h"

namespace kel {
namespace rpc {
namespace {

using redis::RedisReply;
using redis::RedisRequest;
using redis::RedisResponse;
using R = RedisRequest;

// Holds a space and a double quote, and the guarded server is started with exactly this text. A
// login therefore passes only if the AUTH a client sends carries it as one intact argument.
constexpr const char* kPassword = "pa ss\"word";

// The state every test in the process shares: one scratch folder and two redis-server processes in
// it. `plain` runs without a password and `guarded` with kPassword. `started` records whether both
// servers and the rpc Server came up.
struct World {
    kel_test::Scratch dir;
    kel_test::StoreServer plain;
    kel_test::StoreServer guarded;
    bool started = false;
};

// The function-local statics are built on the first call, and the lambda runs exactly once. A
// startup failure is therefore reported by a single EXPECT here, and every later SetUp then stops
// at its ASSERT on `started`.
World& world() {
    static World w;
    static const bool once = [] {
        const bool plain = w.plain.start(kel_test::redis_server_argv(w.dir.dir()), w.dir.path("plain.log"));
        const bool guarded =
            w.guarded.start(kel_test::redis_server_argv(w.dir.dir(), kPassword), w.dir.path("guarded.log"));
        EXPECT_TRUE(plain && guarded) << "redis-server did not start; logs in " << w.dir.dir();
        // Because && short-circuits, the rpc Server is started only if both redis-server processes
        // came up. `started` is true only when all three succeed.
        w.started = plain && guarded && Server::instance("redis_codec_test")->start(w.dir.path("missing.ini"));
        // The value returned is only there to initialise the static that makes the lambda run
        // once. The `(void)` on the next line keeps the otherwise unused static from drawing a
        // warning.
        return true;
    }();
    (void)once;
    return w;
}

// Builds a loopback TCP endpoint carrying the "|redis" suffix. The factory test below shows that
// such an endpoint gets a Redis authenticator, while a "|memcache" one gets none.
Endpoint endpoint_of(int port) { return endpoint_from_string("tcp://127.0.0.1:" + std::to_string(port) + "|redis"); }

// The caller owns this client through the unique_ptr. Most later tests instead create clients with
// new and hand them to Server::add_client, which keeps them; those clients are not deleted here.
std::unique_ptr<Client> make_client(const std::string& name) {
    auto client = std::make_unique<Client>(name, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    client->start(5000, 3000);
    return client;
}

// A call's result flattened for assertions. On success `ok` is set and `response` holds the reply.
// On failure `code` holds the std::system_error value, compared against AuthFail, ConnectionLost,
// ConnectRefused or Timeout, or -1 for any other exception, and `text` holds its message.
struct Outcome {
    bool ok = false;
    int code = 0;
    std::string text;
    RedisResponse response;
};

// Waits at most `ms` (10 s by default), and check() rethrows an error stored in the Try. The
// std::system_error handler must come before the std::exception one, because the base-class
// handler would otherwise catch it first and lose the code. The future is consumed.
Outcome wait_for(kel::Future<kel::Try<RedisResponse>>&& future, int ms = 10000) {
    Outcome out;
    try {
        kel::Try<RedisResponse> result = future.wait(std::chrono::milliseconds(ms));
        result.check();
        out.response = std::move(result.value());
        out.ok = true;
    } catch (const std::system_error& e) {
        out.code = e.code().value();
        out.text = e.what();
    } catch (const std::exception& e) {
        out.code = -1;
        out.text = e.what();
    }
    return out;
}

// Sends the request through "default_method". An empty Endpoint() leaves the choice of address to
// the client, among the endpoints appended to it. A concrete endpoint sends the call straight to
// that address.
Outcome run(Client& client, const std::shared_ptr<RedisRequest>& request, const Endpoint& ep,
            const Option& option = Option()) {
    return wait_for(client.call<RedisResponse, RedisRequest>("default_method", request, ep, option));
}

class RedisServerTest : public ::testing::Test {
protected:
    // Every test talks to the shared plain server through a client of its own, named after the
    // test so that no two names clash. FLUSHALL empties every database first, because keys written
    // by earlier tests would otherwise stay. The INCR count in the pipelining test depends on
    // "counter" starting at zero.
    void SetUp() override {
        ASSERT_TRUE(world().started);
        ep = endpoint_of(world().plain.port());
        client = make_client("redis.test." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        auto flush = std::make_shared<R>();
        flush->flushall();
        ASSERT_TRUE(run(*client, flush, ep).ok);
    }

    // Runs the pipeline; every reply must be there and none an error unless
    // its index is listed.
    RedisResponse pipeline(const std::shared_ptr<R>& request, std::vector<int> errors_allowed = {}) {
        Outcome out = run(*client, request, ep);
        EXPECT_TRUE(out.ok) << out.text;
        // There is one reply per queued command. The loop below walks the replies actually
        // received, so a short response is reported here rather than read out of range.
        EXPECT_EQ(out.response.reply_size(), request->command_size());
        for (int i = 0; i < out.response.reply_size(); ++i) {
            bool allowed = false;
            for (int e : errors_allowed) {
                // A linear search through the allowed indices, cheap for the few indices any test
                // lists.
                allowed = allowed || e == i;
            }
            if (!allowed) {
                EXPECT_FALSE(out.response.reply(i).is_error())
                    << "reply " << i << ": " << out.response.reply(i).error_text();
            }
        }
        // `out` is local, so its response can be moved out instead of copied, which matters for
        // the 4 MiB and 10 000-reply responses.
        return std::move(out.response);
    }

    Endpoint ep;
    std::unique_ptr<Client> client;
};

TEST_F(RedisServerTest, KeysAndStringsBuildersRoundTrip) {
    auto r = std::make_shared<R>();
    r->set("s", "hello")                                     // 0
        .get("s")                                            // 1
        .append("s", " world")                               // 2
        .strlen("s")                                         // 3
        .getrange("s", 0, 4)                                 // 4
        .setrange("s", 0, "J")                               // 5
        .getset("s", "x")                                    // 6
        .incr("n")                                           // 7
        .incrby("n", 9)                                      // 8
        .decr("n")                                           // 9
        .decrby("n", 2)                                      // 10
        .incrbyfloat("f", 1.5f)                              // 11
        .mset({{"a", "1"}, {"b", "2"}})                      // 12
        .mget({"a", "b", "missing"})                         // 13
        .msetnx({{"a", "3"}})                                // 14
        .setnx("a", "4")                                     // 15
        .setex("e", 100, "v")                                // 16
        .psetex("p", 100000, "v")                            // 17
        .ttl("e")                                            // 18
        .pttl("p")                                           // 19
        .expire("a", 100)                                    // 20
        .persist("a")                                        // 21
        .exists({"a", "b", "zz"})                            // 22
        .type("a")                                           // 23
        .rename("b", "b2")                                   // 24
        .renamenx("b2", "a")                                 // 25
        .keys("b*")                                          // 26
        .scan(0, "*", 100UL)                                 // 27
        .setbit_("bits", 7, "1")                             // 28
        .getbit("bits", 7)                                   // 29
        .bitcount("bits")                                    // 30
        .bitpos("bits", 1)                                   // 31
        .bitop("OR", "bits2", {"bits"})                      // 32
        .bitfield("bf", {R::bitfield_operation::set("u8", 0, 200),
                         R::bitfield_operation::incrby("u8", 0, 100, R::overflow_type::sat)})  // 33
        .set_advanced("adv", "v", true, 100, false, 0, true, false)  // 34
        .rpush("list", {"3", "1", "2"})                      // 35
        .sort("list", R::strings{}, true, false)             // 36
        .dump("a")                                           // 37
        .object("ENCODING", {"a"})                           // 38
        .expireat("e", 2000000000)                           // 39
        .pexpire("p", 100000)                                // 40
        .pexpireat("p", 2000000000)                          // 41
        .randomkey()                                         // 42
        .move("adv", "1")                                    // 43
        .wait(0, 0)                                          // 44
        .del({"a", "missing"});                              // 45
    // No errors are allowed here, so every one of the 46 commands must succeed against the plain
    // server.
    RedisResponse rsp = pipeline(r);
    EXPECT_EQ(rsp.reply(1).text(), "hello");
    // "hello" (5 bytes) plus " world" (6 bytes) gives a STRLEN of 11.
    EXPECT_EQ(rsp.reply(3).integer(), 11);
    // GETRANGE's end index is inclusive, so 0..4 returns the 5 bytes "hello".
    EXPECT_EQ(rsp.reply(4).text(), "hello");
    // SETRANGE writes "J" over offset 0, giving "Jello world", and GETSET returns that old value
    // while storing "x".
    EXPECT_EQ(rsp.reply(6).text(), "Jello world");
    // The counter starts absent. INCR gives 1, INCRBY 9 gives 10, DECR gives 9, and DECRBY 2 gives
    // 7.
    EXPECT_EQ(rsp.reply(10).integer(), 7);
    // INCRBYFLOAT on an absent key starts from 0, and the server answers the float as the bulk
    // string "1.5".
    EXPECT_EQ(rsp.reply(11).text(), "1.5");
    EXPECT_TRUE(rsp.reply(13).is_array());
    // MGET answers in key order, and the absent "missing" key is the nil third element.
    EXPECT_TRUE(rsp.reply(13)[2].is_nil());
    // "a" was already set by MSET at step 12, so MSETNX sets nothing and answers 0.
    EXPECT_EQ(rsp.reply(14).integer(), 0);
    // EXISTS counts "a" and "b" but not "zz", giving 2. "b" is renamed only later, at step 24.
    EXPECT_EQ(rsp.reply(22).integer(), 2);
    EXPECT_EQ(rsp.reply(23).text(), "string");
    // Bit 7 was set to 1 at step 28, and GETBIT reads it back.
    EXPECT_EQ(rsp.reply(29).integer(), 1);
    // OVERFLOW applies to the operations after it: this INCRBY still wraps.
    EXPECT_EQ(rsp.reply(33)[1].integer(), 44);
    // The list was pushed as 3, 1, 2, and the sorted reply has "1" first and "3" last.
    EXPECT_EQ(rsp.reply(36)[0].text(), "1");
    EXPECT_EQ(rsp.reply(36)[2].text(), "3");
    // "adv" was created by step 34, so MOVE to database 1 finds it and answers 1.
    EXPECT_EQ(rsp.reply(43).integer(), 1);
    // RENAMENX at step 25 failed because "a" existed, so "a" is still there. DEL counts it but not
    // "missing", giving 1.
    EXPECT_EQ(rsp.reply(45).integer(), 1);

    // RESTORE of what DUMP gave, byte for byte.
    auto restore = std::make_shared<R>();
    // The length constructor keeps the embedded NUL, giving 7 bytes. The round trip below
    // therefore checks that DUMP, RESTORE and GET pass binary data unchanged.
    restore->set("orig", std::string("bin\0ary", 7)).dump("orig");
    RedisResponse dumped = pipeline(restore);
    auto again = std::make_shared<R>();
    // A RESTORE TTL of 0 means no expiry. The DUMP payload from reply 1 goes back unchanged as the
    // serialized value.
    again->restore("copy", 0, dumped.reply(1).text()).get("copy");
    EXPECT_EQ(pipeline(again).reply(1).text(), std::string("bin\0ary", 7));
}

TEST_F(RedisServerTest, HashListAndSetBuildersRoundTrip) {
    auto r = std::make_shared<R>();
    r->hset("h", "f", "1")                                   // 0
        .hsetnx("h", "f", "2")                               // 1
        .hmset("h", {{"g", "2"}, {"k", "v"}})                // 2
        .hget("h", "g")                                      // 3
        .hmget("h", {"f", "nope"})                           // 4
        .hgetall("h")                                        // 5
        .hincrby("h", "f", 4)                                // 6
        .hincrbyfloat("h", "g", 0.5f)                        // 7
        .hkeys("h")                                          // 8
        .hvals("h")                                          // 9
        .hlen("h")                                           // 10
        .hstrlen("h", "k")                                   // 11
        .hexists("h", "f")                                   // 12
        .hscan("h", 0)                                       // 13
        .hdel("h", {"k"})                                    // 14
        .lpush("l", {"b", "a"})                              // 15
        .rpush("l", {"c"})                                   // 16
        .lpushx("l", "0")                                    // 17
        .rpushx("l", "d")                                    // 18
        .linsert("l", "BEFORE", "c", "bc")                   // 19
        .lrange("l", 0, -1)                                  // 20
        .lindex("l", 1)                                      // 21
        .lset("l", 0, "zero")                                // 22
        .lrem("l", 1, "zero")                                // 23
        .ltrim("l", 0, 10)                                   // 24
        .llen("l")                                           // 25
        .lpop("l")                                           // 26
        .rpop("l")                                           // 27
        .rpoplpush("l", "l2")                                // 28
        .brpoplpush("l", "l2", 1)                            // 29
        .blpop({"l2"}, 1)                                    // 30
        .brpop({"l2"}, 1)                                    // 31
        .sadd("s1", {"a", "b", "c"})                         // 32
        .sadd("s2", {"b", "c", "d"})                         // 33
        .scard("s1")                                         // 34
        .sismember("s1", "a")                                // 35
        .smembers("s1")                                      // 36
        .sdiff({"s1", "s2"})                                 // 37
        .sinter({"s1", "s2"})                                // 38
        .sunion({"s1", "s2"})                                // 39
        .sdiffstore("d1", {"s1", "s2"})                      // 40
        .sinterstore("d2", {"s1", "s2"})                     // 41
        .sunionstore("d3", {"s1", "s2"})                     // 42
        .smove("s1", "s2", "a")                              // 43
        .srandmember("s2")                                   // 44
        .srandmember("s2", 2)                                // 45
        .srem("s2", {"d"})                                   // 46
        .sscan("s2", 0, "*", 10UL)                           // 47
        .spop("s2")                                          // 48
        .spop("s2", 1);                                      // 49
    // None of the 50 commands may fail. The list never runs empty before the blocking pops at
    // steps 29 to 31, so each of them returns at once instead of waiting its 1 s.
    RedisResponse rsp = pipeline(r);
    EXPECT_EQ(rsp.reply(3).text(), "2");
    // HMGET answers in field order, and the absent field "nope" is nil.
    EXPECT_TRUE(rsp.reply(4)[1].is_nil());
    // The hash holds f, g and k at step 5, and HGETALL returns each field and its value: 3 × 2 = 6
    // entries.
    EXPECT_EQ(rsp.reply(5).size(), 6u);
    // HSETNX at step 1 left f at "1", so HINCRBY 4 gives 5.
    EXPECT_EQ(rsp.reply(6).integer(), 5);
    // g is "2", and HINCRBYFLOAT 0.5 gives "2.5".
    EXPECT_EQ(rsp.reply(7).text(), "2.5");
    // The list grows as [a,b], then [a,b,c], then [0,a,b,c], then [0,a,b,c,d]. LINSERT of "bc"
    // before "c" makes [0,a,b,bc,c,d], so LRANGE returns 6 entries with "bc" at index 3.
    EXPECT_EQ(rsp.reply(20).size(), 6u);
    EXPECT_EQ(rsp.reply(20)[3].text(), "bc");
    EXPECT_EQ(rsp.reply(34).integer(), 3);
    // s1 = {a,b,c} and s2 = {b,c,d}, so their intersection has 2 members and their union 4.
    EXPECT_EQ(rsp.reply(38).size(), 2u);
    EXPECT_EQ(rsp.reply(39).size(), 4u);
    EXPECT_EQ(rsp.reply(43).integer(), 1);
    // A SSCAN reply is the pair [cursor, elements].
    EXPECT_TRUE(rsp.reply(47).is_array());
    EXPECT_EQ(rsp.reply(47).size(), 2u);
}

TEST_F(RedisServerTest, SortedSetBuildersRoundTrip) {
    auto r = std::make_shared<R>();
    r->zadd("z", {}, {{"1", "a"}, {"2", "b"}, {"3", "c"}})   // 0
        .zadd("lex", {}, {{"0", "a"}, {"0", "b"}, {"0", "c"}})  // 1
        .zcard("z")                                          // 2
        .zcount("z", 1, 2)                                   // 3
        .zcount("z", 1.5, 3.0)                               // 4
        .zcount("z", std::string("(1"), std::string("+inf"))  // 5
        .zlexcount("lex", std::string("[a"), std::string("[b"))  // 6
        .zincrby("z", 10, "a")                               // 7
        .zincrby("z", 0.5, "b")                              // 8
        .zrange("z", 0, -1, true)                            // 9
        .zrevrange("z", 0, 0)                                // 10
        .zrank("z", "c")                                     // 11
        .zrevrank("z", "c")                                  // 12
        .zscore("z", "b")                                    // 13
        .zrangebyscore("z", 0, 100, 0UL, 2UL, true)          // 14
        .zrevrangebyscore("z", 100, 0)                       // 15
        .zrangebylex("lex", std::string("-"), std::string("+"))  // 16
        .zrevrangebylex("lex", std::string("+"), std::string("-"), 0UL, 1UL)  // 17
        .zinterstore("zi", 2, {"z", "lex"}, {1, 2}, R::aggregate_method::max)  // 18
        .zunionstore("zu", 2, {"z", "lex"}, {}, R::aggregate_method::sum)      // 19
        .zscan("z", 0)                                       // 20
        .zrem("z", {"c"})                                    // 21
        .zremrangebyrank("z", 0, 0)                          // 22
        .zremrangebyscore("zu", 0.0, 0.0)                    // 23
        .zremrangebylex("lex", std::string("[a"), std::string("[a"))  // 24
        .zrangebylex("lex", 0, 1, true);                     // 25: WITHSCORES on a lex range
    // Reply 25 may be an error, and the assertion at the end requires that it is one.
    RedisResponse rsp = pipeline(r, {25});
    // The scores are a=1, b=2 and c=3.
    EXPECT_EQ(rsp.reply(2).integer(), 3);
    // The inclusive range 1..2 covers a and b.
    EXPECT_EQ(rsp.reply(3).integer(), 2);
    // The range 1.5..3.0 covers b and c.
    EXPECT_EQ(rsp.reply(4).integer(), 2);
    // "(1" excludes score 1, so a is left out and the count is 2.
    EXPECT_EQ(rsp.reply(5).integer(), 2);
    // All members of "lex" have score 0, and the range [a..[b covers a and b.
    EXPECT_EQ(rsp.reply(6).integer(), 2);
    // WITHSCORES makes each of the 3 members a member/score pair: 6 entries.
    EXPECT_EQ(rsp.reply(9).size(), 6u);
    // After ZINCRBY, a has 11, b has 2.5 and c has 3. The highest score, first in ZREVRANGE, is
    // a's.
    EXPECT_EQ(rsp.reply(10)[0].text(), "a");
    EXPECT_EQ(rsp.reply(13).text(), "2.5");
    // LIMIT 0 2 keeps two members, and WITHSCORES doubles that to 4 entries.
    EXPECT_EQ(rsp.reply(14).size(), 4u);
    // LIMIT 0 1 keeps one member of the reverse lex range.
    EXPECT_EQ(rsp.reply(17).size(), 1u);
    // Both source sets hold a, b and c, so the union stored in "zu" has 3 members.
    EXPECT_EQ(rsp.reply(19).integer(), 3);
    EXPECT_TRUE(rsp.reply(25).is_error());
}

TEST_F(RedisServerTest, GeoScriptingTransactionConnectionAndServerBuildersRoundTrip) {
    auto r = std::make_shared<R>();
    r->geoadd("g", {std::make_tuple("13.361389", "38.115556", "Palermo"),
                    std::make_tuple("15.087269", "37.502669", "Catania")})  // 0
        .geodist("g", "Palermo", "Catania")                  // 1
        .geodist("g", "Palermo", "Catania", "km")            // 2
        .geohash("g", {"Palermo"})                           // 3
        .geopos("g", {"Palermo", "nowhere"})                 // 4
        .georadius("g", 15.0, 37.0, 200, R::geo_unit::km, true, true, false, true, 5UL)  // 5
        .georadiusbymember("g", "Palermo", 200, R::geo_unit::km, false, true, false, true)  // 6
        .pfadd("hll", {"a", "b", "c"})                       // 7
        .pfadd("hll2", {"c", "d"})                           // 8
        .pfcount({"hll"})                                    // 9
        .pfmerge("hll3", {"hll", "hll2"})                    // 10
        .publish("nobody", "x")                              // 11
        .pubsub("NUMSUB", {"nobody"})                        // 12
        .eval("return {1, {2, 'x', false}, redis.call('GET', KEYS[1])}", 1, {"missing"}, {})  // 13
        .script_load("return ARGV[1]")                       // 14
        .script_exists({"0000000000000000000000000000000000000000"})  // 15
        .watch({"w"})                                        // 16
        .unwatch()                                           // 17
        .multi()                                             // 18
        .set("t", "1")                                       // 19
        .incr("t")                                           // 20
        .exec()                                              // 21
        .multi()                                             // 22
        .discard()                                           // 23
        .echo("hi")                                          // 24
        .ping()                                              // 25
        .ping("p")                                           // 26
        .select(0)                                           // 27
        .client_setname("kel")                               // 28
        .client_getname()                                    // 29
        .client_list()                                       // 30
        .command_count()                                     // 31
        .command_info({"get"})                               // 32
        .config_get("maxmemory")                             // 33
        .config_set("maxmemory-policy", "noeviction")        // 34
        .config_resetstat()                                  // 35
        .dbsize()                                            // 36
        .info("server")                                      // 37
        .lastsave()                                          // 38
        .role()                                              // 39
        .time()                                              // 40
        .slowlog("GET", "1")                                 // 41
        .slowlog("LEN")                                      // 42
        .client_pause(1)                                     // 43
        .save()                                              // 44
        .flushdb()                                           // 45
        .command()                                           // 46
        .config_rewrite()                                    // 47: no configuration file
        .script_kill()                                       // 48: no script running
        .command_getkeys()                                   // 49: wrong number of arguments
        .debug_object("t");                                  // 50: gone after FLUSHDB
    // Commands 47 to 50 fail against this server, as their trailing notes say. Everything else,
    // including the SET and INCR queued between MULTI and EXEC, must succeed; queued commands
    // answer QUEUED rather than an error.
    RedisResponse rsp = pipeline(r, {47, 48, 49, 50});
    // GEODIST answers the distance as a bulk string, not as a number.
    EXPECT_TRUE(rsp.reply(1).is_string());
    // GEOPOS answers nil in place of a member that does not exist.
    EXPECT_EQ(rsp.reply(4)[1].type(), redis::REDIS_REPLY_NIL);
    // Both members lie within 200 km of (15, 37), and the COUNT of 5 does not cut them.
    EXPECT_EQ(rsp.reply(5).size(), 2u);
    // HyperLogLog's estimate for three distinct elements is exact here: 3.
    EXPECT_EQ(rsp.reply(9).integer(), 3);
    // Redis turns the Lua table into nested arrays. Lua false becomes nil, and GET on the absent
    // key is nil too.
    const RedisReply& nested = rsp.reply(13);
    ASSERT_EQ(nested.size(), 3u);
    EXPECT_EQ(nested[1][1].text(), "x");
    EXPECT_TRUE(nested[1][2].is_nil());
    EXPECT_TRUE(nested[2].is_nil());
    // EXEC answers one entry per queued command. SET gives OK at index 0, and INCR of "1" gives 2
    // at index 1.
    EXPECT_EQ(rsp.reply(21)[1].integer(), 2);
    EXPECT_EQ(rsp.reply(24).text(), "hi");
    EXPECT_EQ(rsp.reply(25).text(), "PONG");
    EXPECT_EQ(rsp.reply(29).text(), "kel");
    // Of the four failing commands only CONFIG REWRITE's reply is checked; the other three are
    // only allowed to fail.
    EXPECT_TRUE(rsp.reply(47).is_error());

    auto sha = std::make_shared<R>();
    // The SHA that SCRIPT LOAD answered at step 14 runs the script with ARGV[1] = "arg". SCRIPT
    // FLUSH afterwards leaves no script cached on the shared server.
    sha->evalsha(rsp.reply(14).text(), 0, {}, {"arg"}).script_flush();
    EXPECT_EQ(pipeline(sha).reply(0).text(), "arg");
}

TEST_F(RedisServerTest, ClusterBuildersGetTheErrorOfANonClusterNode) {
    auto r = std::make_shared<R>();
    r->cluster_info().cluster_nodes().cluster_slots().cluster_keyslot("k").readonly().readwrite().ping();
    // The six cluster-only commands must fail on a node without cluster support. The trailing PING
    // must still answer, which shows the failures did not break the connection.
    RedisResponse rsp = pipeline(r, {0, 1, 2, 3, 4, 5});
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(rsp.reply(i).is_error()) << i;
        EXPECT_NE(rsp.reply(i).error_text().find("cluster support disabled"), std::string::npos)
            << rsp.reply(i).error_text();
    }
    EXPECT_EQ(rsp.reply(6).text(), "PONG");
}

TEST_F(RedisServerTest, AFourMebibyteValueArrivesWhole) {
    // The value is exactly 4 × 1024 × 1024 = 4 194 304 bytes.
    std::string value(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < value.size(); ++i) {
        // Multiplying by 131 and truncating to char spreads every byte value, NUL included, over
        // the data, so any shifted or lost chunk shows up as a mismatch.
        value[i] = static_cast<char>(i * 131 + 7);
    }
    auto r = std::make_shared<R>();
    r->set("big", value).get("big").strlen("big");
    RedisResponse rsp = pipeline(r);
    // The sizes are asserted first, so the content check only ever compares strings of equal
    // length.
    ASSERT_EQ(rsp.reply(1).size(), value.size());
    // Compared with == inside EXPECT_TRUE, so a failure reports a false condition instead of
    // printing both 4 MiB strings.
    EXPECT_TRUE(rsp.reply(1).text() == value);
    EXPECT_EQ(rsp.reply(2).integer(), static_cast<int64_t>(value.size()));
}

TEST_F(RedisServerTest, TenThousandPipelinedCallsGetTheirRepliesInOrder) {
    constexpr int kCalls = 10000;
    std::vector<kel::Future<kel::Try<RedisResponse>>> futures;
    futures.reserve(kCalls);
    // All 10 000 calls are issued before any is waited for, so they are in flight at the same time
    // on the connection.
    for (int i = 0; i < kCalls; ++i) {
        auto r = std::make_shared<R>();
        r->incr("counter");
        futures.push_back(client->call<RedisResponse, RedisRequest>("default_method", r, ep, Option()));
    }
    for (int i = 0; i < kCalls; ++i) {
        Outcome out = wait_for(std::move(futures[i]));
        ASSERT_TRUE(out.ok) << i << ": " << out.text;
        // Each INCR answers the counter after it, so the i-th call must get i + 1. A reply handed
        // to the wrong caller breaks this sequence.
        ASSERT_EQ(out.response.reply(0).integer(), i + 1);
    }
    auto one = std::make_shared<R>();
    // A single request holding 10 000 RPUSH commands tests one large pipeline, rather than many
    // small calls.
    for (int i = 0; i < kCalls; ++i) {
        one->rpush("seq", {std::to_string(i)});
    }
    RedisResponse rsp = pipeline(one);
    ASSERT_EQ(rsp.reply_size(), kCalls);
    // Each RPUSH answers the list's new length, so the last of 10 000 answers 10 000.
    EXPECT_EQ(rsp.reply(kCalls - 1).integer(), kCalls);
}

TEST_F(RedisServerTest, PushedMessagesSplitAcrossReadsReachTheirHandlerWhole) {
    // Handed to the Server below and never deleted here.
    auto* subscriber = new Client("redis.test.subscriber", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    std::mutex mutex;
    std::vector<std::string> received;
    // The handler runs on a thread other than the test's, so `received` is guarded by the mutex. A
    // Redis pub/sub message is the array ["message", channel, payload], so element 2 is the
    // payload.
    subscriber->register_push_handler("news", [&](std::shared_ptr<CommMessage> frame) {
        auto response = std::dynamic_pointer_cast<RedisResponse>(frame);
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(response ? response->reply(0)[2].text() : std::string("<not a reply>"));
    });
    // The push handler is registered before the client is added and subscribes, so no message can
    // arrive before a handler exists.
    ASSERT_TRUE(Server::get_instance()->add_client(subscriber, false));
    auto topic = std::make_shared<SubscribeReq>();
    topic->set_topic("news");
    kel::Try<SubscribeRsp> subscribed =
        subscriber->call<SubscribeRsp, SubscribeReq>("subscribe", topic, ep, Option())
            .wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(subscribed.has_value());
    EXPECT_EQ(subscribed.value().topic(), "news ");

    constexpr int kMessages = 20;
    std::vector<std::string> sent;
    auto publish = std::make_shared<R>();
    for (int i = 0; i < kMessages; ++i) {
        // Message i has 10000 + 977·i bytes, all the letter 'a' + i: from 10 000 bytes up to 10000
        // + 19·977 = 28 563 bytes. A mix-up between messages therefore changes the length or the
        // letter.
        sent.push_back(std::string(10000 + i * 977, static_cast<char>('a' + i)));
        publish->publish("news", sent.back());
    }
    RedisResponse rsp = pipeline(publish);
    // PUBLISH answers how many subscribers got the message, and this client is the only one.
    EXPECT_EQ(rsp.reply(0).integer(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls under the lock for up to 10 s until as many messages arrived as were sent.
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard<std::mutex> lock(mutex);
        if (received.size() >= sent.size()) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        // The messages must arrive in the order sent, each one whole.
        EXPECT_TRUE(received[i] == sent[i]) << "message " << i;
    }
}

TEST_F(RedisServerTest, AuthWithTheRightPasswordOpensTheChannelAndAWrongOneDoesNot) {
    const Endpoint guarded = endpoint_of(world().guarded.port());
    auto ping = std::make_shared<R>();
    ping->ping();

    // Appended with the right password, so the client logs in before its first call. The empty
    // Endpoint() in the call lets the client route to that endpoint.
    auto* right = new Client("redis.test.auth.right", false, 2, 0, kLoadBalanceRoundRobin, nullptr, 0);
    ASSERT_TRUE(Server::get_instance()->add_client(right, false));
    right->append_endpoint(guarded, kPassword);
    Outcome ok = run(*right, ping, Endpoint());
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(ok.response.reply(0).text(), "PONG");

    auto* wrong = new Client("redis.test.auth.wrong", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    ASSERT_TRUE(Server::get_instance()->add_client(wrong, false));
    // The same endpoint with a wrong password. The refused login must fail the call itself, not
    // deliver a reply.
    wrong->append_endpoint(guarded, "not the password");
    Outcome refused = run(*wrong, ping, Endpoint());
    EXPECT_FALSE(refused.ok);

    // Without AUTH the server refuses the command itself.
    Outcome bare = run(*client, ping, guarded);
    // The fixture client has no password for this address, so the call completes with an error
    // reply (NOAUTH), not a failed call.
    ASSERT_TRUE(bare.ok) << bare.text;
    EXPECT_TRUE(bare.response.reply(0).is_error());
}

// A channel whose AUTH failed carries no call: calls made while it logs in
// and calls made after the refusal fail with the login's error (each later
// one after a new AUTH on the channel), and none reaches the server
// unauthenticated, where it would be answered NOAUTH.
TEST_F(RedisServerTest, AfterAWrongPasswordNoCallGoesOutUnauthenticated) {
    const Endpoint guarded = endpoint_of(world().guarded.port());
    auto* wrong = new Client("redis.test.auth.wrong_burst", false, 2, 0, kLoadBalanceRoundRobin, nullptr, 0);
    ASSERT_TRUE(Server::get_instance()->add_client(wrong, false));
    wrong->append_endpoint(guarded, "not the password");
    auto get = std::make_shared<R>();
    get->get("k");
    std::vector<kel::Future<kel::Try<RedisResponse>>> burst;
    for (int i = 0; i < 10; ++i) {
        // Ten calls are started before the login has ended, so they wait on the channel while its
        // AUTH is refused.
        burst.push_back(wrong->call<RedisResponse, RedisRequest>("default_method", get, Endpoint(), Option()));
    }
    for (auto& future : burst) {
        Outcome out = wait_for(std::move(future));
        // A reply arriving here would mean a GET reached the server unauthenticated. Its text,
        // usually NOAUTH, is printed to show it.
        EXPECT_FALSE(out.ok) << (out.response.reply_size() > 0 ? out.response.reply(0).error_text() : "");
        EXPECT_EQ(out.code, AuthFail) << out.text;
    }
    // Calls made after the refusal each trigger a new AUTH, which is refused again, so each must
    // also end with AuthFail.
    for (int i = 0; i < 4; ++i) {
        Outcome out = run(*wrong, get, Endpoint());
        EXPECT_FALSE(out.ok) << (out.response.reply_size() > 0 ? out.response.reply(0).error_text() : "");
        EXPECT_EQ(out.code, AuthFail) << out.text;
    }
}

// The new-channel callback runs without the client's channel lock: another
// thread can look at the client's channels meanwhile (a callback that waits
// for such a thread, or for a future whose continuation needs the lock,
// would otherwise deadlock).
TEST_F(RedisServerTest, TheNewChannelCallbackRunsWithoutTheChannelLock) {
    auto fresh = make_client("redis.test.callback_lock");
    // -1 means the callback never ran, 0 that the probe was still blocked after 2 s, and 1 that it
    // finished.
    std::atomic<int> answered{-1};
    fresh->set_on_create_channel([&](ClientChannel*) {
        // The future from std::async waits for its task when destroyed. If the channel lock were
        // held, the callback could not return before the probe, and the probe could not finish.
        auto probe = std::async(std::launch::async, [&] { return fresh->find_manager(ep) != nullptr; });
        answered.store(probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready ? 1 : 0);
    });
    auto ping = std::make_shared<R>();
    ping->ping();
    ASSERT_TRUE(run(*fresh, ping, ep).ok);
    EXPECT_EQ(answered.load(), 1);
}

// Uses a server of its own, so killing it leaves the shared servers untouched.
TEST_F(RedisServerTest, AKilledServerFailsEveryWaitingCallAndCallsSucceedAfterRestart) {
    kel_test::StoreServer doomed;
    ASSERT_TRUE(doomed.start(kel_test::redis_server_argv(world().dir.dir()), world().dir.path("doomed.log")));
    const Endpoint target = endpoint_of(doomed.port());
    auto ping = std::make_shared<R>();
    ping->ping();
    // The first PING opens the connection, so the blocked calls below go over an established
    // connection.
    ASSERT_TRUE(run(*client, ping, target).ok);

    Option patient;
    // 60 s is far longer than the 5 s each call is waited for below. A call can only end in that
    // time through the lost connection, not through its own time-out.
    patient.set_timeout_interval(60000);
    std::vector<kel::Future<kel::Try<RedisResponse>>> waiting;
    for (int i = 0; i < 5; ++i) {
        auto blocked = std::make_shared<R>();
        // BLPOP with timeout 0 on a key that never gets data blocks on the server with no end.
        blocked->blpop({"never"}, 0);
        waiting.push_back(client->call<RedisResponse, RedisRequest>("default_method", blocked, target, patient));
    }
    // Gives the five calls time to be written out before the server is killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    doomed.kill();
    for (auto& f : waiting) {
        Outcome out = wait_for(std::move(f), 5000);
        EXPECT_FALSE(out.ok);
        // Every waiting call must end with ConnectionLost, rather than hanging or timing out.
        EXPECT_EQ(out.code, ConnectionLost) << out.text;
    }

    ASSERT_TRUE(doomed.restart());
    bool recovered = false;
    // Up to 50 tries 100 ms apart, about 5 s, until a PING gets its PONG from the restarted
    // server.
    for (int attempt = 0; attempt < 50 && !recovered; ++attempt) {
        Outcome out = run(*client, ping, target);
        recovered = out.ok && out.response.reply(0).text() == "PONG";
        if (!recovered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(recovered);
}

// Every connection to an address the client was given with a password
// carries the AUTH before any call, short connections included, however
// the call names the endpoint: route-chosen, given with its login flag, or
// given bare (the flag left off). Without it the server would answer
// "NOAUTH Authentication required.".
TEST_F(RedisServerTest, EveryConnectionToAGuardedAddressLogsInFirst) {
    // How a call names its endpoint. kRoute uses an empty Endpoint() so the client picks; kFlagged
    // uses the address with required_auth set; kBare uses the same address without the flag.
    enum Named { kRoute, kFlagged, kBare };
    struct Case {
        const char* name;
        std::vector<Named> calls;
        bool short_connection;
    };
    // `calls` lists the successive calls a fresh client makes. `short_connection` makes the first
    // call, or the only one, use a short connection.
    const Case cases[] = {
        {"short_route", {kRoute}, true},
        {"short_flagged", {kFlagged}, true},
        {"short_bare", {kBare}, true},
        {"bare_then_route", {kBare, kRoute, kRoute}, false},
        {"bare_then_flagged", {kBare, kFlagged}, false},
        {"short_bare_then_long_route", {kBare, kRoute}, true},
    };
    Endpoint flagged = endpoint_of(world().guarded.port());
    flagged.set_required_auth(true);
    const Endpoint bare = endpoint_of(world().guarded.port());
    auto ping = std::make_shared<R>();
    ping->ping();
    for (const Case& c : cases) {
        // Each case uses a new client, so no connection or login is carried over from an earlier
        // case.
        auto* guarded = new Client(std::string("redis.test.login.") + c.name, false, 2, 0, kLoadBalanceRoundRobin,
                                   nullptr, 0);
        ASSERT_TRUE(Server::get_instance()->add_client(guarded, false));
        // The password is given with the bare endpoint. Calls that name the flagged endpoint must
        // still find it, since the address is the same.
        guarded->append_endpoint(bare, kPassword);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            Option option;
            // In the last case only the first call is short.
            option.set_is_short_connection(c.short_connection && (i == 0 || c.calls.size() == 1));
            const Endpoint target = c.calls[i] == kRoute ? Endpoint() : c.calls[i] == kFlagged ? flagged : bare;
            Outcome out = run(*guarded, ping, target, option);
            ASSERT_TRUE(out.ok) << c.name << " call " << i << ": " << out.text;
            ASSERT_EQ(out.response.reply_size(), 1) << c.name;
            EXPECT_EQ(out.response.reply(0).text(), "PONG")
                << c.name << " call " << i << ": " << out.response.reply(0).error_text();
        }
    }
}

// A short connection whose AUTH is refused carries no call: the caller gets
// the login's failure, not the server's NOAUTH.
TEST_F(RedisServerTest, AShortConnectionWithAWrongPasswordFailsTheCall) {
    auto* wrong = new Client("redis.test.login.short_wrong", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    ASSERT_TRUE(Server::get_instance()->add_client(wrong, false));
    const Endpoint guarded = endpoint_of(world().guarded.port());
    wrong->append_endpoint(guarded, "not the password");
    auto get = std::make_shared<R>();
    get->get("k");
    Option option;
    option.set_is_short_connection(true);
    // Both routing forms must fail with AuthFail, both the route-chosen call and the one naming
    // the address.
    for (const Endpoint& target : {Endpoint(), guarded}) {
        Outcome out = run(*wrong, get, target, option);
        EXPECT_FALSE(out.ok) << (out.response.reply_size() > 0 ? out.response.reply(0).error_text() : "");
        EXPECT_EQ(out.code, AuthFail) << out.text;
    }
}

// An authenticator that keeps every login it is asked for until the test
// answers it: with a verdict of its own choosing (no exchange at all), or
// with a real AUTH on the channel the login was asked for.
class HeldLogins : public Authenticator {
public:
    // `number` is the channel number handed to verify_credential. `channel` is the connection the
    // login was asked on, taken from LoginCallScope and held weakly so a stored attempt does not
    // keep a closed connection alive.
    struct Attempt {
        Endpoint endpoint;
        int number = 0;
        std::weak_ptr<ClientChannel> channel;
    };

    // `m_real` performs the real AUTH with the given password, but only when log_in asks for it.
    explicit HeldLogins(const std::string& password)
        : Authenticator(kProtocolRedis), m_real(std::make_shared<RedisAuthenticator>(password)) {}

    using Authenticator::verify_credential;
    // On the I/O thread of the new connection.
    void verify_credential(const Endpoint& endpoint, int channel_number) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_attempts.push_back(Attempt{endpoint, channel_number, LoginCallScope::channel()});
        m_changed.notify_all();
    }

    // The n-th login asked for (0-based), waiting up to 10 s for it.
    bool attempt(size_t n, Attempt* out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_attempts.size() > n; })) {
            return false;
        }
        *out = m_attempts[n];
        return true;
    }

    // Reports a verdict with no exchange on the wire. channel_index is the number minus one, the
    // same offset PlainRedisLogin applies. The recorded weak channel ties the verdict to the
    // connection the login was asked on, not merely to its slot.
    void answer(const Attempt& attempt, bool verified) {
        auto result = std::make_shared<AuthResult>();
        result->endpoint.CopyFrom(attempt.endpoint);
        result->channel_index = attempt.number - 1;
        result->channel = attempt.channel;
        result->verified = verified;
        notify_auth(std::move(result));
    }

    // Gives the real authenticator this one's service name and result callback, so its verdict
    // reaches the same receiver. The scope makes LoginCallScope::channel() name the attempt's
    // channel while the real AUTH is issued; both setters must run before verify_credential.
    void log_in(const Attempt& attempt) {
        m_real->set_service_name(get_service_name());
        m_real->register_auth(m_auth_cb, nullptr);
        LoginCallScope scope(attempt.channel);
        m_real->verify_credential(attempt.endpoint, attempt.number);
    }

private:
    std::shared_ptr<RedisAuthenticator> m_real;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Attempt> m_attempts;
};

// A login verdict that comes after its connection is gone (here: a
// success, handed over late) does not open the newer connection that took
// the same slot meanwhile: the call waiting there goes out only after that
// connection's own AUTH.
TEST_F(RedisServerTest, ALateVerdictDoesNotOpenANewerChannelOfTheSameSlot) {
    kel_test::StoreServer doomed;
    ASSERT_TRUE(doomed.start(kel_test::redis_server_argv(world().dir.dir(), kPassword),
                             world().dir.path("late_verdict.log")));
    Endpoint target = endpoint_of(doomed.port());
    target.set_required_auth(true);
    // Every login the client asks for is held here until the test answers it.
    auto logins = std::make_shared<HeldLogins>(kPassword);
    auto* client = new Client("redis.test.login.late_verdict", false, 1, 0, kLoadBalanceRoundRobin, logins, 0);
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    // The password here is empty because the logins come only from HeldLogins.
    client->append_endpoint(target, "");
    auto ping = std::make_shared<R>();
    ping->ping();
    Option patient;
    patient.set_timeout_interval(20000);

    auto first = client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), patient);
    HeldLogins::Attempt old_login;
    // The first login is held unanswered, so the first call waits on a connection that is never
    // opened.
    ASSERT_TRUE(logins->attempt(0, &old_login));
    doomed.kill();
    Outcome lost = wait_for(std::move(first));
    EXPECT_EQ(lost.code, ConnectionLost) << lost.text;

    ASSERT_TRUE(doomed.restart());
    auto second = client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), patient);
    HeldLogins::Attempt new_login;
    ASSERT_TRUE(logins->attempt(1, &new_login));
    // Both logins were asked for the same slot, which is what lets the stale verdict target the
    // newer connection there.
    EXPECT_EQ(new_login.number, old_login.number);
    // The late success names the old, now dead connection. If it opened the new one, the PING
    // would go out before AUTH and be answered with a NOAUTH error instead of PONG.
    logins->answer(old_login, true);
    logins->log_in(new_login);
    Outcome out = wait_for(std::move(second));
    ASSERT_TRUE(out.ok) << out.text;
    ASSERT_EQ(out.response.reply_size(), 1);
    EXPECT_EQ(out.response.reply(0).text(), "PONG") << out.response.reply(0).error_text();
}

}  // namespace
}  // namespace rpc
}  // namespace kel

namespace kel {
namespace rpc {
namespace {

// An AUTH call that never gets its reply still ends the attempt with a
// failed result (here the call fails at once: no client of that name).
TEST_F(RedisServerTest, AnAuthCallWithoutReplyStillReportsAFailedResult) {
    // No client has this service name, so the AUTH call fails at once without reaching a server.
    RedisAuthenticator auth("pw");
    auth.set_service_name("redis.test.no.such.client");
    std::mutex mutex;
    std::vector<AuthResult> results;
    auth.register_auth(
        [&](std::shared_ptr<AuthResult> result) {
            std::lock_guard<std::mutex> lock(mutex);
            // A copy is stored, so the result stays readable after the callback returns.
            results.push_back(*result);
        },
        nullptr);
    // Two channel numbers are given, so two results are expected, one per channel in the order
    // given.
    auth.verify_credential(ep, std::vector<int>{0, 1});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard<std::mutex> lock(mutex);
        if (results.size() == 2) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].channel_index, 0);
    EXPECT_EQ(results[1].channel_index, 1);
    EXPECT_FALSE(results[0].verified);
    // The failed exchange leaves the channel open rather than asking for it to be closed.
    EXPECT_EQ(results[0].close_action, AuthResult::kKeepChannel);
}

TEST(RedisAuthenticatorFactory, RedisEndpointsGetARedisAuthenticator) {
    Endpoint ep = endpoint_from_string("tcp://127.0.0.1:6379|redis");
    std::shared_ptr<Authenticator> auth = generate_authenticator(ep, "pw");
    // Only the type is checked; the port is not contacted by any call in this test.
    ASSERT_NE(std::dynamic_pointer_cast<RedisAuthenticator>(auth), nullptr);
    EXPECT_EQ(auth->get_protocol_type(), kProtocolRedis);
    // A memcache endpoint gets no authenticator at all.
    EXPECT_EQ(generate_authenticator(endpoint_from_string("tcp://127.0.0.1:11211|memcache"), "pw"), nullptr);
}

}  // namespace
}  // namespace rpc
}  // namespace kel

namespace kel {
namespace rpc {
namespace {

// A session that reconnects by itself takes its slot again: calls go over
// the reconnected connection (after its AUTH on a guarded server), a call
// made during the outage fails with ConnectRefused at the next failed
// attempt, and no second connection is opened for the slot. The server sees
// one connection of the client at the end.
TEST_F(RedisServerTest, AReconnectedSessionTakesItsSlotAgainAndCarriesTheCalls) {
    // `guarded` starts the server with kPassword, so the reconnection must log in again.
    // `call_during_outage` adds a call while the server is down.
    struct Case {
        const char* name;
        bool guarded;
        bool call_during_outage;
    };
    const Case cases[] = {
        {"plain_after", false, false},
        {"plain_during", false, true},
        {"guarded_after", true, false},
        {"guarded_during", true, true},
    };
    auto ping = std::make_shared<R>();
    ping->ping();
    auto list = std::make_shared<R>();
    list->client_list();
    Option patient;
    patient.set_timeout_interval(20000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so killing it affects only that case's client.
        kel_test::StoreServer doomed;
        ASSERT_TRUE(doomed.start(c.guarded ? kel_test::redis_server_argv(world().dir.dir(), kPassword)
                                           : kel_test::redis_server_argv(world().dir.dir()),
                                 world().dir.path(std::string("reconnect_") + c.name + ".log")));
        const Endpoint target = endpoint_of(doomed.port());
        // This local `client` hides the fixture's member for the rest of the loop body, so every
        // call below goes through the reconnecting client.
        auto* client = new Client(std::string("redis.test.reconnect.") + c.name, false, 1, 0, kLoadBalanceRoundRobin,
                                  nullptr, 0);
        ASSERT_TRUE(Server::get_instance()->add_client(client, false));
        client->append_endpoint(target, c.guarded ? kPassword : "");
        client->open_reconnect();

        Outcome first = run(*client, ping, Endpoint(), patient);
        ASSERT_TRUE(first.ok) << first.text;
        std::shared_ptr<ChannelManager> manager = client->find_manager(target);
        ASSERT_NE(manager, nullptr);
        // Slot 0's first connection, kept to prove that the one filling the slot later is a
        // different object.
        const std::shared_ptr<ClientChannel> before = client->find_channel(target, 0);
        ASSERT_NE(before, nullptr);

        doomed.kill();
        if (c.call_during_outage) {
            // Wait until the loss is seen, so that the call meets the
            // emptied slot.
            for (int i = 0; i < 1000 && client->find_channel(target, 0) != nullptr; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(client->find_channel(target, 0), nullptr);
            Outcome out = wait_for(
                client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), patient), 30000);
            EXPECT_FALSE(out.ok);
            // The call ends at the session's next failed connect attempt, well inside its own 20 s
            // time-out.
            EXPECT_EQ(out.code, ConnectRefused) << out.text;
        }
        ASSERT_TRUE(doomed.restart());
        // The reconnected connection fills the slot.
        std::shared_ptr<ClientChannel> after;
        // Up to 1500 checks 10 ms apart, about 15 s. The slot must hold a connection other than
        // `before`, and the manager must report it connected.
        for (int i = 0; i < 1500; ++i) {
            after = client->find_channel(target, 0);
            if (after != nullptr && after != before && manager->status(0) == ChannelManager::kConnected) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(after, nullptr) << "the reconnected connection did not take its slot";
        ASSERT_NE(after, before);

        Outcome out = run(*client, ping, Endpoint(), patient);
        ASSERT_TRUE(out.ok) << out.text;
        ASSERT_EQ(out.response.reply_size(), 1);
        EXPECT_EQ(out.response.reply(0).text(), "PONG") << out.response.reply(0).error_text();
        // CLIENT LIST is sent straight to the target, so it goes over a connection of this same
        // client.
        Outcome listed = run(*client, list, target, patient);
        ASSERT_TRUE(listed.ok) << listed.text;
        ASSERT_EQ(listed.response.reply_size(), 1);
        const std::string& lines = listed.response.reply(0).text();
        // CLIENT LIST ends each connection's line with a newline, so the newline count is the
        // number of connections. One means no second connection was opened for the slot.
        const auto connections = std::count(lines.begin(), lines.end(), '\n');
        EXPECT_EQ(connections, 1) << lines;
        // Still the reconnected channel.
        EXPECT_EQ(client->find_channel(target, 0), after);
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel

namespace kel {
namespace rpc {
namespace {

// An authenticator written to the authenticator interface alone: it sends
// AUTH with its password on the channel it is asked for and reports
// {endpoint, channel_index, verified}, leaving the result's channel empty.
// A refusal asks for the channel to be closed.
class PlainRedisLogin : public Authenticator {
public:
    explicit PlainRedisLogin(const std::string& password) : Authenticator(kProtocolRedis), m_password(password) {}

    void set_password(const std::string& password) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_password = password;
    }

    using Authenticator::verify_credential;
    // On the I/O thread of the new connection.
    void verify_credential(const Endpoint& endpoint, int channel_number) override {
        // The password is read under the lock, since set_password may change it from the test
        // thread while this runs on an I/O thread.
        auto request = std::make_shared<R>();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            request->add_command_with_args("auth %s", m_password.c_str());
        }
        Option option;
        // The channel index pins the AUTH to the connection being logged in, rather than letting
        // the client route it.
        option.set_channel_index(channel_number);
        Endpoint ep;
        // The continuation outlives this call, so the endpoint is copied into `ep` and captured by
        // value instead of holding the reference.
        ep.CopyFrom(endpoint);
        // Runs where the AUTH call completes.
        kel::rpc::call<RedisResponse, RedisRequest>(get_service_name(), "default_method", request, option, endpoint)
            .then([this, ep, channel_number](kel::Try<RedisResponse>&& outcome) {
                // The result's channel is left unset, so the receiver must match the verdict by
                // endpoint and index alone.
                auto result = std::make_shared<AuthResult>();
                result->endpoint.CopyFrom(ep);
                result->channel_index = channel_number - 1;
                // Verified only if the AUTH answered exactly one reply reading "OK". A failed call
                // or an error reply counts as a refusal.
                result->verified = outcome.has_value() && outcome.value().reply_size() == 1 &&
                                   outcome.value().reply(0).text() == "OK";
                // A refusal asks for the channel to be closed without reconnecting.
                result->close_action = result->verified ? AuthResult::kKeepChannel : AuthResult::kCloseNoReconnect;
                notify_auth(std::move(result));
            });
    }

private:
    std::mutex m_mutex;
    std::string m_password;
};

// Builds a call Option giving the connection kind and the time-out in milliseconds.
Option short_or_long(bool short_connection, int timeout_ms) {
    Option option;
    option.set_is_short_connection(short_connection);
    option.set_timeout_interval(timeout_ms);
    return option;
}

// A login reported without naming its channel reaches the connection it
// was asked for: a short connection's caller gets the channel (or the
// refusal) as a long connection's caller does.
TEST_F(RedisServerTest, AnAuthenticatorThatNamesNoChannelLogsShortAndLongConnectionsIn) {
    struct Case {
        const char* name;
        bool short_connection;
        bool right_password;
    };
    const Case cases[] = {
        {"short_passes", true, true},
        {"long_passes", false, true},
        {"short_refused", true, false},
        {"long_refused", false, false},
    };
    Endpoint guarded = endpoint_of(world().guarded.port());
    guarded.set_required_auth(true);
    auto ping = std::make_shared<R>();
    ping->ping();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh authenticator and client per case, so one case's login state cannot leak into
        // the next.
        auto login = std::make_shared<PlainRedisLogin>(c.right_password ? kPassword : "not the password");
        auto* client = new Client(std::string("redis.test.plain_login.") + c.name, false, 1, 0,
                                  kLoadBalanceRoundRobin, login, 0);
        ASSERT_TRUE(Server::get_instance()->add_client(client, false));
        client->append_endpoint(guarded, "");
        // The call's own time-out is 2 s, and the 10 s wait leaves room for the login to end it
        // first.
        Outcome out = wait_for(client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(),
                                                                         short_or_long(c.short_connection, 2000)),
                               10000);
        if (c.right_password) {
            EXPECT_TRUE(out.ok) << out.text;
            if (out.ok) {
                ASSERT_EQ(out.response.reply_size(), 1);
                EXPECT_EQ(out.response.reply(0).text(), "PONG") << out.response.reply(0).error_text();
            }
        } else {
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.code, AuthFail) << out.text;
        }
    }
}

// A short connection's refused login, reported without naming its channel,
// touches no slot of the endpoint: the long connection logged in before
// keeps its place, its login and its calls.
TEST_F(RedisServerTest, ARefusedShortLoginLeavesTheLongConnectionOfItsEndpointAlone) {
    Endpoint guarded = endpoint_of(world().guarded.port());
    guarded.set_required_auth(true);
    auto login = std::make_shared<PlainRedisLogin>(kPassword);
    auto* client =
        new Client("redis.test.plain_login.short_refused_long_kept", false, 1, 0, kLoadBalanceRoundRobin, login, 0);
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    client->append_endpoint(guarded, "");
    auto ping = std::make_shared<R>();
    ping->ping();
    // A long connection logs in with the right password first and fills slot 0.
    Outcome first = wait_for(
        client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), short_or_long(false, 2000)));
    ASSERT_TRUE(first.ok) << first.text;
    const std::shared_ptr<ClientChannel> long_channel = client->find_channel(guarded, 0);
    ASSERT_NE(long_channel, nullptr);
    ASSERT_TRUE(long_channel->is_certified());

    // Only later logins see the wrong password; the long connection is already certified.
    login->set_password("not the password");
    Outcome refused = wait_for(
        client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), short_or_long(true, 2000)),
        10000);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, AuthFail) << refused.text;

    // The refusal names no channel and asks for a close. It must not reach slot 0, which keeps the
    // same object, still certified, and goes on serving calls.
    EXPECT_EQ(client->find_channel(guarded, 0), long_channel);
    EXPECT_TRUE(long_channel->is_certified());
    Outcome again = wait_for(
        client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), short_or_long(false, 2000)));
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.response.reply(0).text(), "PONG") << again.response.reply(0).error_text();
    EXPECT_EQ(client->find_channel(guarded, 0), long_channel);
}

// A call whose connection logs in at a server that accepts and never
// answers ends at the call's own time-out with Timeout, short connection
// or long, not when the login's AUTH times out (the client's 5 s).
TEST_F(RedisServerTest, ACallWaitingForALoginEndsAtItsOwnTimeOut) {
    // Each connection is accepted and then held for up to 30 s with no reply, so the AUTH the
    // login sends is never answered.
    kel_test::ScriptedServer silent([](kel_test::ScriptedConnection& connection, int) {
        connection.wait_closed(std::chrono::seconds(30));
    });
    ASSERT_GT(silent.port(), 0);
    const Endpoint target = endpoint_of(silent.port());
    auto ping = std::make_shared<R>();
    ping->ping();
    // The same check runs for a short and a long connection, each with a new client.
    for (bool short_connection : {true, false}) {
        SCOPED_TRACE(short_connection ? "short" : "long");
        auto* client = new Client(std::string("redis.test.silent_login.") + (short_connection ? "short" : "long"),
                                  false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
        ASSERT_TRUE(Server::get_instance()->add_client(client, false));
        client->append_endpoint(target, kPassword);
        // The call's time-out is 1 s, so Timeout must arrive long before the login's AUTH would
        // give up.
        Outcome out = wait_for(client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(),
                                                                         short_or_long(short_connection, 1000)),
                               10000);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, Timeout) << out.text;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel

namespace kel {
namespace rpc {
namespace {

// Polls `done` every 10 ms for up to `ms`; its last answer.
template <typename F>
bool eventually(F&& done, int ms = 10000) {
    // Checks `done` once more after the deadline, so a condition that became true while sleeping
    // still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Returns the number of connections the server lists, counting one per newline. It answers 0 when
// the CLIENT LIST call fails, and that failure is also reported.
size_t connections_listed(Client& client, const Endpoint& target) {
    auto list = std::make_shared<R>();
    list->client_list();
    Outcome listed = run(client, list, target);
    EXPECT_TRUE(listed.ok) << listed.text;
    if (!listed.ok || listed.response.reply_size() != 1) {
        return 0;
    }
    const std::string& lines = listed.response.reply(0).text();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

// With reconnection on, calls to a server that is down fail as they do
// without it: each failed attempt of the reconnecting session fails the
// calls waiting for its slot with ConnectRefused (a call without time-out
// too), and the slot stays kept for the session, which fills it again
// once the server is back.
TEST_F(RedisServerTest, WithReconnectOnCallsToADeadServerFailWithConnectRefusedAndTheSlotStaysKept) {
    kel_test::StoreServer doomed;
    ASSERT_TRUE(
        doomed.start(kel_test::redis_server_argv(world().dir.dir()), world().dir.path("reconnect_refused.log")));
    const Endpoint target = endpoint_of(doomed.port());
    auto* client = new Client("redis.test.reconnect.refused", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    client->append_endpoint(target, "");
    client->open_reconnect();
    auto ping = std::make_shared<R>();
    ping->ping();
    // The first call fills slot 0, and its connection is kept to tell the reconnected one apart.
    ASSERT_TRUE(run(*client, ping, Endpoint()).ok);
    const std::shared_ptr<ClientChannel> before = client->find_channel(target, 0);
    ASSERT_NE(before, nullptr);
    std::shared_ptr<ChannelManager> manager = client->find_manager(target);
    ASSERT_NE(manager, nullptr);

    doomed.kill();
    // Waits until the loss is seen and slot 0 is empty, so the calls below meet the emptied slot.
    ASSERT_TRUE(eventually([&] { return client->find_channel(target, 0) == nullptr; }));
    // Two runs: a 3 s time-out, and -1 for a call without time-out. The 10 s wait bounds the
    // second run, so a call that never ends is reported instead of hanging the test.
    for (int timeout : {3000, -1}) {
        SCOPED_TRACE(timeout);
        Option option;
        option.set_timeout_interval(timeout);
        Outcome out = wait_for(client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), option),
                               10000);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, ConnectRefused) << out.text;
        // After each failure the slot stays kept in the connecting state, not freed.
        EXPECT_EQ(manager->status(0), ChannelManager::kConnecting);
    }

    ASSERT_TRUE(doomed.restart());
    ASSERT_TRUE(eventually([&] {
        std::shared_ptr<ClientChannel> now = client->find_channel(target, 0);
        return now != nullptr && now != before;
    })) << "the reconnected session did not take its slot";
    const std::shared_ptr<ClientChannel> after = client->find_channel(target, 0);
    Outcome out = run(*client, ping, Endpoint());
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.response.reply(0).text(), "PONG") << out.response.reply(0).error_text();
    // Exactly one connection must remain, so no extra connection was opened while the slot was
    // kept.
    EXPECT_EQ(connections_listed(*client, target), 1u);
    EXPECT_EQ(client->find_channel(target, 0), after);
}

// A session whose reconnection is switched off after its link was lost
// (here by the disconnect callback, before the session closes) does not
// connect again: the slot kept for it is freed, and the next call opens a
// connection of its own instead of waiting for one that never comes.
TEST_F(RedisServerTest, AReconnectionCalledOffFreesTheSlotKeptForIt) {
    kel_test::StoreServer doomed;
    ASSERT_TRUE(
        doomed.start(kel_test::redis_server_argv(world().dir.dir()), world().dir.path("reconnect_called_off.log")));
    const Endpoint target = endpoint_of(doomed.port());
    auto* client = new Client("redis.test.reconnect.called_off", false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    // The server keeps the client after the test: the callbacks own what
    // they use.
    struct Latest {
        // The mutex guards `session`, which the two callbacks below read and write on the I/O
        // thread.
        std::mutex mutex;
        std::weak_ptr<rpc_client_session> session;
    };
    // Shared by both callbacks, each holding its own copy of the pointer, so the state lives as
    // long as the callbacks, which the server keeps.
    auto latest = std::make_shared<Latest>();
    // Both on the I/O thread of the connection.
    client->set_on_create_channel([latest](ClientChannel* channel) {
        std::lock_guard<std::mutex> lock(latest->mutex);
        latest->session = channel->session();
    });
    client->set_on_disconnect_channel([latest](unsigned long long) {
        std::lock_guard<std::mutex> lock(latest->mutex);
        // The session is held weakly; if it is already gone, nothing is called.
        if (std::shared_ptr<rpc_client_session> lost = latest->session.lock()) {
            lost->wrap_disconnect(0, false);
        }
    });
    ASSERT_TRUE(Server::get_instance()->add_client(client, false));
    client->append_endpoint(target, "");
    client->open_reconnect();
    auto ping = std::make_shared<R>();
    ping->ping();
    ASSERT_TRUE(run(*client, ping, Endpoint()).ok);
    std::shared_ptr<ChannelManager> manager = client->find_manager(target);
    ASSERT_NE(manager, nullptr);

    doomed.kill();
    // Slot 0 must end up disconnected, rather than kept connecting for a session that will not
    // return.
    EXPECT_TRUE(eventually([&] { return manager->status(0) == ChannelManager::kDisconnected; }))
        << "the slot stays kept for a session that does not reconnect";
    ASSERT_TRUE(doomed.restart());
    Option option;
    option.set_timeout_interval(3000);
    // With the kept slot freed, this call opens a connection of its own to the restarted server
    // within its 3 s time-out.
    Outcome out = wait_for(client->call<RedisResponse, RedisRequest>("default_method", ping, Endpoint(), option));
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.response.reply(0).text(), "PONG") << out.response.reply(0).error_text();
}

}  // namespace
}  // namespace rpc
}  // namespace kel
