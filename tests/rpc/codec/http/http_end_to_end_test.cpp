// HTTP/1.1 services of the framework over loopback TCP, read by a plain
// socket client: replies of over 1 MiB from the HTTP and the inner HTTP
// codec (the latter also on a connection whose protocol is told from its
// first bytes), several on one kept-alive connection, and the close the
// peer asked for once the large reply is out.
//
// One server per process, set up on first use and shared by the tests run
// in that process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/json/pbjson/pbjson.h"
#include "rpc/closure.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/runtime_context.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/service.h"
#include "support/stop_server_at_exit.h"

namespace {

using kel::rpc::Server;
using kel::rpc::Service;

// The body of `size` bytes the HTTP service answers with: a pattern the
// reader can check byte for byte.
std::string pattern(std::size_t size) {
    // Each byte is 'A' + (i * 7) % 53, so values stay between 'A' and 'u' and repeat every 53
    // bytes: i = 0 gives 'A', i = 1 gives 'H', i = 8 gives 56 % 53 = 3, so 'D'. Because 7 and 53
    // share no factor, a lost, doubled or shifted byte breaks the comparison. The '.' fill is
    // overwritten at every index.
    std::string body(size, '.');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('A' + (i * 7) % 53);
    }
    return body;
}

// "Big" answers pattern(size) for its parameter "size".
class BigReplyService : public kel::rpc::ServiceBase {
public:
    using Req = kel::rpc::http::HttpRequest;
    using Rsp = kel::rpc::http::HttpResponse;

    BigReplyService() {
        set_service_name("kel.test.HttpBig", "");
        register_cb<Req, Rsp>("Big", &BigReplyService::big, this);
    }

    void big(std::shared_ptr<Req> req, std::shared_ptr<Rsp> rsp, std::shared_ptr<kel::rpc::Error>,
             std::shared_ptr<kel::rpc::Closure> closure) {
        // A request without "size" gets an empty body, and so does a value strtoull cannot read,
        // since it returns 0 for it.
        const auto size = req->params().count("size") ? std::strtoull(req->params().at("size").c_str(), nullptr, 10) : 0;
        rsp->set_body(pattern(static_cast<std::size_t>(size)));
        (*rsp->mutable_headers())["Content-Type"] = "application/octet-stream";
        // The closure runs only after both the body and the Content-Type field are set on the
        // response.
        closure->run();
    }
};

// The ports the three services were bound to. They are set only when started is true and stay 0
// otherwise.
struct World {
    int http_port = 0;
    int inner_port = 0;
    int dynamic_port = 0;
    bool started = false;
};

World& world() {
    // The lambda runs once per process, on the first call from any test. The World is allocated
    // and never freed, so the reference world() returns stays valid until exit.
    static World* w = [] {
        auto* made = new World();
        Server* server = Server::instance("http_e2e");
        // The raw pointer is taken before the move, because the unique_ptr is empty afterwards and
        // ownership passes to the server. A refused service yields nullptr, which the check on
        // started catches.
        auto add = [&](std::shared_ptr<kel::rpc::ServiceBase> base, const std::string& endpoint) -> Service* {
            auto service = std::make_unique<Service>(std::move(base), false);
            service->set_endpoint(kel::rpc::endpoint_from_string(endpoint));
            Service* raw = service.get();
            return server->add_service(std::move(service)) ? raw : nullptr;
        };
        // Port 0 leaves the choice of a free port to the system. The text after '|' selects the
        // protocol each service speaks: plain http, inner_http, or dynamic.
        Service* http = add(std::make_shared<BigReplyService>(), "tcp://127.0.0.1:0|http");
        auto echo = std::make_shared<kel_test::EchoService>("kel.test.InnerEcho");
        echo->set_overload_threshold(0);
        Service* inner = add(echo, "tcp://127.0.0.1:0|inner_http");
        auto sniffed = std::make_shared<kel_test::EchoService>("kel.test.SniffedEcho");
        sniffed->set_overload_threshold(0);
        Service* dynamic = add(sniffed, "tcp://127.0.0.1:0|dynamic");
        // The config path names a file inside a fresh temporary directory, and that file is never
        // created.
        kel_test::TempDir dir;
        // started is true only if start succeeds and all three add calls returned a service. A
        // failed add would otherwise show up later as a null dereference when the ports are read.
        made->started = server->start(dir.path + "/missing.ini") && http != nullptr && inner != nullptr &&
                        dynamic != nullptr;
        // The stop is registered even when start failed.
        kel_test::stop_server_at_exit();
        // Lines of megabytes help no one reading the test's output.
        server->runtime()->set_verbose_log(false, false);
        // The ports are read only after start and only on success. Until then the endpoints hold
        // the 0 they were given.
        if (made->started) {
            made->http_port = http->get_endpoint().port();
            made->inner_port = inner->get_endpoint().port();
            made->dynamic_port = dynamic->get_endpoint().port();
        }
        return made;
    }();
    return *w;
}

