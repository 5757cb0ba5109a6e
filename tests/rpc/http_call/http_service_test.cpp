// A service of the HTTP protocol answered to curl over TCP and TLS and to the
// framework's own HTTP client: methods from paths, the default method,
// gzip, errors, kept and closed connections, chunked uploads, and framing
// that closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_world.h"
#include "support/output_of.h"

namespace {

using kel::rpc::http::HttpRequest;
using kel::rpc::http::HttpResponse;
using kel_test::http_world;

// What curl reported: the status, the header fields of the last reply and
// its body.
struct CurlReply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;
};


// Runs curl -i with the arguments and splits its output.
CurlReply curl(const std::string& args) {
    CurlReply reply;
    // -sS hides the progress meter but keeps curl's own error text, and 2>&1 puts that text into
    // raw, so a failed connection shows why in the assertion message. --max-time 10 stops a server
    // that never answers from hanging the test.
    reply.raw = kel_test::output_of("curl -sS -i --max-time 10 " + args + " 2>&1");
    // With -i curl writes the reply head before the body. The output is split at its first blank
    // line.
    std::size_t head_end = reply.raw.find("\r\n\r\n");
    // If curl did not print an HTTP status line, for example because it could not connect, the
    // reply is left with status 0 and an empty body.
    if (head_end == std::string::npos || reply.raw.compare(0, 5, "HTTP/") != 0) {
        return reply;
    }
    const std::string head = reply.raw.substr(0, head_end);
    reply.body = reply.raw.substr(head_end + 4);
    // The status is the number after the first space: "HTTP/1.1 404 Not Found" gives 404, because
    // atoi stops at the next space.
    reply.status = std::atoi(head.c_str() + head.find(' ') + 1);
    // The status line ends at the first CRLF and is skipped. Each header line starts two bytes
    // after a CRLF. The last line has no CRLF after it, so npos takes the rest of the head.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        // Only "name: value" lines are kept. The map compares names case-sensitively, and a
        // repeated name keeps its last value.
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
        }
        pos = next;
    }
    return reply;
}

class HttpService : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so a missing CA or server gives one clear
    // message instead of a curl error for each case.
    void SetUp() override {
        ASSERT_TRUE(http_world().ca_made) << "openssl could not make the test CA";
        ASSERT_TRUE(http_world().started) << "server did not start";
        // The services bind port 0, and the world copies their endpoints only after a successful
        // start. A zero port means that copy never happened.
        ASSERT_GT(http_world().service_endpoint.port(), 0u);
    }

    static std::string url(const std::string& path, bool tls = false) {
        const kel::rpc::Endpoint& ep = tls ? http_world().tls_service_endpoint : http_world().service_endpoint;
        // The URL is single-quoted because it becomes part of a shell command line. Unquoted, the
        // & in "/Echo?x=1&y=2" would end the curl command.
        return "'" + std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(ep.port()) + path + "'";
    }
};

TEST_F(HttpService, CurlCallsAMethodByPath) {
    // --data-binary makes curl send a POST. The Kel-ID sent by the client comes back both as a
    // reply header and as the request id the echo saw.
    CurlReply reply = curl("-H 'TracingKey: tk-1' -H 'Kel-ID: 30' --data-binary hello " + url("/Echo?x=1&y=2"));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.headers["Kel-ID"], "30");
    EXPECT_EQ(reply.headers["Server"], "kel/1.6.0(linux)");
    EXPECT_EQ(reply.headers["Accept-Charset"], "UTF-8,iso-8859-1;q=0.5");
    EXPECT_EQ(reply.headers["Content-Type"], "application/json");
    // With exceptions off, a body that is not JSON parses to a discarded value, so is_object fails
    // and the raw output is printed.
    nlohmann::json seen = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << reply.raw;
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/Echo");
    EXPECT_EQ(seen["body"], "hello");
    EXPECT_EQ(seen["params"]["x"], "1");
    EXPECT_EQ(seen["params"]["y"], "2");
    EXPECT_EQ(seen["id"], "30");
    EXPECT_EQ(seen["headers"]["TracingKey"], "tk-1");
}

