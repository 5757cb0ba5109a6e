// The Memcache client against a scripted server that misbehaves where a
// real memcached cannot: a stale reply before the real one, a body length
// it could never send, and a flood of packets nobody asked for. The call
// gets its own reply or fails with DecodeFail; the client never buffers
// what it cannot use, and its next call is served.

#include <atomic>
#include <chrono>
#include <future>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/client/client.h"
#include "rpc/codec/memcache/memcache_request.h"
#include "rpc/codec/memcache/memcache_response.h"
#include "rpc/endpoint.h"
#include "rpc/rpc_exception.h"
#include "support/peak_rss.h"
#include "support/scripted_server.h"

namespace kel {
namespace rpc {
namespace {

using memcache::MemcacheRequest;
using memcache::MemcacheResponse;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kMostTaken = 100u << 20;
constexpr std::size_t kPushCap = 256u << 20;

uint32_t be32_at(const std::string& s, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads one request packet; its opaque, or -1 when none came.
int64_t read_request(kel_test::ScriptedConnection& c) {
    const std::string header = c.read(24);
    if (header.size() != 24) {
        return -1;
    }
    const uint32_t body = be32_at(header, 8);
    if (c.read(body).size() != body) {
        return -1;
    }
    return be32_at(header, 12);
}

// A get hit as a server writes it: flags 0 and `value`.
std::string get_reply(const std::string& value, uint32_t opaque, uint32_t body_length = 0) {
    std::string p(24, '\0');
    p[0] = static_cast<char>(0x81);
    p[4] = 4;
    const uint32_t body = body_length != 0 ? body_length : static_cast<uint32_t>(4 + value.size());
    for (int i = 0; i < 4; ++i) {
        p[8 + i] = static_cast<char>(body >> (24 - 8 * i));
        p[12 + i] = static_cast<char>(opaque >> (24 - 8 * i));
    }
    return p + std::string(4, '\0') + value;
}

struct Outcome {
    bool ok = false;
    int code = 0;
    std::string text;
    std::string value;
};

// `timeout_ms` 0 takes the client's.
Outcome get(Client& client, const Endpoint& ep, int timeout_ms = 0) {
    Outcome out;
    auto request = std::make_shared<MemcacheRequest>();
    request->get("k");
    Option option;
    if (timeout_ms != 0) {
        option.set_timeout_interval(timeout_ms);
    }
    try {
        kel::Try<MemcacheResponse> result =
            client.call<MemcacheResponse, MemcacheRequest>("default_method", request, ep, option)
                .wait(std::chrono::milliseconds(60000));
        result.check();
        MemcacheResponse response = std::move(result.value());
        out.ok = response.pop_get(&out.value, nullptr, nullptr);
        out.text = response.error_text();
    } catch (const std::system_error& e) {
        out.code = e.code().value();
        out.text = e.what();
    }
    return out;
}

std::unique_ptr<Client> make_client(const std::string& name) {
    auto client = std::make_unique<Client>(name, false, 1, 0, kLoadBalanceRoundRobin, nullptr, 0);
    client->start(5000, 3000);
    return client;
}

Endpoint endpoint_of(int port) {
    return endpoint_from_string("tcp://127.0.0.1:" + std::to_string(port) + "|memcache");
}

TEST(MemcacheHostileServer, AStaleReplyBeforeTheRealOneIsNotTheAnswer) {
    kel_test::ScriptedServer server([](kel_test::ScriptedConnection& c, int) {
        for (;;) {
            const int64_t opaque = read_request(c);
            if (opaque < 0) {
                return;
            }
            const uint32_t mine = static_cast<uint32_t>(opaque);
            c.write(get_reply("stale", 0) + get_reply("stale", mine + 7) + get_reply("fresh", mine));
        }
    });
    auto client = make_client("memcache.hostile.stale");
    const Endpoint ep = endpoint_of(server.port());
    for (int i = 0; i < 3; ++i) {
        Outcome out = get(*client, ep);
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.value, "fresh");
    }
}

TEST(MemcacheHostileServer, ABodyOf4GiBFailsTheCallAndTheNextCallIsServed) {
    std::atomic<std::size_t> pushed{0};
    // Whether the refused connection was closed by the client, once its
    // script has seen the end.
    std::promise<bool> closed;
    std::future<bool> closed_seen = closed.get_future();
    kel_test::ScriptedServer server([&](kel_test::ScriptedConnection& c, int index) {
        const int64_t opaque = read_request(c);
        if (opaque < 0) {
            return;
        }
        if (index == 0) {
            const std::string head = get_reply("", static_cast<uint32_t>(opaque), 0xFFFFFFFFu);
            if (c.write(head)) {
                const std::string chunk(kChunk, 'x');
                while (pushed.load() < kPushCap && c.write(chunk)) {
                    pushed += chunk.size();
                }
            }
            closed.set_value(c.wait_closed(std::chrono::seconds(10)));
            return;
        }
        c.write(get_reply("served", static_cast<uint32_t>(opaque)));
        c.wait_closed(std::chrono::seconds(10));
    });
    auto client = make_client("memcache.hostile.huge");
    const Endpoint ep = endpoint_of(server.port());
    kel_test::PeakRss rss;
    Outcome refused = get(*client, ep, 30000);
    RecordProperty("rss_growth_kib", std::to_string(rss.growth_kib()));
    RecordProperty("bytes_pushed", std::to_string(pushed.load()));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, DecodeFail) << refused.text;
    EXPECT_LT(pushed.load(), kMostTaken) << "the client kept reading what it could never use";
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Outcome next = get(*client, ep);
        served = next.ok && next.value == "served";
        if (!served) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(served);
    // Seen while the client still lives: the refusal itself closed it.
    ASSERT_EQ(closed_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(closed_seen.get()) << "the refused connection stayed open";
}

// 64 MiB of packets nobody asked for, sent to an idle client, are dropped
// as they come; the next call still gets its own reply.
TEST(MemcacheHostileServer, AFloodOfUnaskedPacketsIsDroppedAndTheNextCallAnswered) {
    constexpr std::size_t kUnasked = 64u << 20;
    std::atomic<std::size_t> pushed{0};
    kel_test::ScriptedServer server([&](kel_test::ScriptedConnection& c, int) {
        int64_t opaque = read_request(c);
        if (opaque < 0) {
            return;
        }
        c.write(get_reply("first", static_cast<uint32_t>(opaque)));
        std::string chunk;
        while (chunk.size() < kChunk) {
            chunk += get_reply("unasked", 0);
        }
        while (pushed.load() < kUnasked && c.write(chunk)) {
            pushed += chunk.size();
        }
        opaque = read_request(c);
        if (opaque >= 0) {
            c.write(get_reply("second", static_cast<uint32_t>(opaque)));
        }
        c.wait_closed(std::chrono::seconds(10));
    });
    auto client = make_client("memcache.hostile.flood");
    const Endpoint ep = endpoint_of(server.port());
    Outcome first = get(*client, ep);
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value, "first");
    // Answered once the client has read through the flood.
    Outcome second = get(*client, ep, 30000);
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(second.value, "second");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
