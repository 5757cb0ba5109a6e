// The MySQL client against a scripted server that misbehaves where a real
// server cannot: full 16 MiB packets that never end a message, sent as the
// greeting or as the answer to a query. The client must close the
// connection at the packet limit instead of buffering them.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "rpc/client/client.h"
#include "rpc/codec/mysql/internal/mysql_message.h"
#include "rpc/endpoint.h"
#include "support/peak_rss.h"
#include "support/scripted_server.h"

namespace kel {
namespace rpc {
namespace {

using mysql::MysqlRequest;
using mysql::MysqlResponse;

constexpr std::size_t kMostTaken = 100u << 20;
constexpr std::size_t kPushCap = 256u << 20;

// A protocol-10 greeting of a server that asks for no TLS.
std::string greeting() {
    std::string payload;
    payload.push_back(10);
    payload += std::string("5.5.5-10.11-test") + '\0';
    payload += std::string("\x05\x00\x00\x00", 4);  // connection id
    payload += "abcdefgh";
    payload.push_back('\0');
    payload += std::string("\xfe\xf7", 2);  // capabilities, low half
    payload.push_back(0x21);                // character set
    payload += std::string("\x02\x00", 2);  // status
    payload += std::string("\xff\x81", 2);  // capabilities, high half
    payload.push_back(21);                  // auth data length
    payload += std::string(10, '\0');
    payload += "ABCDEFGHIJKL";
    payload.push_back('\0');
    payload += std::string("mysql_native_password") + '\0';
    std::string packet;
    packet.push_back(static_cast<char>(payload.size()));
    packet.push_back(0);
    packet.push_back(0);
    packet.push_back(0);
    return packet + payload;
}

// Full packets of 0xFFFFFF bytes, sequence ids counting from `seq`, until
// the client closes or kPushCap is reached.
void push_full_packets(kel_test::ScriptedConnection& c, uint8_t seq, std::atomic<std::size_t>& pushed) {
    const std::string payload(0xFFFFFF, 'x');
    while (pushed.load() < kPushCap) {
        const std::string head{'\xff', '\xff', '\xff', static_cast<char>(seq++)};
        if (!c.write(head) || !c.write(payload)) {
            return;
        }
        pushed += head.size() + payload.size();
    }
}

struct Flood {
    const char* name;
    bool after_greeting;
};

class MysqlHostileServer : public ::testing::TestWithParam<Flood> {};

TEST_P(MysqlHostileServer, EndlessPacketsAreCutAtThePacketLimit) {
    const Flood flood = GetParam();
    std::atomic<std::size_t> pushed{0};
    std::promise<bool> closed;
    std::future<bool> closed_seen = closed.get_future();
    kel_test::ScriptedServer server([&](kel_test::ScriptedConnection& c, int index) {
        if (index != 0) {
            c.wait_closed(std::chrono::seconds(10));
            return;
        }
        uint8_t seq = 0;
        if (flood.after_greeting) {
            if (!c.write(greeting())) {
                return;
            }
            // The query: a 4-byte header and its payload.
            const std::string head = c.read(4);
            if (head.size() != 4) {
                return;
            }
            const std::size_t length = static_cast<uint8_t>(head[0]) | (static_cast<uint8_t>(head[1]) << 8) |
                                       (static_cast<std::size_t>(static_cast<uint8_t>(head[2])) << 16);
            c.read(length);
            seq = 1;
        }
        push_full_packets(c, seq, pushed);
        closed.set_value(c.wait_closed(std::chrono::seconds(10)));
    });
    ASSERT_NE(server.port(), 0);
    auto client = std::make_unique<Client>(std::string("mysql.hostile.") + flood.name, false, 1, 0,
                                           kLoadBalanceRoundRobin, nullptr, 0);
    client->start(5000, 3000);
    const Endpoint ep = endpoint_from_string("tcp://127.0.0.1:" + std::to_string(server.port()) + "|mysql");

    kel_test::PeakRss rss;
    auto request = std::make_shared<MysqlRequest>();
    request->set_command("SELECT 1");
    Option option;
    option.set_timeout_interval(30000);
    bool ok = false;
    try {
        kel::Try<MysqlResponse> result = client->call<MysqlResponse, MysqlRequest>("query", request, ep, option)
                                             .wait(std::chrono::milliseconds(60000));
        result.check();
        ok = true;
    } catch (const std::exception&) {
    }
    // Seen while the client still lives: the limit itself closed it.
    ASSERT_EQ(closed_seen.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    RecordProperty("rss_growth_kib", std::to_string(rss.growth_kib()));
    RecordProperty("bytes_pushed", std::to_string(pushed.load()));
    EXPECT_TRUE(closed_seen.get()) << "the connection stayed open";
    EXPECT_FALSE(ok) << "a message cut at the limit was taken as the reply";
    EXPECT_LT(pushed.load(), kMostTaken) << "the client read on past the packet limit";
}

void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Phases, MysqlHostileServer,
                         ::testing::Values(Flood{"AsTheGreeting", false}, Flood{"AsTheAnswerToAQuery", true}),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rpc
}  // namespace kel