TEST_F(HttpService, RequestWithoutIdIsAnsweredWithIdZero) {
    CurlReply reply = curl(url("/Echo"));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.headers["Kel-ID"], "0");
}

TEST_F(HttpService, RootAndFaviconGoToTheDefaultMethod) {
    // Both paths reach "Index" through the HttpBehavior that the world installs on each channel's
    // codec.
    for (const char* path : {"/", "/favicon.ico"}) {
        CurlReply reply = curl(url(path));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, "index page");
        EXPECT_EQ(reply.headers["Content-Type"], "text/html");
    }
}

TEST_F(HttpService, ReplyIsGzippedWhenTheClientAcceptsIt) {
    // --compressed makes curl ask for gzip and decode it. The body is the full 4000 bytes again,
    // while Content-Length is the compressed size.
    CurlReply zipped = curl("--compressed " + url("/Big"));
    ASSERT_EQ(zipped.status, 200) << zipped.raw;
    EXPECT_EQ(zipped.headers["Content-Encoding"], "gzip");
    EXPECT_LT(std::atoi(zipped.headers["Content-Length"].c_str()), 4000);
    EXPECT_EQ(zipped.body, std::string(4000, 'k'));
    // A complete gzip file: it ends with the trailer, whose last four bytes
    // are the length of the body (little-endian).
    CurlReply undecoded = curl("-H 'Accept-Encoding: gzip' " + url("/Big"));
    // A gzip file has a 10-byte header and an 8-byte trailer, so 18 bytes is the least a complete
    // one can have.
    ASSERT_GE(undecoded.body.size(), 18u);
    EXPECT_EQ(undecoded.body.substr(undecoded.body.size() - 4), std::string("\xa0\x0f\x00\x00", 4));

    // Without Accept-Encoding the body is sent as it is.
    CurlReply plain = curl(url("/Big"));
    EXPECT_EQ(plain.headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(plain.headers["Content-Length"], "4000");
}

// "Fail" throws the code from its "code" parameter, or 2 when that parameter is absent. 404 and
// 503 come back as those HTTP statuses; code 2 and an unknown method come back as 500.
TEST_F(HttpService, ErrorsComeBackWithAnHttpErrorStatus) {
    struct Case {
        const char* path;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"/Missing", 500, "not find method [Missing]"},
        {"/Fail?code=404", 404, "failed on purpose"},
        {"/Fail?code=503", 503, "failed on purpose"},
        {"/Fail?code=2", 500, "failed on purpose"},
    };
    for (const Case& c : cases) {
        CurlReply reply = curl(url(c.path));
        EXPECT_EQ(reply.status, c.status) << c.path << "\n" << reply.raw;
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.raw;
        EXPECT_EQ(reply.headers["Content-Type"], "text/json");
    }
}

TEST_F(HttpService, ConnectionIsKeptBetweenRequestsUnlessClosed) {
    // Two transfers in one curl run: the second reuses the connection.
    const std::string kept = kel_test::output_of("curl -sS --max-time 10 -o /dev/null -o /dev/null -w '%{num_connects} ' " +
                                        url("/Echo") + " " + url("/Missing"));
    // -w prints num_connects after each transfer: 1 for the first and 0 for the second, which
    // reused the connection even though its reply was an error.
    EXPECT_EQ(kept, "1 0 ");

    CurlReply closing = curl("-H 'Connection: close' " + url("/Echo"));
    EXPECT_EQ(closing.status, 200) << closing.raw;
    EXPECT_EQ(closing.headers["Connection"], "close");
}

