// http_call and http_call_wait against python3's http.server over TCP and
// over TLS (a test CA made by openssl), and a framework client keeping one
// HTTP connection to it for many calls.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_world.h"
#include "support/scripted_server.h"
#include "rpc/tracing/tracing_key.h"

namespace {

using kel::rpc::http::HttpRequest;
using kel::rpc::http::HttpResponse;
using kel_test::http_world;
using kel_test::json_of;
using kel_test::peer_header;

// SetUp checks the shared http_world, which is prepared once for all tests. Each test stops with
// the reason if the CA, either peer or the framework server failed to come up.
class HttpCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(http_world().ca_made) << "openssl could not make the test CA";
        ASSERT_GT(http_world().plain_peer->port, 0) << "python3 http.server peer did not start";
        ASSERT_TRUE(http_world().tls_peer && http_world().tls_peer->port > 0) << "TLS peer did not start";
        ASSERT_TRUE(http_world().started) << "server did not start";
    }

    static std::string url(const std::string& path, bool tls = false) {
        const int port = tls ? http_world().tls_peer->port : http_world().plain_peer->port;
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    }
};

TEST_F(HttpCall, GetCarriesTheCodecHeadersOverTcp) {
    // A lowercase method is accepted and reaches the peer as "GET". The peer echoes the request as
    // JSON: method, path, query values as lists decoded from percent escapes, and headers as
    // name/value pairs.
    HttpResponse response = kel::rpc::http_call_wait("get", url("/echo/a?x=1&y=two%20words"), "", nullptr, nullptr);
    ASSERT_EQ(response.status(), 200) << response.body();
    EXPECT_EQ(response.version(), "1.1");
    nlohmann::json seen = json_of(response);
    ASSERT_TRUE(seen.is_object()) << response.body();
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["path"], "/echo/a");
    EXPECT_EQ(seen["query"]["x"][0], "1");
    EXPECT_EQ(seen["query"]["y"][0], "two words");
    // Headers added by the call itself: gzip encoding, Connection: close, a Host without a port,
    // and Kel-ID and User-Agent. peer_header gives "<absent>" for a missing header.
    EXPECT_EQ(peer_header(seen, "Accept-Encoding"), "gzip");
    EXPECT_EQ(peer_header(seen, "Connection"), "close");
    EXPECT_EQ(peer_header(seen, "Host"), "127.0.0.1");
    EXPECT_NE(peer_header(seen, "Kel-ID"), "<absent>");
    EXPECT_NE(peer_header(seen, "User-Agent"), "<absent>");
    EXPECT_EQ(response.headers().at("Content-Type"), "application/json");
}

TEST_F(HttpCall, PostWithHeadersParamsAndBody) {
    const std::map<std::string, std::string> headers = {{"X-Test", "yes"}, {"Authorization", "Bearer abc"}};
    const std::map<std::string, std::string> params = {{"k", "v&w"}};
    HttpResponse response =
        kel::rpc::http_call_wait("POST", url("/echo/post"), "{\"a\":1}", &headers, &params);
    ASSERT_EQ(response.status(), 200) << response.body();
    nlohmann::json seen = json_of(response);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["body"], "{\"a\":1}");
    // The params map is appended to the query with "&" escaped, so "v&w" arrives as one value.
    EXPECT_EQ(seen["query"]["k"][0], "v&w");
    EXPECT_EQ(peer_header(seen, "X-Test"), "yes");
    EXPECT_EQ(peer_header(seen, "Authorization"), "Bearer abc");
    // Content-Length is the byte count of {"a":1}, which is 7.
    EXPECT_EQ(peer_header(seen, "Content-Length"), "7");
}

// One case per way of framing a response body. The gzip body inflates to 50 * 12 = 600 bytes. The
// chunked body contains CRLF text, so the chunk sizes must be used to find the end. The
// until-close body is read to end of stream. Error statuses still return their bodies.
TEST_F(HttpCall, ResponseBodiesOfEveryFraming) {
    struct Case {
        const char* path;
        int status;
        std::string body;
    };
    std::string zipped_text;
    for (int i = 0; i < 50; ++i) {
        zipped_text += "zipped text ";
    }
    const Case cases[] = {
        {"/gzip", 200, zipped_text},
        {"/chunked", 200, "A0\r\n\r\nB-middle-end"},
        {"/until-close", 200, "read until the peer closes"},
        {"/status/404", 404, "status 404"},
        {"/status/503", 503, "status 503"},
    };
    for (const Case& c : cases) {
        HttpResponse response = kel::rpc::http_call_wait("GET", url(c.path), "", nullptr, nullptr);
        EXPECT_EQ(response.status(), c.status) << c.path << " " << response.body();
        EXPECT_EQ(response.body(), c.body) << c.path;
    }
}

