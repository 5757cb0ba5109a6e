// The Redis client against a scripted server that misbehaves where a real
// redis-server cannot: replies that claim more than the packet limit, nest
// too deep, use a marker the client does not speak, or never end. The
// client must fail the call with DecodeFail, close the
// connection instead of buffering, and serve the next call on a new one.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/client/client.h"
#include "rpc/codec/redis/redis_request.h"
#include "rpc/codec/redis/redis_response.h"
#include "rpc/endpoint.h"
#include "rpc/rpc_exception.h"
#include "support/peak_rss.h"
#include "support/scripted_server.h"

namespace kel {
namespace rpc {
namespace {

using redis::RedisRequest;
using redis::RedisResponse;

constexpr const char* kPing = "*1\r\n$4\r\nPING\r\n";
constexpr std::size_t kChunk = 1 << 20;
// What a hostile server may push before the client must have closed: the
// packet limit (64 MiB) and the socket buffers, with room to spare.
constexpr std::size_t kMostTaken = 100u << 20;
// Where a script stops pushing when the client never closes.
constexpr std::size_t kPushCap = 256u << 20;

struct Outcome {
    bool ok = false;
    int code = 0;
    std::string text;
    RedisResponse response;
};

// `timeout_ms` 0 takes the client's.
Outcome ping(Client& client, const Endpoint& ep, int timeout_ms = 0) {
    Outcome out;
    auto request = std::make_shared<RedisRequest>();
    request->ping();
    Option option;
    if (timeout_ms != 0) {
        option.set_timeout_interval(timeout_ms);
    }
    try {
        kel::Try<RedisResponse> result =
            client.call<RedisResponse, RedisRequest>("default_method", request, ep, option)
                .wait(std::chrono::milliseconds(60000));
        result.check();
        out.response = std::move(result.value());
        out.ok = true;
    } catch (const std::system_error& e) {
        out.code = e.code().value();
        out.text = e.what();
    }
    return out;
}

std::unique_ptr<Client> make_client(const std::string& name) {
    auto client = std::make_unique<Client>(name, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    // A call that hangs ends by its time-out, so a client that waits
    // instead of refusing fails the test with Timeout, not by hanging.
    client->start(5000, 3000);
    return client;
}

Endpoint endpoint_of(int port) { return endpoint_from_string("tcp://127.0.0.1:" + std::to_string(port) + "|redis"); }

// Pushes `filler` after `head` until the client closes or kPushCap is
// reached; `pushed` gets the bytes written.
void push_until_closed(kel_test::ScriptedConnection& c, const std::string& head, char filler,
                       std::atomic<std::size_t>& pushed) {
    if (!c.write(head)) {
        return;
    }
    pushed += head.size();
    const std::string chunk(kChunk, filler);
    while (pushed.load() < kPushCap && c.write(chunk)) {
        pushed += chunk.size();
    }
}

struct HostileCase {
    const char* name;
    std::string head;
    char filler;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
        s += "*1\r\n";
    }
    return s;
}

class RedisHostileServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(RedisHostileServer, TheCallFailsTheConnectionClosesAndTheNextCallIsServed) {
    const HostileCase& hostile = GetParam();
    std::atomic<std::size_t> pushed{0};
    // Whether the refused connection was closed by the client, once its
    // script has seen the end.
    std::promise<bool> closed;
    std::future<bool> closed_seen = closed.get_future();
    kel_test::ScriptedServer server([&](kel_test::ScriptedConnection& c, int index) {
        if (c.read(14) != kPing) {
            return;
        }
        if (index == 0) {
            push_until_closed(c, hostile.head, hostile.filler, pushed);
            closed.set_value(c.wait_closed(std::chrono::seconds(10)));
            return;
        }
        c.write("+PONG\r\n");
        c.wait_closed(std::chrono::seconds(10));
    });
    ASSERT_NE(server.port(), 0);
    auto client = make_client(std::string("redis.hostile.") + hostile.name);
    const Endpoint ep = endpoint_of(server.port());

    kel_test::PeakRss rss;
    // Time enough to read up to the limit on a loaded machine: a refusal,
    // not the time-out, must end the call.
    Outcome refused = ping(*client, ep, 30000);
    RecordProperty("rss_growth_kib", std::to_string(rss.growth_kib()));
    RecordProperty("bytes_pushed", std::to_string(pushed.load()));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, DecodeFail) << refused.text;
    EXPECT_LT(pushed.load(), kMostTaken) << "the client kept reading what it could never use";

    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Outcome next = ping(*client, ep);
        served = next.ok && next.response.reply(0).text() == "PONG";
        if (!served) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(served) << "no call was served after the refusal";
    // Seen while the client still lives: the refusal itself closed it.
    ASSERT_EQ(closed_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(closed_seen.get()) << "the refused connection stayed open";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RedisHostileServer,
    ::testing::Values(HostileCase{"BulkOf2Pow40", "$1099511627776\r\n", 'x'},
                      HostileCase{"BulkOverThePacketLimit", "$67108865\r\n", 'x'},
                      HostileCase{"ArrayOf2Pow40", "*1099511627776\r\n", '+'},
                      HostileCase{"NestedPast512", nested(600), 'x'},
                      HostileCase{"Resp3Push", ">3\r\n$7\r\nmessage\r\n", 'x'},
                      HostileCase{"SimpleStringWithoutEnd", "+", 'a'}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rpc
}  // namespace kel