TEST_F(HttpService, ChunkedUploadIsDechunked) {
    const std::string path = http_world().dir.path + "/upload.txt";
    // curl reads the body from this file so that it can send it in chunks. The content has no NUL
    // byte, so fputs writes all 10000 bytes.
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string content(10000, 'u');
    std::fputs(content.c_str(), f);
    std::fclose(f);
    CurlReply reply = curl("-H 'Transfer-Encoding: chunked' --data-binary @" + path + " " + url("/Echo"));
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
    nlohmann::json seen = nlohmann::json::parse(reply.body, nullptr, false);
    // The echoed body must be the whole file, which shows the server joined the chunks back
    // together.
    EXPECT_EQ(seen["body"], content);
}

TEST_F(HttpService, CurlOverTlsWithTheTestCa) {
    // --cacert makes curl check the server certificate against the test CA the world made.
    CurlReply reply = curl("--cacert " + http_world().ca() + " " + url("/Echo?over=tls", true));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    nlohmann::json seen = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(seen["params"]["over"], "tls");
    CurlReply index = curl("--cacert " + http_world().ca() + " " + url("/", true));
    EXPECT_EQ(index.body, "index page");
}

// Each body names its path, so a reply can be traced back to its request.
std::shared_ptr<HttpRequest> request_to(const std::string& path) {
    auto request = std::make_shared<HttpRequest>();
    request->set_method("POST");
    request->set_path(path);
    request->set_body("from the client " + path);
    return request;
}

// Ten calls are in flight at once on one client. Each reply must carry the Kel-ID that its own
// request had, so replies are matched to calls by id and not by arrival order.
TEST_F(HttpService, FrameworkClientMatchesRepliesById) {
    kel::rpc::Client* client = http_world().service_client;
    const kel::rpc::Endpoint& endpoint = http_world().service_endpoint;
    std::vector<kel::Future<kel::Try<HttpResponse>>> futures;
    for (int i = 0; i < 10; ++i) {
        futures.push_back(
            client->call<HttpResponse>("Echo", request_to("/Echo?n=" + std::to_string(i)), endpoint, kel::rpc::Option()));
    }
    for (int i = 0; i < 10; ++i) {
        // The futures are awaited in the order the calls were sent, with up to 10000 ms for each.
        auto r = kel_test::wait_call(std::move(futures[i]), 10000);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.rsp.status(), 200);
        nlohmann::json seen = nlohmann::json::parse(r.rsp.body(), nullptr, false);
        EXPECT_EQ(seen["path"], "/Echo");
        EXPECT_EQ(seen["headers"]["Kel-ID"], r.rsp.id());
    }
}

TEST_F(HttpService, ErrorReplyReachesTheFrameworkClientAsAResponse) {
    auto r = kel_test::wait_call(http_world().service_client->call<HttpResponse>(
                                     "Fail", request_to("/Fail"), http_world().service_endpoint, kel::rpc::Option()),
                                 10000);
    // A thrown error is not a failed call: the client gets an ordinary response with an error
    // status. With no "code" parameter that status is 500.
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.rsp.status(), 500);
    EXPECT_NE(r.rsp.body().find("failed on purpose"), std::string::npos);
}

// ---- raw bytes --------------------------------------------------------------

