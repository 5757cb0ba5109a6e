// The command builders: the words each one sends, in order, under their
// option rules; and the error flag that stops them.

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/codec/redis/redis_request.h"

namespace kel {
namespace rpc {
namespace redis {
namespace {

using R = RedisRequest;

// Builds the expected RESP frame by hand, so the tests do not rely on the encoder they check.
std::string resp(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) {
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    return out;
}

// One builder call under test: a label for failure messages, the call made on a fresh request, and
// the words it must send, in order.
struct BuilderCase {
    const char* name;
    std::function<void(R&)> build;
    std::vector<std::string> words;
};

// Each case runs on its own request, which must then hold exactly one command whose bytes equal
// the expected words.
void check(const std::vector<BuilderCase>& cases) {
    for (const BuilderCase& c : cases) {
        R request;
        c.build(request);
        EXPECT_EQ(request.command_size(), 1) << c.name;
        EXPECT_EQ(request.buffer().to_string(), resp(c.words)) << c.name;
    }
}

// Optional words appear only when asked for. scan sends MATCH only for a non-empty pattern and
// COUNT only when a count is passed. sort with just a key sends nothing more, and its two flags
// pick ASC or DESC and add ALPHA when true. Empty GET patterns are skipped. BY, LIMIT, the
// direction and STORE come in that order.
TEST(RedisRequestBuilders, KeysAndStrings) {
    // Empty key or pair lists still send the bare command word, and a negative expire is sent as
    // given. Floats go out in six-decimal fixed form: 0.1f becomes "0.100000" and 0.0000001f
    // becomes "0.000000". set_advanced sends EX, PX, NX and XX in that order when their flags are
    // set. A bitfield operation adds OVERFLOW only when given an overflow type. migrate adds COPY
    // and REPLACE for true flags and nothing for the empty key list.
    check({
        {"del empty", [](R& r) { r.del({}); }, {"DEL"}},
        {"expire -1", [](R& r) { r.expire("k", -1); }, {"EXPIRE", "k", "-1"}},
        {"incrbyfloat", [](R& r) { r.incrbyfloat("k", 0.1f); }, {"INCRBYFLOAT", "k", "0.100000"}},
        {"incrbyfloat tiny", [](R& r) { r.incrbyfloat("k", 0.0000001f); }, {"INCRBYFLOAT", "k", "0.000000"}},
        {"scan", [](R& r) { r.scan(0); }, {"SCAN", "0"}},
        {"scan count", [](R& r) { r.scan(0, std::string(), 10UL); }, {"SCAN", "0", "COUNT", "10"}},
        {"scan match", [](R& r) { r.scan(5, "a*"); }, {"SCAN", "5", "MATCH", "a*"}},
        {"sort key", [](R& r) { r.sort("k"); }, {"SORT", "k"}},
        {"sort asc", [](R& r) { r.sort("k", R::strings{}, true, false); }, {"SORT", "k", "ASC"}},
        {"sort desc", [](R& r) { r.sort("k", R::strings{}, false, false); }, {"SORT", "k", "DESC"}},
        {"sort gets", [](R& r) { r.sort("k", R::strings{"a", "", "b"}, true, true); },
         {"SORT", "k", "GET", "a", "GET", "b", "ASC", "ALPHA"}},
        {"sort full", [](R& r) { r.sort("k", std::string("w_*"), 1UL, 2UL, R::strings{}, false, false, "d"); },
         {"SORT", "k", "BY", "w_*", "LIMIT", "1", "2", "DESC", "STORE", "d"}},
        {"set_advanced", [](R& r) { r.set_advanced("k", "v", true, 10, true, 500, true, true); },
         {"SET", "k", "v", "EX", "10", "PX", "500", "NX", "XX"}},
        {"setbit_", [](R& r) { r.setbit_("k", 7, "1"); }, {"SETBIT", "k", "7", "1"}},
        {"mset empty", [](R& r) { r.mset({}); }, {"MSET"}},
        {"bitfield sat",
         [](R& r) { r.bitfield("k", {R::bitfield_operation::get("u4", 0, R::overflow_type::sat)}); },
         {"BITFIELD", "k", "GET", "u4", "0", "OVERFLOW", "SAT"}},
        {"bitfield plain", [](R& r) { r.bitfield("k", {R::bitfield_operation::incrby("i8", 8, -3)}); },
         {"BITFIELD", "k", "INCRBY", "i8", "8", "-3"}},
        {"migrate", [](R& r) { r.migrate("h", 7000, "k", "0", 100, true, true, {}); },
         {"MIGRATE", "h", "7000", "k", "0", "100", "COPY", "REPLACE"}},
        {"append", [](R& r) { r.append("k", "v"); }, {"APPEND", "k", "v"}},
    });
}

TEST(RedisRequestBuilders, HashesListsAndSets) {
    // Lists come out in the order given. blpop puts the keys before the timeout and, with no keys,
    // sends only the timeout. hmset sends each field before its value. hscan and sscan add MATCH
    // only for a non-empty pattern and COUNT only for a non-zero count, so 0UL sends no COUNT.
    // hincrbyfloat uses the same six-decimal form as incrbyfloat.
    check({
        {"blpop", [](R& r) { r.blpop({"a", "b"}, 0); }, {"BLPOP", "a", "b", "0"}},
        {"blpop no keys", [](R& r) { r.blpop({}, 0); }, {"BLPOP", "0"}},
        {"lpush empty", [](R& r) { r.lpush("k", {}); }, {"LPUSH", "k"}},
        {"hincrbyfloat", [](R& r) { r.hincrbyfloat("h", "f", 2.5f); }, {"HINCRBYFLOAT", "h", "f", "2.500000"}},
        {"hmset", [](R& r) { r.hmset("h", {{"name", "ann"}, {"age", "7"}}); },
         {"HMSET", "h", "name", "ann", "age", "7"}},
        {"hscan", [](R& r) { r.hscan("h", 0); }, {"HSCAN", "h", "0"}},
        {"hscan match", [](R& r) { r.hscan("h", 0, "a*", 0UL); }, {"HSCAN", "h", "0", "MATCH", "a*"}},
        {"sscan count", [](R& r) { r.sscan("s", 7, std::string(), 100UL); }, {"SSCAN", "s", "7", "COUNT", "100"}},
        {"spop -1", [](R& r) { r.spop("s", -1); }, {"SPOP", "s", "-1"}},
        {"linsert", [](R& r) { r.linsert("l", "BEFORE", "p", "v"); }, {"LINSERT", "l", "BEFORE", "p", "v"}},
    });
}

// zcount has three overloads: doubles go out in six-decimal form, integers plain, and text such as
// "(1" or "+inf" verbatim.
TEST(RedisRequestBuilders, SortedSets) {
    // WITHSCORES comes before LIMIT. WEIGHTS appears only when weights are given, and AGGREGATE
    // only when the method is not unset. The zadd pairs come out with "10" before "9": the order
    // of the score strings compared as text, not the order they were given in.
    check({
        {"zcount double", [](R& r) { r.zcount("z", 1.5, 2.0); }, {"ZCOUNT", "z", "1.500000", "2.000000"}},
        {"zcount int", [](R& r) { r.zcount("z", 1, 2); }, {"ZCOUNT", "z", "1", "2"}},
        {"zcount text", [](R& r) { r.zcount("z", std::string("(1"), std::string("+inf")); },
         {"ZCOUNT", "z", "(1", "+inf"}},
        {"zrange scores", [](R& r) { r.zrange("z", 0, -1, true); }, {"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
        {"zrange plain", [](R& r) { r.zrange("z", 0, -1, false); }, {"ZRANGE", "z", "0", "-1"}},
        {"zrangebyscore limit", [](R& r) { r.zrangebyscore("z", 0, 10, 5UL, 2UL); },
         {"ZRANGEBYSCORE", "z", "0", "10", "LIMIT", "5", "2"}},
        {"zrangebyscore both", [](R& r) { r.zrangebyscore("z", 0, 10, 5UL, 2UL, true); },
         {"ZRANGEBYSCORE", "z", "0", "10", "WITHSCORES", "LIMIT", "5", "2"}},
        {"zrevrangebyscore", [](R& r) { r.zrevrangebyscore("z", 10, 0); }, {"ZREVRANGEBYSCORE", "z", "10", "0"}},
        {"zadd order", [](R& r) { r.zadd("z", {}, {{"9", "a"}, {"10", "b"}}); }, {"ZADD", "z", "10", "b", "9", "a"}},
        {"zinterstore", [](R& r) { r.zinterstore("d", 2, {"a", "b"}, {}, R::aggregate_method::unset); },
         {"ZINTERSTORE", "d", "2", "a", "b"}},
        {"zinterstore weights",
         [](R& r) { r.zinterstore("d", 2, {"a", "b"}, {1, 3}, R::aggregate_method::max); },
         {"ZINTERSTORE", "d", "2", "a", "b", "WEIGHTS", "1", "3", "AGGREGATE", "MAX"}},
        {"zunionstore sum", [](R& r) { r.zunionstore("d", 1, {"a"}, {}, R::aggregate_method::sum); },
         {"ZUNIONSTORE", "d", "1", "a", "AGGREGATE", "SUM"}},
        {"zscan", [](R& r) { r.zscan("z", 0, "m*", 0UL); }, {"ZSCAN", "z", "0", "MATCH", "m*"}},
    });
}

// georadius and georadiusbymember take four flags after the unit. The first and third add
// WITHCOORD and WITHHASH, and the last picks ASC when true or DESC when false. A count and a STORE
// target follow after the direction.
TEST(RedisRequestBuilders, GeoServerAndCluster) {
    const auto km = R::geo_unit::km;
    // Server and cluster commands send their subcommand as a second word, such as INFO, SETNAME,
    // OBJECT or MEET. eval sends the script, the number as given, the keys and then the arguments.
    // command_info with no names sends only COMMAND INFO.
    check({
        {"georadius", [&](R& r) { r.georadius("g", 13.361389, 38.115556, 200, km, false, false, false, false); },
         {"GEORADIUS", "g", "13.361389", "38.115556", "200.000000", "km", "DESC"}},
        {"georadius count store",
         [&](R& r) { r.georadius("g", 13.361389, 38.115556, 200, km, false, false, false, false, 5UL, "out"); },
         {"GEORADIUS", "g", "13.361389", "38.115556", "200.000000", "km", "DESC", "COUNT", "5", "STORE", "out"}},
        {"georadius storedist",
         [&](R& r) {
             // The two text arguments become the STORE and STOREDIST targets, sent in that order
             // after the direction.
             r.georadius("g", 13.361389, 38.115556, 200, km, false, false, false, false, std::string("out"),
                         std::string("d"));
         },
         {"GEORADIUS", "g", "13.361389", "38.115556", "200.000000", "km", "DESC", "STORE", "out", "STOREDIST", "d"}},
        {"georadius unit 7",
         [&](R& r) {
             // A unit value outside the named ones is sent as an empty word instead of being
             // refused, so the frame keeps its unit slot.
             r.georadius("g", 1, 2, 3, static_cast<R::geo_unit>(7), false, false, false, true);
         },
         {"GEORADIUS", "g", "1.000000", "2.000000", "3.000000", "", "ASC"}},
        {"georadiusbymember", [&](R& r) { r.georadiusbymember("g", "m", 5, km, true, false, true, true); },
         {"GEORADIUSBYMEMBER", "g", "m", "5.000000", "km", "WITHCOORD", "WITHHASH", "ASC"}},
        {"eval", [](R& r) { r.eval("s", 1, {"a", "b"}, {"x"}); }, {"EVAL", "s", "1", "a", "b", "x"}},
        {"select", [](R& r) { r.select(3); }, {"SELECT", "3"}},
        {"command_info", [](R& r) { r.command_info({"get", "set"}); }, {"COMMAND", "INFO", "get", "set"}},
        {"command_info none", [](R& r) { r.command_info({}); }, {"COMMAND", "INFO"}},
        {"client_setname", [](R& r) { r.client_setname("n"); }, {"CLIENT", "SETNAME", "n"}},
        {"debug_object", [](R& r) { r.debug_object("k"); }, {"DEBUG", "OBJECT", "k"}},
        {"cluster_meet", [](R& r) { r.cluster_meet("10.0.0.1", 7000); }, {"CLUSTER", "MEET", "10.0.0.1", "7000"}},
        {"cluster_addslots", [](R& r) { r.cluster_addslots({"1", "2"}); }, {"CLUSTER", "ADDSLOTS", "1", "2"}},
        {"cluster_count_failure_reports", [](R& r) { r.cluster_count_failure_reports("n"); },
         {"CLUSTER", "COUNT-FAILURE-REPORTS", "n"}},
        {"cluster_set_config_epoch", [](R& r) { r.cluster_set_config_epoch("3"); },
         {"CLUSTER", "SET-CONFIG-EPOCH", "3"}},
        {"cluster_setslot", [](R& r) { r.cluster_setslot("1", "NODE", "n"); },
         {"CLUSTER", "SETSLOT", "1", "NODE", "n"}},
        {"cluster_getkeysinslot", [](R& r) { r.cluster_getkeysinslot("7", 10); },
         {"CLUSTER", "GETKEYSINSLOT", "7", "10"}},
        {"cluster_failover", [](R& r) { r.cluster_failover("FORCE"); }, {"CLUSTER", "FAILOVER", "FORCE"}},
        {"cluster_reset", [](R& r) { r.cluster_reset(); }, {"CLUSTER", "RESET"}},
        {"cluster_slots", [](R& r) { r.cluster_slots(); }, {"CLUSTER", "SLOTS"}},
        {"readonly", [](R& r) { r.readonly(); }, {"READONLY"}},
    });
}

TEST(RedisRequestBuilders, ChainIntoOnePipeline) {
    R request;
    // Each builder returns the request, so chained calls queue their commands into one buffer,
    // counted and encoded back to back.
    request.append("k", "v").get("k");
    EXPECT_EQ(request.command_size(), 2);
    EXPECT_EQ(request.buffer().to_string(), resp({"APPEND", "k", "v"}) + resp({"GET", "k"}));
}

TEST(RedisRequestBuilders, NothingIsAppendedOnceTheErrorFlagIsSet) {
    R request;
    // The unclosed double quote fails the encoding and sets the error flag.
    request.add_command("GET \"k");
    ASSERT_TRUE(request.has_error());
    // Once the flag is set, builders append nothing, so neither the count nor the buffer changes.
    request.del({"a"}).select(1);
    EXPECT_EQ(request.command_size(), 0);
    EXPECT_TRUE(request.buffer().empty());
}

TEST(RedisRequestBuilders, MonitorLeavesTheMonitorFlagAlone) {
    R request;
    // monitor leaves is_moniotr false; in the command tests the flag is set by set_monitor_flag.
    request.monitor();
    EXPECT_FALSE(request.is_moniotr());
    // An aggregate value outside the enum maps to empty text, and overflow types map to upper-case
    // words, with fail giving "FAIL".
    EXPECT_EQ(request.aggregate_method_to_string(static_cast<R::aggregate_method>(9)), "");
    EXPECT_EQ(request.overflow_type_to_string(R::overflow_type::fail), "FAIL");
}

}  // namespace
}  // namespace redis
}  // namespace rpc
}  // namespace kel
