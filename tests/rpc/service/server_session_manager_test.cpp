// The listener a service makes for its endpoint, on a pump of its own:
// refusals, the bound port of port 0, every-interface binding, the peer
// address list, and the Unix-domain socket file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/base/service_pump.h"
#include "rpc/endpoint.h"
#include "rpc/service/server_session_manager.h"
#include "rpc/service/service.h"
#include "rpc/service/echo_service.h"
#include "rpc/testing/log_capture.h"
#include "support/temp_root.h"

namespace {

using kel::rpc::Endpoint;
using kel::rpc::Service;
using kel_test::RpcLogCapture;

// Connects to ip:port from the local address `from` (any when empty); -1
// when refused.
int connect_tcp(const std::string& ip, int port, const std::string& from = std::string()) {
    // With `from` set, the socket is bound to that local address before connecting, so the
    // listener sees it as the peer address. A failed bind or connect closes the socket and returns
    // -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // htons puts the port in network byte order; the int is first cut to 16 bits.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the connection within `ms`.
bool closed_by_peer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) or a poll error (-1) counts as not closed. Once the socket is readable, recv
    // returning 0 means the peer shut the connection down; data or a recv error also count as not
    // closed.
    if (::poll(&p, 1, ms) <= 0) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

class ServerSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = &RpcLogCapture::instance();
        capture->clear();
        pump = std::make_shared<kel::net::service_pump>();
        pump->set_pump(1, true);
        echo = std::make_shared<kel_test::EchoService>();
    }
    // The pump is stopped before the services it drives are destroyed.
    void TearDown() override {
        pump->stop();
        services.clear();
    }

    // The multi-bind flag is set on the endpoint before the Service receives it. The Service lives
    // in the fixture's vector, so the returned pointer stays valid until TearDown.
    Service* make(const std::string& text, bool multi_bind = false) {
        Endpoint ep = kel::rpc::endpoint_from_string(text);
        ep.set_is_multi_bind(multi_bind);
        services.push_back(std::make_unique<Service>(echo, false));
        services.back()->set_endpoint(ep);
        return services.back().get();
    }

    RpcLogCapture* capture = nullptr;
    std::shared_ptr<kel::net::service_pump> pump;
    std::shared_ptr<kel_test::EchoService> echo;
    std::vector<std::unique_ptr<Service>> services;
};

TEST_F(ServerSessionManagerTest, EmptyIpIsRefused) {
    Service* service = make("tcp://127.0.0.1:0");
    // start is handed a default Endpoint, whose ip is empty, instead of the endpoint the service
    // was given.
    Endpoint ep;
    EXPECT_FALSE(service->session_manager()->start(pump, ep));
    EXPECT_FALSE(capture->find(kel::util::logger::kError, ", because ip is empty.").empty());
}

TEST_F(ServerSessionManagerTest, DatagramWithDynamicProtocolIsRefused) {
    for (const char* text : {"udp://127.0.0.1:0|dynamic", "kcp://127.0.0.1:0|dynamic"}) {
        capture->clear();
        Service* service = make(text);
        EXPECT_FALSE(service->start(pump)) << text;
        EXPECT_FALSE(capture->find(kel::util::logger::kError, "because protocol not support.").empty())
            << text;
    }
}

TEST_F(ServerSessionManagerTest, EndpointWithoutListenerStartsAndHasNoPort) {
    // An ipc endpoint starts without a listener, so there is no bound port to report.
    Service* service = make("ipc://some.path");
    EXPECT_TRUE(service->start(pump));
    EXPECT_EQ(service->session_manager()->get_server_port(), 0);
}

TEST_F(ServerSessionManagerTest, TlsWithoutConfigurationIsRefused) {
    Service* service = make("ssl://127.0.0.1:0");
    EXPECT_FALSE(service->start(pump));
    EXPECT_FALSE(capture->find(kel::util::logger::kError, "please set up ssl conf.").empty());
}