// Sends the bytes on a fresh connection and reads until the peer closes or
// `wait_ms` passes without data; `closed` tells which.
std::string exchange(const std::string& bytes, int wait_ms, bool& closed,
                     const kel::rpc::Endpoint& endpoint = http_world().service_endpoint) {
    // closed is reset first because callers reuse one flag across calls.
    closed = false;
    std::string received;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(endpoint.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return received;
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout ends the read with closed still false, meaning the server kept the connection
        // open. wait_ms counts from the last data received, not from the start.
        if (::poll(&p, 1, wait_ms) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // recv returns 0 on an orderly close; an error also counts as closed.
        if (n <= 0) {
            closed = true;
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return received;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search restarts one byte past each hit, so overlapping occurrences are counted too.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(HttpService, PipelinedRequestsAreAllAnswered) {
    bool closed = false;
    // All three requests go out in one send. Each needs its own 200, and the connection must still
    // be open after 1500 quiet ms.
    const std::string got = exchange(
        "GET /Echo HTTP/1.1\r\nHost: x\r\n\r\nGET /Big HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 1500,
        closed);
    EXPECT_EQ(count_of(got, "HTTP/1.1 200 OK\r\n"), 3u) << got.substr(0, 400);
    EXPECT_FALSE(closed);
}

TEST_F(HttpService, MalformedHeadGets400AndTheConnectionCloses) {
    // The cases are a request line that cannot be parsed, two different Content-Length values, a
    // control byte in the path, a header line without a colon, and a 70000-byte field, which gets
    // 431 instead of 400.
    const std::pair<std::string, std::string> cases[] = {
        {"NONSENSE\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /Echo HTTP/1.1\r\nContent-Length: 40\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /Ec\x01ho HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /Echo HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        bool closed = false;
        const std::string got = exchange(c.first, 5000, closed);
        EXPECT_TRUE(closed);
        // rfind(prefix, 0) == 0 checks that the reply starts with that status line.
        EXPECT_EQ(got.rfind(c.second, 0), 0u) << got;
    }
}

// Over TLS a refused request gets the same reply as over plain TCP before
// the connection closes.
TEST_F(HttpService, RefusalsReachCurlOverTls) {
    const struct {
        const char* name;
        std::string args;
        int status;
    } cases[] = {
        {"head too large", "-H 'X-Long: " + std::string(70000, 'x') + "' " + url("/Echo", true), 431},
        {"malformed request line", "-X 'NOT A METHOD' " + url("/Echo", true), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurlReply reply = curl("--cacert " + http_world().ca() + " " + c.args);
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
        EXPECT_EQ(reply.headers["Connection"], "close") << reply.raw.substr(0, 300);
    }
    // A later request on a new connection must still succeed, so each refusal closes only its own
    // connection.
    CurlReply after = curl("--cacert " + http_world().ca() + " " + url("/Echo?still=up", true));
    EXPECT_EQ(after.status, 200) << after.raw.substr(0, 300);
}

TEST_F(HttpService, UndecodableRequestIsRefused) {
    // A head that cuts but that the parser rejects (both a length and chunked coding).
    bool closed = false;
    // The head carries both a length and chunked coding. Only the close is checked, not the bytes
    // received.
    const std::string got = exchange(
        "POST /Echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 5000, closed);
    EXPECT_TRUE(closed) << got;
}

// A request to a method of another message type is an error reply, never a
// cast; the server stays healthy for the requests that follow.
TEST_F(HttpService, MethodOfAnotherMessageTypeIsRefused) {
    // Fifty rounds check that repeated refusals leave the server answering. Each reply is a 500
    // whose text names the type the method takes, and the body is exactly the 11 bytes
    // Content-Length announces.
    for (int i = 0; i < 50; ++i) {
        bool closed = false;
        const std::string got = exchange("POST /Typed HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"topic\":1}", 2000, closed);
        ASSERT_EQ(got.rfind("HTTP/1.1 500 ", 0), 0u) << got;
        EXPECT_NE(got.find("the method takes kel.rpc.SubscribeReq"), std::string::npos) << got;
    }
    bool closed = false;
    // This request has no Host field, and the server still answers 200.
    const std::string echo = exchange("GET /Echo HTTP/1.1\r\n\r\n", 1000, closed);
    EXPECT_EQ(echo.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << echo;
}

TEST_F(HttpService, MessageAboveTheServiceLimitGets413AndTheConnectionCloses) {
    const kel::rpc::Endpoint& small = http_world().small_service_endpoint;
    bool closed = false;
    // The small service refuses messages above 512 bytes; this 100-byte body plus its head fits,
    // so it is answered and the connection stays open.
    const std::string fits = exchange("POST /Echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'f'),
                                      1000, closed, small);
    EXPECT_NE(fits.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << fits;
    EXPECT_FALSE(closed);

    const std::string refused = exchange(
        "POST /Echo HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'f'), 5000, closed, small);
    EXPECT_TRUE(closed);
    // The whole reply is compared, so a 413 with no body and nothing after it is the only thing
    // the server may send.
    EXPECT_EQ(refused, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
