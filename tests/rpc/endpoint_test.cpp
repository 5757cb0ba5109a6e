#include "rpc/endpoint.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "core/fs/path.h"
#include "support/temp_root.h"

namespace kel {
namespace rpc {
namespace {

// One parse expectation: the input text, then the expected communication type, ip, port and
// protocol as enum ints, plus the multi-bind flag.
struct ReadCase {
    std::string text;
    int type;
    std::string ip;
    int port;
    int protocol;
    bool multi_bind;
};

// Parses the text once and checks all five fields against the row; EXPECT rather than ASSERT lets
// every mismatching field be reported.
void expect_endpoint(const ReadCase& c) {
    const Endpoint ep = endpoint_from_string(c.text);
    EXPECT_EQ(static_cast<int>(ep.communication_type()), c.type) << c.text;
    EXPECT_EQ(ep.ip(), c.ip) << c.text;
    EXPECT_EQ(ep.port(), c.port) << c.text;
    EXPECT_EQ(static_cast<int>(ep.protocol()), c.protocol) << c.text;
    EXPECT_EQ(ep.is_multi_bind(), c.multi_bind) << c.text;
}

TEST(EndpointFromString, EverySchemeAndAddressForm) {
    // Type numbers follow the scheme prefix as the rows show: tcp 0, udp 1, ssl 2, ipc 3, inproc
    // 4, kcp 6. Ipc and inproc keep the whole address as ip with port 0. The 99999999999 row
    // exceeds int range, and its expected port is 0.
    const std::vector<ReadCase> cases = {
        {"tcp://127.0.0.1:8091", 0, "127.0.0.1", 8091, 0, false},
        {"udp://127.0.0.1:8091|http", 1, "127.0.0.1", 8091, 1, false},
        {"ssl://10.1.2.3:443|ws", 2, "10.1.2.3", 443, 7, false},
        {"kcp://127.0.0.1:9000|default_json", 6, "127.0.0.1", 9000, 4, false},
        {"ipc://some/where|dummy", 3, "some/where", 0, 6, false},
        {"inproc://my.service", 4, "my.service", 0, 0, false},
        // Exactly 9 characters pass the length test; 8 do not.
        {"tcp://a:1", 0, "127.0.0.1", 1, 0, false},
        {"tcp://a:", 0, "", 0, 0, false},
        // Too short, no "//", unknown scheme: the default endpoint.
        {"", 0, "", 0, 0, false},
        {"tcp:127.0.0.1:80", 0, "", 0, 0, false},
        {"http://127.0.0.1:80", 0, "", 0, 0, false},
        // Only the prefix is tested.
        {"tcpx-y//127.0.0.1:80", 0, "127.0.0.1", 80, 0, false},
        {"udpish://127.0.0.1:80", 1, "127.0.0.1", 80, 0, false},
        // Nothing after "//": only the type.
        {"udp://////", 1, "", 0, 0, false},
        // No ":" in an address endpoint: only the type, the protocol is ignored.
        {"tcp://127.0.0.1|http", 0, "", 0, 0, false},
        // Loopback names, with anything after them before the last ":".
        {"tcp://localhost:80", 0, "127.0.0.1", 80, 0, false},
        {"tcp://localhost.localdomain:80", 0, "127.0.0.1", 80, 0, false},
        {"tcp://loopback0:81", 0, "127.0.0.1", 81, 0, false},
        // A host that is neither an address nor a loopback name names an
        // interface; no interface reports addresses, so loopback stands in.
        {"tcp://eth0:8080", 0, "127.0.0.1", 8080, 0, false},
        {"tcp://example.org:8080", 0, "127.0.0.1", 8080, 0, false},
        // IPv6 literals keep their colons: only the last ":" splits.
        {"tcp://::1:8091|grpc", 0, "::1", 8091, 9, false},
        {"tcp://fe80::1:2:3:4:99", 0, "fe80::1:2:3:4", 99, 0, false},
        // Ports are read as stoi does, without range checks.
        {"tcp://127.0.0.1:abc", 0, "127.0.0.1", 0, 0, false},
        {"tcp://127.0.0.1: 42x", 0, "127.0.0.1", 42, 0, false},
        {"tcp://127.0.0.1:-5", 0, "127.0.0.1", -5, 0, false},
        {"tcp://127.0.0.1:70000", 0, "127.0.0.1", 70000, 0, false},
        {"tcp://127.0.0.1:99999999999", 0, "127.0.0.1", 0, 0, false},
        // A third "|" piece is ignored; an empty protocol piece too.
        {"tcp://127.0.0.1:1|http|ws", 0, "127.0.0.1", 1, 1, false},
        {"tcp://127.0.0.1:1|", 0, "127.0.0.1", 1, 0, false},
        // An empty address still takes the protocol.
        {"tcp://|redis", 0, "", 0, 3, false},
    };
    // Each row runs independently, so one run lists every failing text.
    for (const auto& c : cases) {
        expect_endpoint(c);
    }
}

TEST(EndpointFromString, EveryProtocolNameInAnyCase) {
    // Each name is tried as written, upper-cased, and as the protocol piece of a full endpoint.
    // Names mapping to 0 ("default", "unknown", "") are left out of the reverse check, because
    // several names share 0 and writing can give only one of them.
    const std::vector<std::pair<std::string, int>> names = {
        {"http", 1},     {"inner_http", 2}, {"redis", 3},      {"default_json", 4},
        {"memcache", 5}, {"dummy", 6},      {"ws", 7},         {"gw", 8},
        {"grpc", 9},     {"mysql", 10},     {"dynamic_load", 99}, {"dynamic", 100},
        {"default", 0},  {"unknown", 0},    {"", 0},
    };
    for (const auto& n : names) {
        EXPECT_EQ(static_cast<int>(protocol_from_string(n.first)), n.second) << n.first;
        // An upper-cased copy shows the lookup ignores case.
        std::string upper = n.first;
        for (auto& ch : upper) {
            ch = static_cast<char>(toupper(ch));
        }
        EXPECT_EQ(static_cast<int>(protocol_from_string(upper)), n.second) << upper;
        // The same name through the full parser shows the "|" piece uses the same case-insensitive
        // lookup.
        const Endpoint ep = endpoint_from_string("tcp://127.0.0.1:1|" + upper);
        EXPECT_EQ(static_cast<int>(ep.protocol()), n.second) << upper;
        if (n.second != 0) {
            EXPECT_EQ(protocol_to_string(static_cast<ProtocolType>(n.second)), n.first);
        }
    }
    // Mixed case is checked as well as all-lower and all-upper.
    EXPECT_EQ(static_cast<int>(protocol_from_string("Inner_Http")), 2);
    EXPECT_EQ(protocol_to_string(kProtocolDefault), "default");
    // 50 has no name in the table and is written as "default", the same as 0.
    EXPECT_EQ(protocol_to_string(static_cast<ProtocolType>(50)), "default");
}

// A "*" host sets the multi-bind flag and replaces the host with an IPv4 address. Only the form of
// that address is checked, because which address is chosen depends on the machine.
TEST(EndpointFromString, StarHostBindsToTheLocalAddressTowardTheMulticastGroup) {
    const Endpoint ep = endpoint_from_string("tcp://*:8091");
    EXPECT_TRUE(ep.is_multi_bind());
    EXPECT_TRUE(is_ip_v4(ep.ip().c_str())) << ep.ip();
    EXPECT_EQ(ep.port(), 8091);
    EXPECT_FALSE(endpoint_from_string("tcp://127.0.0.1:8091").is_multi_bind());
}

TEST(EndpointFromString, UdsPathsAreAbsoluteRelativeOrGenerated) {
    // Relative uds paths are expected to be joined to this module path by plain concatenation, so
    // it must be non-empty and end in '/'.
    const std::string module = util::get_current_module_path();
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(module.back(), '/');
    expect_endpoint({"uds:///tmp/kel/a.sock|default", 5, "/tmp/kel/a.sock", 0, 0, false});
    expect_endpoint({"uds://run/a.sock", 5, module + "run/a.sock", 0, 0, false});
    // "*" alone is too short; with a protocol piece it makes a fresh path.
    expect_endpoint({"uds://*", 0, "", 0, 0, false});
    const Endpoint a = endpoint_from_string("uds://*|default");
    const Endpoint b = endpoint_from_string("uds://*|default");
    EXPECT_EQ(a.communication_type(), kCommunicationUds);
    EXPECT_EQ(a.ip().rfind(module + "uds_", 0), 0u) << a.ip();
    // A generated name is the module path, "uds_" (4 characters) and 36 more. For a module path
    // "/opt/bin/" of length 9 that is 49 characters.
    EXPECT_EQ(a.ip().size(), module.size() + 4 + 36);
    // Two parses of identical text differ, so each call makes a new name.
    EXPECT_NE(a.ip(), b.ip());
}

TEST(EndpointToString, WritesSchemeAddressAndProtocolName) {
    struct Case {
        int type;
        std::string ip;
        int port;
        int protocol;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "127.0.0.1", 8091, 0, "tcp://127.0.0.1:8091|default"},
        {1, "127.0.0.1", 53, 1, "udp://127.0.0.1:53|http"},
        {2, "10.0.0.1", 443, 9, "ssl://10.0.0.1:443|grpc"},
        {6, "127.0.0.1", 7, 8, "kcp://127.0.0.1:7|gw"},
        {3, "/run/x", 0, 0, "ipc:///run/x|default"},
        {4, "svc", 12, 6, "inproc://svc|dummy"},
        {5, "/tmp/s.sock", 3, 2, "uds:///tmp/s.sock|inner_http"},
        // Values outside the enum are written as ssl.
        {9, "1.2.3.4", 5, 100, "ssl://1.2.3.4:5|dynamic"},
        {0, "::1", 80, 99, "tcp://::1:80|dynamic_load"},
        {0, "", 0, 42, "tcp://:0|default"},
    };
    for (const auto& c : cases) {
        Endpoint ep;
        ep.set_communication_type(static_cast<CommunicationType>(c.type));
        ep.set_ip(c.ip);
        ep.set_port(c.port);
        ep.set_protocol(static_cast<ProtocolType>(c.protocol));
        EXPECT_EQ(endpoint_to_string(ep), c.text);
    }
}

TEST(EndpointToString, ReadingTheTextBackGivesTheSameEndpoint) {
    // Every text is already in written form (lower-case name, protocol piece present), so writing
    // gives it back unchanged. The relative ipc path shows ipc, unlike uds, keeps its address as
    // given.
    for (const char* text : {"tcp://127.0.0.1:8091|default", "udp://10.0.0.2:53|redis",
                             "ssl://::1:443|ws", "kcp://127.0.0.1:1|mysql",
                             "inproc://a.b|gw", "ipc://x/y|memcache", "uds:///tmp/z.sock|grpc"}) {
        const Endpoint ep = endpoint_from_string(text);
        EXPECT_EQ(endpoint_to_string(ep), text);
        EXPECT_TRUE(endpoint_from_string(endpoint_to_string(ep)) == ep);
    }
}

TEST(EndpointTests, AddressClassification) {
    struct Case {
        const char* text;
        bool address, v4, v6, multicast, loopback;
    };
    // 127.x.x.x counts as loopback, 224 to 239 as multicast, and 240 and broadcast as neither. A
    // scope suffix ("%1") still counts as IPv6, and host names are not addresses.
    const std::vector<Case> cases = {
        {"127.0.0.1", true, true, false, false, true},
        {"127.200.3.4", true, true, false, false, true},
        {"10.0.0.1", true, true, false, false, false},
        {"224.0.0.1", true, true, false, true, false},
        {"239.255.0.1", true, true, false, true, false},
        {"240.0.0.1", true, true, false, false, false},
        {"255.255.255.255", true, true, false, false, false},
        {"::1", true, false, true, false, true},
        {"::2", true, false, true, false, false},
        {"ff02::1", true, false, true, true, false},
        {"fe80::1%1", true, false, true, false, false},
        {"localhost", false, false, false, false, false},
        {"1.2.3", false, false, false, false, false},
        {"", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ip_address(c.text), c.address) << c.text;
        EXPECT_EQ(is_ip_v4(c.text), c.v4) << c.text;
        EXPECT_EQ(is_ip_v6(c.text), c.v6) << c.text;
        EXPECT_EQ(is_ip_multicast(c.text), c.multicast) << c.text;
        EXPECT_EQ(is_ip_loopback(c.text), c.loopback) << c.text;
    }
    // A null pointer is accepted and gives false.
    EXPECT_FALSE(is_ip_address(nullptr));
}

TEST(EndpointTests, ValidityAndPortMeaning) {
    struct Case {
        std::string text;
        bool valid;
        bool invalid_port;
    };
    // For tcp, port 0 and negative ports are invalid, yet is_invalid_port stays false. For uds,
    // ipc and inproc it is true whatever the port, and the endpoint counts as valid with port 0,
    // so is_invalid_port depends on the type, not the value.
    const std::vector<Case> cases = {
        {"tcp://127.0.0.1:1", true, false},
        {"tcp://127.0.0.1:0", false, false},
        {"tcp://127.0.0.1:-1", false, false},
        {"udp://|http", false, false},
        {"uds:///tmp/x.sock", true, true},
        {"ipc://p|default", true, true},
        {"inproc://svc", true, true},
    };
    for (const auto& c : cases) {
        const Endpoint ep = endpoint_from_string(c.text);
        EXPECT_EQ(is_valid_endpoint(ep), c.valid) << c.text;
        EXPECT_EQ(is_invalid_port(ep), c.invalid_port) << c.text;
    }
    // A uds endpoint with an empty path is invalid, so uds validity rests on the path rather than
    // the port.
    Endpoint uds_no_path;
    uds_no_path.set_communication_type(kCommunicationUds);
    EXPECT_FALSE(is_valid_endpoint(uds_no_path));
}

TEST(EndpointTests, EqualityAndHashUseTypeIpPortAndProtocolOnly) {
    Endpoint a = endpoint_from_string("tcp://127.0.0.1:8091|http");
    Endpoint b = a;
    // The copy differs only in fields outside type, ip, port and protocol. Equality, std::hash and
    // set lookup must all still match the original.
    b.set_stub_channel_num(4);
    b.set_is_multi_bind(true);
    b.set_required_auth(true);
    b.set_host("example");
    EXPECT_TRUE(a == b);
    EXPECT_EQ(std::hash<Endpoint>()(a), std::hash<Endpoint>()(b));
    std::unordered_set<Endpoint> set{a};
    EXPECT_EQ(set.count(b), 1u);
    for (const char* other : {"udp://127.0.0.1:8091|http", "tcp://127.0.0.2:8091|http",
                              "tcp://127.0.0.1:8092|http", "tcp://127.0.0.1:8091|ws"}) {
        EXPECT_TRUE(a != endpoint_from_string(other)) << other;
    }
    // Worked hash: port 8091*4 = 32364, type tcp 0*2 = 0, protocol http 1. 32364 ^ 0 ^ 1 = 32365,
    // and shifted left once that is 64730, which is XORed with the ip string's hash.
    const size_t mixed = ((8091u * 4) ^ (0u * 2) ^ 1u) << 1;
    EXPECT_EQ(endpoint_hash(a), std::hash<std::string>()("127.0.0.1") ^ mixed);
}

// Each test gets its own directory. TearDown unlinks both file names the tests may create,
// ignoring whichever is absent, and rmdir works once the directory is empty.
class UdsEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kel_test::make_temp_dir("kel_uds_");
        // An ASSERT in SetUp skips the test body when no directory could be made.
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        unlink((m_dir + "/kel.sock").c_str());
        unlink((m_dir + "/keep").c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_F(UdsEndpointTest, ParsingLeavesAnExistingFileAlone) {
    const std::string path = m_dir + "/keep";
    // The temporary stream writes and closes at the end of the statement, so the file exists
    // before parsing.
    std::ofstream(path) << "data";
    const Endpoint ep = endpoint_from_string("uds://" + path + "|default");
    EXPECT_EQ(ep.ip(), path);
    struct stat st;
    // stat returning 0 shows the file survived the parse.
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "reading an endpoint must not delete files";
}

TEST_F(UdsEndpointTest, ParsedEndpointIsBoundAndConnectedToForReal) {
    const Endpoint ep = endpoint_from_string("uds://" + m_dir + "/kel.sock|default");
    ASSERT_TRUE(is_valid_endpoint(ep));
    ASSERT_EQ(ep.communication_type(), kCommunicationUds);

    asio::io_context context;
    // The parsed ip is used directly as the socket path, so the bind fails if parsing changed it.
    asio::local::stream_protocol::endpoint address(ep.ip());
    // The acceptor binds and listens here. The fresh directory means kel.sock does not exist yet,
    // which binding needs.
    asio::local::stream_protocol::acceptor acceptor(context, address);
    asio::local::stream_protocol::socket client(context);
    // connect completes before accept because the listening backlog queues the connection, so one
    // thread is enough.
    client.connect(address);
    asio::local::stream_protocol::socket server(context);
    acceptor.accept(server);

    const std::string ping = "ping over " + endpoint_to_string(ep);
    asio::write(client, asio::buffer(ping));
    std::string received(ping.size(), '\0');
    // asio::read fills the whole buffer, so the comparison sees every byte written.
    asio::read(server, asio::buffer(&received[0], received.size()));
    EXPECT_EQ(received, ping);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