// A listener whose address is a name, not a number (an Endpoint filled in by
// code rather than read from text), is refused with a line naming the
// endpoint; it does not fall back to every interface. Every interface asked
// for by multi-bind still starts.
TEST_F(ServerSessionManagerTest, AddressThatIsNotNumericIsRefused) {
    for (const char* text : {"tcp://127.0.0.1:0", "tcp://127.0.0.1:0|ws", "ssl://127.0.0.1:0",
                             "udp://127.0.0.1:0", "kcp://127.0.0.1:0", "tcp://127.0.0.1:0|http"}) {
        SCOPED_TRACE(text);
        capture->clear();
        Service* service = make(text);
        Endpoint ep = service->get_endpoint();
        ep.set_ip("example.invalid");
        service->set_endpoint(ep);
        // The ssl case gets a configuration so that it passes the missing-configuration refusal
        // tested above and fails on the address alone.
        if (ep.communication_type() == kel::rpc::kCommunicationSsl) {
            service->set_ssl_conf("chain.pem", "key.pem", "", "");
        }
        EXPECT_FALSE(service->start(pump));
        EXPECT_EQ(service->session_manager()->get_server_port(), 0);
        // The expected line names the endpoint with its replaced ip, as endpoint_to_string writes
        // it. After each failure the port stays 0.
        const std::string line =
            "start failed, " + kel::rpc::endpoint_to_string(ep) + ", because the address is not numeric.";
        EXPECT_FALSE(capture->find(kel::util::logger::kError, line).empty()) << line;
    }
    // With multi-bind, the same non-numeric name does not stop the start, since the listener binds
    // every interface.
    Service* every = make("tcp://127.0.0.1:0", true);
    Endpoint ep = every->get_endpoint();
    ep.set_ip("example.invalid");
    every->set_endpoint(ep);
    EXPECT_TRUE(every->start(pump));
}

TEST_F(ServerSessionManagerTest, PortZeroGetsAPortFromTheSystem) {
    Service* service = make("tcp://127.0.0.1:0");
    ASSERT_TRUE(service->start(pump));
    // Services are started before the pump. The port read next is the one the system assigned for
    // port 0, and get_endpoint must report the same port.
    ASSERT_TRUE(pump->start());
    const int port = service->session_manager()->get_server_port();
    EXPECT_GT(port, 0);
    EXPECT_EQ(static_cast<int>(service->get_endpoint().port()), port);
    const int fd = connect_tcp("127.0.0.1", port);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST_F(ServerSessionManagerTest, MultiBindListensOnEveryInterface) {
    Service* one = make("tcp://127.0.0.1:0");
    Service* every = make("tcp://127.0.0.1:0", true);
    ASSERT_TRUE(one->start(pump));
    ASSERT_TRUE(every->start(pump));
    ASSERT_TRUE(pump->start());
    // 127.0.0.2 is a local address the first listener is not bound to.
    EXPECT_EQ(connect_tcp("127.0.0.2", one->get_endpoint().port()), -1);
    const int fd = connect_tcp("127.0.0.2", every->get_endpoint().port());
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST_F(ServerSessionManagerTest, AccessListBeforeAndAfterStart) {
    Service* before = make("tcp://127.0.0.1:0");
    before->set_access_ip_mode(kel::rpc::kAccessIPAllow);
    before->append_access_ip("127.0.0.1");
    Service* after = make("tcp://127.0.0.1:0");
    ASSERT_TRUE(before->start(pump));
    ASSERT_TRUE(after->start(pump));
    after->set_access_ip_mode(kel::rpc::kAccessIPDeny);
    after->append_access_ip("127.0.0.2");
    ASSERT_TRUE(pump->start());

    int admitted = connect_tcp("127.0.0.1", before->get_endpoint().port(), "127.0.0.1");
    int refused = connect_tcp("127.0.0.1", before->get_endpoint().port(), "127.0.0.2");
    ASSERT_GE(admitted, 0);
    ASSERT_GE(refused, 0);
    // An admitted connection must stay open for 200 ms; a refused one gets up to 2000 ms to be
    // closed.
    EXPECT_FALSE(closed_by_peer(admitted, 200));
    EXPECT_TRUE(closed_by_peer(refused, 2000));
    ::close(admitted);
    ::close(refused);

    admitted = connect_tcp("127.0.0.1", after->get_endpoint().port(), "127.0.0.1");
    refused = connect_tcp("127.0.0.1", after->get_endpoint().port(), "127.0.0.2");
    EXPECT_FALSE(closed_by_peer(admitted, 200));
    EXPECT_TRUE(closed_by_peer(refused, 2000));
    ::close(admitted);
    ::close(refused);
    // At least one of the refusals must have logged this line.
    EXPECT_FALSE(capture->find(kel::util::logger::kError, "connection not permitted").empty());
}

TEST_F(ServerSessionManagerTest, UnixSocketFileIsRemovedWithTheService) {
    const std::string dir = kel_test::make_temp_dir("kel_ssm_");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/svc.sock";
    {
        auto service = std::make_unique<Service>(echo, false);
        service->set_endpoint(kel::rpc::endpoint_from_string("uds://" + path));
        ASSERT_TRUE(service->start(pump));
        ASSERT_TRUE(pump->start());
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        pump->stop();
    }
    struct stat st {};
    // A failing stat means the socket file was removed. The directory is then removed, and rmdir's
    // result is not checked.
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    ::rmdir(dir.c_str());
}

}  // namespace