// A blocking loopback connection whose reads give up after 20 s.
class Connection {
public:
    // Both timeouts are 20 s, so a stalled server makes send or fill fail instead of hanging the
    // test. If socket fails, the -1 descriptor makes connect fail as well, and connected() reports
    // false.
    explicit Connection(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{};
        limit.tv_sec = 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    // The descriptor is closed even after a failed connect. Copying is deleted, so it is closed
    // exactly once.
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return m_connected; }

    // The loop exists because ::send may take only part of a megabyte request. MSG_NOSIGNAL turns
    // a peer that has gone away into an error return instead of a SIGPIPE. A return of 0 also
    // counts as failure.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next response: its head and its Content-Length body; false when
    // the connection ended or the read timed out first.
    bool read_response(std::string& head, std::string& body) {
        std::size_t head_end;
        // Bytes past the blank line stay in m_pending, because they may already belong to the body
        // or to the next response.
        while ((head_end = m_pending.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return false;
            }
        }
        head = m_pending.substr(0, head_end + 4);
        m_pending.erase(0, head_end + 4);
        // The match is exact and case-sensitive, and 16 is the length of "Content-Length: ". A
        // head without that field counts as having an empty body.
        const std::size_t at = head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
        // Whatever arrives beyond `length` stays buffered for the next call. That is what lets
        // several responses on one kept-alive connection be read one after another.
        while (m_pending.size() < length) {
            if (!fill()) {
                return false;
            }
        }
        body = m_pending.substr(0, length);
        m_pending.erase(0, length);
        return true;
    }

    // Whether the peer closes the connection with nothing more to read.
    bool closed_by_peer() {
        // The result is true only when nothing is buffered and recv returns 0, which is an orderly
        // close. A leftover byte, a timeout or an error (-1) all give false.
        char byte;
        return m_pending.empty() && ::recv(m_fd, &byte, 1, 0) == 0;
    }

private:
    bool fill() {
        char chunk[65536];
        // Reads up to 64 KiB at a time. Both 0 (peer closed) and -1 (timeout or error) give false.
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return false;
        }
        m_pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_pending;
};