TEST_F(HttpCall, AsynchronousCallCompletesTheFuture) {
    // The asynchronous form returns a Future. The wait is bounded at 10 s, and the Try holds
    // either the response or an error.
    auto future = kel::rpc::http_call("GET", url("/echo/async"), "", false, nullptr, nullptr);
    kel::Try<HttpResponse> result = future.wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value().status(), 200);
    EXPECT_EQ(json_of(result.value())["path"], "/echo/async");
}

TEST_F(HttpCall, GetOverTlsWithTheTestCa) {
    HttpResponse response = kel::rpc::http_call_wait("GET", url("/echo/secure?s=1", true), "", nullptr, nullptr);
    ASSERT_EQ(response.status(), 200) << response.body();
    nlohmann::json seen = json_of(response);
    EXPECT_EQ(seen["path"], "/echo/secure");
    EXPECT_EQ(seen["query"]["s"][0], "1");
    // The HTTP/2 pseudo fields of an https request have no HTTP/1.1 form.
    for (const auto& pair : seen["headers"]) {
        EXPECT_NE(pair[0].get<std::string>().find(':'), 0u) << pair.dump();
        EXPECT_EQ(pair[0].get<std::string>().find("authority"), std::string::npos) << pair.dump();
    }
    EXPECT_EQ(peer_header(seen, "Host"), "127.0.0.1");
}

TEST_F(HttpCall, EveryFramingOverTls) {
    HttpResponse chunked = kel::rpc::http_call_wait("GET", url("/chunked", true), "", nullptr, nullptr);
    EXPECT_EQ(chunked.status(), 200);
    EXPECT_EQ(chunked.body(), "A0\r\n\r\nB-middle-end");
    HttpResponse zipped = kel::rpc::http_call_wait("GET", url("/gzip", true), "", nullptr, nullptr);
    EXPECT_EQ(zipped.status(), 200);
    EXPECT_EQ(zipped.body().substr(0, 12), "zipped text ");
    HttpResponse until_close = kel::rpc::http_call_wait("GET", url("/until-close", true), "", nullptr, nullptr);
    EXPECT_EQ(until_close.status(), 200);
    EXPECT_EQ(until_close.body(), "read until the peer closes");
}

TEST_F(HttpCall, ClosedPortComesBackAs404WithTheError) {
    HttpResponse response = kel::rpc::http_call_wait(
        "GET", "http://127.0.0.1:" + std::to_string(kel_test::closed_port()) + "/x", "", nullptr, nullptr);
    // A refused connection is reported as a 404 response with version 1.1 and an error text
    // containing "kel.error", not as an exception.
    EXPECT_EQ(response.status(), 404);
    EXPECT_EQ(response.version(), "1.1");
    EXPECT_NE(response.body().find("kel.error"), std::string::npos) << response.body();
}

TEST_F(HttpCall, UnresolvableUrlComesBackAs404) {
    // A URL with an empty host also comes back as a 404 with a non-empty body.
    HttpResponse response = kel::rpc::http_call_wait("GET", "http:///no-host", "", nullptr, nullptr);
    EXPECT_EQ(response.status(), 404);
    EXPECT_FALSE(response.body().empty());
}

// ---- a framework client keeping its connection -----------------------------

std::shared_ptr<HttpRequest> echo_request(const std::string& path) {
    // Only the method and path are set; the call's endpoint decides which peer the request
    // reaches.
    auto request = std::make_shared<HttpRequest>();
    request->set_method("GET");
    request->set_path(path);
    return request;
}

TEST_F(HttpCall, KeptConnectionMatchesRepliesToTheirCalls) {
    kel::rpc::Client* client = http_world().peer_client;
    const kel::rpc::Endpoint& endpoint = http_world().peer_endpoint;
    // One after the other, then many at once on the one connection: the
    // peer echoes no id, so replies are matched in request order.
    for (int i = 0; i < 3; ++i) {
        auto r = kel_test::wait_call(
            client->call<HttpResponse>("echo", echo_request("/echo/seq" + std::to_string(i)), endpoint,
                                       kel::rpc::Option()),
            10000);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(json_of(r.rsp)["path"], "/echo/seq" + std::to_string(i));
    }
    std::vector<kel::Future<kel::Try<HttpResponse>>> futures;
    // All eight calls are sent before any is waited on, so they share the kept connection. The
    // i-th future must still carry the i-th path.
    for (int i = 0; i < 8; ++i) {
        futures.push_back(client->call<HttpResponse>("echo", echo_request("/echo/par" + std::to_string(i)), endpoint,
                                                     kel::rpc::Option()));
    }
    for (int i = 0; i < 8; ++i) {
        auto r = kel_test::wait_call(std::move(futures[i]), 10000);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(json_of(r.rsp)["path"], "/echo/par" + std::to_string(i));
    }
}

