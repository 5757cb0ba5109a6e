/*
 * Checks generate_http_request, which turns a method name, a URL and a body into an HTTP request
 * and fills the given Endpoint with the address to send it to. Each test starts from a fresh
 * request and a default Endpoint, then reads back the request's method, path, headers and query
 * parameters and the endpoint's transport, host, port and protocol. A URL with no host makes the
 * call return false and leaves the endpoint at its defaults.
 */
#include "rpc/http_request.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rpc/endpoint.h"

namespace kel {
namespace rpc {
namespace {

// The User-Agent value expected on a generated request when the caller supplies none.
const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/78.0.3904.108 Safari/537.36";

TEST(GenerateHttpRequest, HttpUrlWithLiteralHostAndPort) {
    auto request = std::make_shared<http::HttpRequest>();
    Endpoint endpoint;
    ASSERT_TRUE(generate_http_request(request, endpoint, "get",
                                      "http://127.0.0.1:8080/a/b?x=1&y=two", "body text"));
    EXPECT_EQ(request->version(), "1.1");
    EXPECT_EQ(request->method(), "GET");
    EXPECT_EQ(request->path(), "/a/b");
    EXPECT_EQ(request->body(), "body text");
    // Host carries only the host part; the port 8080 is kept in the endpoint instead.
    EXPECT_EQ(request->headers().at("Host"), "127.0.0.1");
    EXPECT_EQ(request->headers().at("User-Agent"), kUserAgent);
    EXPECT_EQ(request->headers().at("Connection"), "keep-alive");
    // Plain http requests get no colon-prefixed pseudo-headers; the https test below shows they
    // are added only for https.
    EXPECT_EQ(request->headers().count(":authority"), 0u);
    EXPECT_EQ(request->params().at("x"), "1");
    EXPECT_EQ(request->params().at("y"), "two");
    EXPECT_EQ(endpoint_to_string(endpoint), "tcp://127.0.0.1:8080|http");
    // For a literal-address http URL the endpoint's host name stays empty, while the https case
    // below sets it.
    EXPECT_EQ(endpoint.host(), "");
}

TEST(GenerateHttpRequest, HttpsUsesTlsPort443AndPseudoHeaders) {
    auto request = std::make_shared<http::HttpRequest>();
    Endpoint endpoint;
    // Mixed-case "Post" is upper-cased too, and with no port in the URL the https endpoint gets
    // 443.
    ASSERT_TRUE(generate_http_request(request, endpoint, "Post", "https://127.0.0.1/api", "{}"));
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->headers().at(":authority"), "127.0.0.1");
    EXPECT_EQ(request->headers().at(":method"), "POST");
    EXPECT_EQ(request->headers().at(":path"), "/api");
    EXPECT_EQ(request->headers().at(":scheme"), "https");
    EXPECT_EQ(endpoint.communication_type(), kCommunicationSsl);
    EXPECT_EQ(endpoint.host(), "127.0.0.1");
    EXPECT_EQ(endpoint.port(), 443);
    EXPECT_EQ(endpoint.protocol(), kProtocolHttp);
}

TEST(GenerateHttpRequest, HostNamesAreResolved) {
    auto request = std::make_shared<http::HttpRequest>();
    Endpoint endpoint;
    ASSERT_TRUE(generate_http_request(request, endpoint, "get", "http://localhost/x", ""));
    // Only loopback is checked, because the resolver may return either an IPv4 or an IPv6 loopback
    // address; the address is printed on failure.
    EXPECT_TRUE(is_ip_loopback(endpoint.ip().c_str())) << endpoint.ip();
    EXPECT_EQ(endpoint.port(), 80);
    EXPECT_EQ(request->headers().at("Host"), "localhost");
}

TEST(GenerateHttpRequest, NoHostGivesNoAddress) {
    auto request = std::make_shared<http::HttpRequest>();
    Endpoint endpoint;
    // A bare path has nothing to resolve, so the call fails, yet the checks below show the body
    // and method are still set while the endpoint keeps its defaults.
    EXPECT_FALSE(generate_http_request(request, endpoint, "get", "/only/a/path", "b"));
    EXPECT_EQ(endpoint.ip(), "");
    EXPECT_EQ(endpoint.port(), 0);
    EXPECT_EQ(endpoint.protocol(), kProtocolDefault);
    EXPECT_EQ(request->body(), "b");
    EXPECT_EQ(request->method(), "GET");
}

}  // namespace
}  // namespace rpc
}  // namespace kel
