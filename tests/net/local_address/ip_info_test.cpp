/*
 * Tests the local address helpers. get_local_ip(group) is run through a separate probe program
 * inside a new user and network namespace made by unshare, so each test controls the interfaces
 * and routes the probe sees. The other tests call the list, classification and endpoint functions
 * in process. probe_in_namespace parses the probe's RESULT line and keeps the full output for
 * failure messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/base/ip_info.h"
#include "net/ssl/peer_support.h"

namespace {

using kel::net::test::peer_process;

// Runs the probe helper in a fresh user and network namespace after `setup`
// (shell commands run in the namespace); its address and elapsed time.
struct probe_result {
    std::string address;
    // Stays -1 when no RESULT line was read.
    long long ms = -1;
    std::string output;
};

probe_result probe_in_namespace(const std::string& setup, const std::string& group, const std::string& timeout = "") {
    // set -e ends the shell if any setup command fails. lo is brought up first, the group is
    // single-quoted, an empty timeout adds no argument, and 2>&1 merges the probe's warnings into
    // the output that is read.
    const std::string script = "set -e; ip link set lo up; " + setup + "; exec " + KEL_LOCAL_IP_PROBE + " '" + group +
                               "' " + timeout + " 2>&1";
    peer_process process({"unshare", "-rn", "/bin/sh", "-c", script});
    probe_result result;
    for (;;) {
        std::string line = process.read_line(10000);
        if (line.empty() && process.at_end()) {
            break;
        }
        result.output += line + "\n";
        const auto at = line.find("RESULT ");
        if (at != std::string::npos) {
            line = line.substr(at);
            const auto space = line.find(' ', 7);
            result.address = line.substr(7, space - 7);
            result.ms = std::stoll(line.substr(space + 1));
            break;
        }
        if (line.empty()) {
            break;
        }
    }
    // Reaps the unshare process, waiting at most 5000 ms.
    process.wait_exit(5000);
    return result;
}

// A veth pair whose end v0 holds 10.9.8.7/24 and carries the multicast route.
const char* const kMulticastSetup =
    "ip link add v0 type veth peer name v1; ip addr add 10.9.8.7/24 dev v0; ip link set v1 up; ip link set v0 up; "
    "ip route add 224.0.0.0/4 dev v0";

TEST(LocalAddress, ProbeFindsTheInterfaceOfTheMulticastRoute) {
    auto r = probe_in_namespace(kMulticastSetup, "239.255.0.1");
    // An empty address means no RESULT line arrived, usually because the namespace could not be
    // created.
    ASSERT_FALSE(r.address.empty()) << "network namespaces not usable here: " << r.output;
    EXPECT_EQ(r.address, "10.9.8.7") << r.output;
}

// Every failure gives 127.0.0.1 with the warning line, within the probe's
// bound.
TEST(LocalAddress, FailuresFallBackToLoopback) {
    struct Case {
        const char* what;
        const char* setup;
        std::string group;
        std::string timeout;
        const char* text;
    };
    const Case cases[] = {
        {"no multicast route", "true", "239.255.0.1", "", "get_local_ip() failed:set_option"},
        {"not an address", kMulticastSetup, "not-a-group", "", "get_local_ip() failed:"},
        {"IPv6 group", kMulticastSetup, "ff02::1", "", "get_local_ip() failed:set_option"},
        {"probe not back in time", kMulticastSetup, "239.255.0.1", "0", "get_local_ip() failed:receive_from"},
    };
    for (const auto& c : cases) {
        auto r = probe_in_namespace(c.setup, c.group, c.timeout);
        EXPECT_EQ(r.address, "127.0.0.1") << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << c.what << "\n" << r.output;
        EXPECT_LT(r.ms, 3000) << c.what;
    }
}

TEST(LocalAddress, InterfaceListsReportNoEntries) {
    std::vector<std::string> ips{"a", "b"};
    std::vector<std::string> macs;
    // Nothing is added: with two entries already present the call returns 2 and the size stays at
    // 2. With empty vectors each variant returns 0.
    EXPECT_EQ(kel::net::get_local_ip(ips, "*"), 2);
    EXPECT_EQ(ips.size(), 2u);
    std::vector<std::string> none;
    EXPECT_EQ(kel::net::get_local_ip(none, "eth0"), 0);
    EXPECT_EQ(kel::net::get_local_ip_mac(none, macs, "lo"), 0);
    EXPECT_EQ(kel::net::get_local_mac(macs, "lo"), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(macs.empty());
}

TEST(LocalAddress, PrivateAndLoopbackAddresses) {
    struct Case {
        const char* text;
        bool lan;
    };
    const Case cases[] = {
        {"172.31.255.255", true}, {"::ffff:192.168.1.1", true}, {"fe80::1", true}, {"fec0::1", true},
        {"::1", true},            {"10.1.2.3", true},           {"127.0.0.1", true}, {"172.32.0.1", false},
        {"2001:db8::1", false},   {"8.8.8.8", false},           {"::ffff:8.8.8.8", false}, {"no address", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kel::net::is_lan_ip(std::string(c.text)), c.lan) << c.text;
    }
    EXPECT_TRUE(kel::net::is_lan_ip(0xC0A80101UL));
    EXPECT_TRUE(kel::net::is_lan_ip(asio::ip::make_address_v4("10.0.0.1")));
}

TEST(LocalAddress, ReservedBlocks) {
    struct Case {
        const char* text;
        bool reserved;
    };
    const Case cases[] = {
        {"100.127.255.255", true}, {"255.255.255.255", true}, {"no address", true}, {"0.1.2.3", true},
        {"192.88.99.1", true},     {"198.19.255.255", true},  {"203.0.113.9", true}, {"100.128.0.1", false},
        {"224.0.0.1", false},      {"8.8.8.8", false},        {"198.20.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kel::net::is_reserved_ip(std::string(c.text)), c.reserved) << c.text;
    }
}

TEST(LocalAddress, EndpointsOfAHost) {
    // A numeric host gives an endpoint carrying that address and the port parsed from the service
    // string.
    auto numeric = kel::net::get_endpoints("127.0.0.1", "8080");
    ASSERT_FALSE(numeric.empty());
    EXPECT_EQ(numeric.front().port(), 8080);
    EXPECT_EQ(numeric.front().address().to_string(), "127.0.0.1");
    // An empty host still gives at least one endpoint.
    EXPECT_FALSE(kel::net::get_endpoints("", "80").empty());
}

}  // namespace