TEST_F(HttpCall, TracingKeyWithAZeroSpanIdIsSentAsHex) {
    kel::rpc::Option option;
    // The span id is a single zero byte and must reach the peer as the hex text "00". The trace id
    // "abc" must appear too.
    option.set_tracing_key(kel::rpc::tracing::generage_tracing_key("abc", std::string(1, '\0'), ""));
    auto r = kel_test::wait_call(http_world().peer_client->call<HttpResponse>("echo", echo_request("/echo/trace"),
                                                                              http_world().peer_endpoint, option),
                                 10000);
    ASSERT_TRUE(r.ok) << r.text;
    const std::string key = peer_header(json_of(r.rsp), "TracingKey");
    EXPECT_NE(key.find("x-b3-spanid:00,"), std::string::npos) << key;
    EXPECT_NE(key.find("x-b3-traceid:abc"), std::string::npos) << key;
}

TEST_F(HttpCall, SlowReplyTimesOutWithCode7AndTheConnectionEnds) {
    kel::rpc::Option option;
    // A 300 timeout interval makes the call fail with Timeout before the slow reply arrives.
    option.set_timeout_interval(300);
    auto r = kel_test::wait_call(http_world().peer_client->call<HttpResponse>("slow", echo_request("/slow/1500"),
                                                                              http_world().peer_endpoint, option),
                                 10000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, kel::rpc::Timeout) << r.text;
    // A late reply can never be taken for a later call's: the connection is
    // dropped (a call racing the drop may still see it closing, or be lost
    // with it) and the next
    // calls get a fresh one.
    kel_test::CallResult<HttpResponse> next;
    // Retries up to 50 times, 20 ms apart, but only while the result is ConnectionReset or
    // ConnectionLost. Any other outcome ends the loop and is judged by the ASSERT below.
    for (int attempt = 0; attempt < 50; ++attempt) {
        next = kel_test::wait_call(http_world().peer_client->call<HttpResponse>(
                                       "echo", echo_request("/echo/after"), http_world().peer_endpoint,
                                       kel::rpc::Option()),
                                   10000);
        if (next.ok || (next.code != kel::rpc::ConnectionReset && next.code != kel::rpc::ConnectionLost)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(next.ok) << next.text;
    EXPECT_EQ(json_of(next.rsp)["path"], "/echo/after");
    // Past the peer's delay: still nothing mixed up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto last = kel_test::wait_call(http_world().peer_client->call<HttpResponse>(
                                        "echo", echo_request("/echo/last"), http_world().peer_endpoint,
                                        kel::rpc::Option()),
                                    10000);
    ASSERT_TRUE(last.ok) << last.text;
    EXPECT_EQ(json_of(last.rsp)["path"], "/echo/last");
}

// A 200 reply without a length whose body never ends is no success: past
// the packet limit the call fails and the connection is closed, instead of
// the body cut at the limit being handed over as the whole reply.
TEST_F(HttpCall, AnEndlessBodyWithoutLengthFailsTheCall) {
    // 256 << 20 is 268435456 bytes, or 256 MiB. It bounds what the server pushes so the test ends
    // even if the client never stops reading.
    constexpr std::size_t kCap = 256u << 20;
    std::atomic<std::size_t> pushed{0};
    // The scripted peer reads the request and sends an HTTP/1.0 200 header with no Content-Length.
    // It then streams 1 MiB chunks until a write fails or the cap is reached.
    kel_test::ScriptedServer server([&](kel_test::ScriptedConnection& c, int) {
        const std::string request = c.read(1);
        if (request.empty() || !c.write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")) {
            return;
        }
        const std::string chunk(1 << 20, 'b');
        while (pushed.load() < kCap && c.write(chunk)) {
            pushed += chunk.size();
        }
    });
    ASSERT_NE(server.port(), 0);
    HttpResponse response = kel::rpc::http_call_wait(
        "GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/endless", "", nullptr, nullptr);
    // Success would mean a truncated body was taken as the whole reply. A body under 1 MiB shows
    // that an error text was returned instead.
    EXPECT_NE(response.status(), 200) << "a body cut at the limit was taken as the reply, "
                                      << response.body().size() << " bytes";
    EXPECT_LT(response.body().size(), std::size_t(1) << 20);
    // The server stopped below the cap only because its writes failed, which shows the client
    // closed the connection.
    EXPECT_LT(pushed.load(), kCap) << "the client read on after the limit";
}

}  // namespace