std::string big_request(std::size_t size, bool close) {
    return "GET /Big?size=" + std::to_string(size) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The topic is inserted without JSON escaping, so it must not contain quotes or backslashes.
// Content-Length counts the body's bytes, and Kel-ID carries the id the reply must return.
std::string echo_request(const std::string& topic, const std::string& id) {
    const std::string body = "{\"topic\":\"" + topic + "\"}";
    return "POST /Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nKel-ID: " + id + "\r\nContent-Type: text/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpEndToEnd : public ::testing::Test {
protected:
    // world() starts the shared server on first use. If that failed, the ASSERT stops every test
    // at this point.
    void SetUp() override { ASSERT_TRUE(world().started); }
};

TEST_F(HttpEndToEnd, LargeRepliesArriveWholeOnAKeptAliveConnection) {
    Connection c(world().http_port);
    ASSERT_TRUE(c.connected());
    // One connection carries 1 MiB + 13 bytes, then 10 bytes, then 3 MiB + 1 bytes. Each reply
    // must be read whole before the next request goes out, so a small reply sits between two large
    // ones.
    for (std::size_t size : {(std::size_t(1) << 20) + 13, std::size_t(10), (std::size_t(3) << 20) + 1}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(c.send(big_request(size, false)));
        std::string head;
        std::string body;
        ASSERT_TRUE(c.read_response(head, body));
        EXPECT_EQ(head.find("HTTP/1.1 200 OK\r\n"), 0u) << head;
        EXPECT_NE(head.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << head;
        // The connection is kept alive, so the reply must not announce a close.
        EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
        ASSERT_EQ(body.size(), size);
        // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch does not print megabytes of
        // both bodies.
        EXPECT_TRUE(body == pattern(size));
    }
}

TEST_F(HttpEndToEnd, LargeReplyAskedWithCloseArrivesWholeBeforeTheClose) {
    Connection c(world().http_port);
    ASSERT_TRUE(c.connected());
    // 2 << 20 is 2097152, so the body is 2097157 bytes.
    const std::size_t size = (std::size_t(2) << 20) + 5;
    ASSERT_TRUE(c.send(big_request(size, true)));
    std::string head;
    std::string body;
    ASSERT_TRUE(c.read_response(head, body));
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    ASSERT_EQ(body.size(), size);
    EXPECT_TRUE(body == pattern(size));
    // The close is checked only after the whole body was read. The next recv must return 0 with
    // nothing left over.
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpEndToEnd, LargeInnerHttpRepliesArriveWhole) {
    // The topic is 1048579 bytes of 't', with every 89th byte replaced by a letter from 'a' + i %
    // 26: i = 0 gives 'a', i = 89 gives 'l'. This lets a shifted or dropped byte be seen.
    std::string topic((std::size_t(1) << 20) + 3, 't');
    for (std::size_t i = 0; i < topic.size(); i += 89) {
        topic[i] = static_cast<char>('a' + i % 26);
    }
    // Both ports get the same requests. The dynamic one must recognise HTTP from the first bytes
    // of the connection.
    for (int port : {world().inner_port, world().dynamic_port}) {
        SCOPED_TRACE(port == world().inner_port ? "inner_http" : "dynamic");
        Connection c(port);
        ASSERT_TRUE(c.connected());
        // Two requests go over one connection, and each reply must carry back the id of its own
        // request in Kel-ID.
        for (const char* id : {"41", "42"}) {
            ASSERT_TRUE(c.send(echo_request(topic, id)));
            std::string head;
            std::string body;
            ASSERT_TRUE(c.read_response(head, body));
            EXPECT_EQ(head.find("HTTP/1.1 200 OK\r\n"), 0u) << head;
            EXPECT_NE(head.find(std::string("Kel-ID: ") + id + "\r\n"), std::string::npos) << head;
            kel::rpc::http::HttpInnerMessage inner;
            std::string error;
            // The body is decoded twice. First it is read as an HttpInnerMessage whose code must
            // be 0, then the text in its message field is read as a SubscribeRsp.
            ASSERT_EQ(kel::util::pbjson::json2pb(body, &inner, error, true), 0) << error;
            EXPECT_EQ(inner.code(), 0);
            kel::rpc::SubscribeRsp rsp;
            ASSERT_EQ(kel::util::pbjson::json2pb(inner.message(), &rsp, error, true), 0) << error;
            // On failure only the size of the content is printed, not its megabyte of text.
            EXPECT_TRUE(rsp.content() == "echo:" + topic) << rsp.content().size();
        }
    }
}

}  // namespace
