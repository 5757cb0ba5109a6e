// The HTTP codec without a connection: the four byte functions in both
// directions, the metadata read on either side, replies and errors of the
// service side, requests of the client side, and what verbose lines show.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/compress/compress.h"
#include "rpc/codec/common/codec.h"
#include "rpc/codec/http/http_codec.h"
#include "rpc/codec/http/http_conversions.h"
#include "rpc/codec/http/http_verbose_log.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/testing/log_capture.h"

namespace {

using kel::rpc::CommMessage;
using kel::rpc::ClientCodecContext;
using kel::rpc::HttpClientCodec;
using kel::rpc::HttpServiceCodec;
using kel::rpc::MetaData;
using kel::rpc::ServiceCodecContext;
using kel::rpc::http::HttpRequest;
using kel::rpc::http::HttpResponse;
using kel::util::Compress;

// dynamic_pointer_cast returns null when the decoded message is not an HttpRequest, so callers can
// ASSERT_TRUE on the result.
std::shared_ptr<HttpRequest> decode_request(const std::string& bytes, bool verbose = false) {
    auto message = kel::rpc::http_b2f_request_codec(bytes.data(), bytes.size(), verbose);
    return std::dynamic_pointer_cast<HttpRequest>(message);
}

std::shared_ptr<HttpResponse> decode_response(const std::string& bytes, bool verbose = false) {
    auto message = kel::rpc::http_b2f_response_codec(bytes.data(), bytes.size(), verbose);
    return std::dynamic_pointer_cast<HttpResponse>(message);
}

// Both encode overloads turn the codec's Buffer into a string, so an empty string means the codec
// refused to write anything.
std::string encode(const std::shared_ptr<HttpResponse>& response, bool verbose = false) {
    return kel::rpc::http_f2b_response_codec(response, verbose).to_string();
}

std::string encode(const std::shared_ptr<HttpRequest>& request, bool verbose = false) {
    return kel::rpc::http_f2b_request_codec(request, verbose).to_string();
}

// The error code and text of what `f` throws; code -1 when it throws nothing.
template <typename F>
std::pair<int, std::string> thrown(F&& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return {e.code().value(), e.what()};
    }
    // Code -1 is outside the codes these tests check for, so it cannot be mistaken for a real
    // failure.
    return {-1, std::string()};
}

// One capture is shared by every test in the process, so tests that look at log lines clear it
// first.
kel_test::RpcLogCapture& logs() { return kel_test::RpcLogCapture::instance(); }

// ---- decoding -----------------------------------------------------------------------

TEST(HttpDecode, RequestFieldsFromTheWire) {
    // The two X-Twice lines are merged into a single comma-joined value, the query is split off
    // the path into params, and Kel-ID becomes the message id.
    auto request = decode_request(
        "POST /a/b?x=1&y=2 HTTP/1.1\r\nHost: h:1\r\nKel-ID: 42\r\nContent-Type: application/json\r\n"
        "X-Twice: a\r\nX-Twice: b\r\nContent-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version(), "1.1");
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->path(), "/a/b");
    EXPECT_EQ(request->params().at("x"), "1");
    EXPECT_EQ(request->params().at("y"), "2");
    EXPECT_EQ(request->body(), "body");
    EXPECT_EQ(request->id(), "42");
    EXPECT_EQ(request->headers().at("Host"), "h:1");
    EXPECT_EQ(request->headers().at("Content-Type"), "application/json");
    EXPECT_EQ(request->headers().at("X-Twice"), "a,b");
}

TEST(HttpDecode, ChunkedBodyIsDechunked) {
    // Chunks of 3 and 2 bytes are joined into a five-byte body; with no Kel-ID header the id stays
    // empty.
    auto request = decode_request(
        "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body(), "abcde");
    EXPECT_TRUE(request->id().empty());
}

TEST(HttpDecode, ResponseFieldsAndGzipBody) {
    const std::string zipped = Compress::compress(std::string("plain text"), Compress::kCompressGzip);
    // The x-gzip spelling also triggers decompression, and the Content-Encoding header is kept as
    // received even though the body is now plain.
    auto response = decode_response("HTTP/1.0 404 Not Found\r\nContent-Encoding: x-gzip\r\nKel-ID: 7\r\n"
                                    "Content-Length: " +
                                    std::to_string(zipped.size()) + "\r\n\r\n" + zipped);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->version(), "1.0");
    EXPECT_EQ(response->status(), 404);
    EXPECT_EQ(response->body(), "plain text");
    EXPECT_EQ(response->id(), "7");
    EXPECT_EQ(response->headers().at("Content-Encoding"), "x-gzip");
}

TEST(HttpDecode, BodyThatDoesNotGunzipIsKeptAsReceived) {
    // When the body cannot be gunzipped, decoding does not fail and the body keeps its raw bytes.
    auto response = decode_response("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nnot-z");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "not-z");
}

TEST(HttpDecode, ResponseReadUntilCloseIsAccepted) {
    // Without Content-Length, a response body runs to the end of the bytes, which a request would
    // not be allowed to do.
    auto response = decode_response("HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "until the end");
}

TEST(HttpDecode, BytesThatAreNotAMessageOfTheKindFailWithDecodeFail) {
    const std::string request_text = "GET / HTTP/1.1\r\n\r\n";
    const std::string response_text = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string request_error = "http_b2f_request_codec ParseFromArray failed";
    const std::string response_error = "http_b2f_response_codec parse_from_array failed";
    struct Case {
        std::string bytes;
        bool request;
    };
    // The failing inputs are garbage, a message of the other kind, a header with no blank line,
    // empty input, and a complete request followed by extra bytes.
    const Case cases[] = {
        {"garbage\r\n\r\n", true},    {response_text, true},           {"GET / HTTP/1.1\r\nHost: x", true},
        {"", true},                   {"garbage\r\n\r\n", false},      {request_text, false},
        {request_text + "GET", true},
    };
    for (const Case& c : cases) {
        auto result = thrown([&] {
            if (c.request) {
                decode_request(c.bytes);
            } else {
                decode_response(c.bytes);
            }
        });
        EXPECT_EQ(result.first, kel::rpc::DecodeFail) << c.bytes;
        // The error text must begin with the prefix of the direction that failed, not just contain
        // it.
        EXPECT_EQ(result.second.find(c.request ? request_error : response_error), 0u) << result.second;
    }
}

// ---- encoding -----------------------------------------------------------------------

TEST(HttpEncode, ResponseWithoutBodyCarriesAZeroLengthUnlessItsStatusHasNoBody) {
    auto response = std::make_shared<HttpResponse>();
    response->set_status(200);
    (*response->mutable_headers())["Server"] = "s";
    EXPECT_EQ(encode(response), "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 0\r\n\r\n");
    // Encoding a response writes the version it used back into the message, so an unset version
    // reads 1.1 afterwards.
    EXPECT_EQ(response->version(), "1.1");
    // Statuses 101, 204 and 304 get no Content-Length line, and the head still ends with the blank
    // line.
    for (int status : {101, 204, 304}) {
        auto bodiless = std::make_shared<HttpResponse>();
        bodiless->set_status(status);
        const std::string text = encode(bodiless);
        EXPECT_EQ(text.find("Content-Length"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << text;
    }
}

TEST(HttpEncode, ResponseWithBodyCarriesItsLengthAndId) {
    auto response = std::make_shared<HttpResponse>();
    response->set_version("1.0");
    // Once a body is set it is written with its length even under 204, so the rule about bodiless
    // statuses only covers empty bodies.
    response->set_status(204);
    response->set_id("99");
    response->set_body("12345");
    EXPECT_EQ(encode(response), "HTTP/1.0 204 No Content\r\nKel-ID: 99\r\nContent-Length: 5\r\n\r\n12345");
}

TEST(HttpEncode, StatusLineOfEveryNumber) {
    // 299 keeps its number and gets an empty reason phrase, while 5, 0, -3 and 70000 are all
    // written as 500.
    const std::map<int, std::string> cases = {
        {200, "HTTP/1.1 200 OK\r\n"},
        {299, "HTTP/1.1 299 \r\n"},
        {5, "HTTP/1.1 500 Internal Server Error\r\n"},
        {0, "HTTP/1.1 500 Internal Server Error\r\n"},
        {-3, "HTTP/1.1 500 Internal Server Error\r\n"},
        {70000, "HTTP/1.1 500 Internal Server Error\r\n"},
    };
    for (const auto& c : cases) {
        auto response = std::make_shared<HttpResponse>();
        response->set_status(c.first);
        EXPECT_EQ(encode(response), c.second + "Content-Length: 0\r\n\r\n") << c.first;
    }
}

TEST(HttpEncode, RequestWithEmptyPathGoesToRootWithoutParams) {
    auto request = std::make_shared<HttpRequest>();
    request->set_method("GET");
    (*request->mutable_params())["dropped"] = "1";
    // An empty path becomes "/" and params are left out entirely; unlike a response, the request's
    // unset version is not written back.
    EXPECT_EQ(encode(request), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(request->version().empty());
}

TEST(HttpEncode, RequestTargetCarriesEncodedParams) {
    auto request = std::make_shared<HttpRequest>();
    request->set_method("POST");
    request->set_version("1.0");
    request->set_path("/api/Echo");
    (*request->mutable_params())["q"] = "a b&c";
    request->set_body("{}");
    // Space and ampersand in a param value are percent-encoded as %20 and %26.
    EXPECT_EQ(encode(request), "POST /api/Echo?q=a%20b%26c HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(HttpEncode, NothingBreaksTheWireForm) {
    auto request = std::make_shared<HttpRequest>();
    request->set_method("GET");
    request->set_path("/p q");
    auto& headers = *request->mutable_headers();
    // The value holds a NUL byte, which has to leave the wire text in some other form: the
    // expected line shows it as the two characters "00".
    headers["TracingKey"] = std::string("x-b3-spanid:\0,x-b3-sampled:1", 28);
    headers[":authority"] = "pseudo";
    headers["Bad Name"] = "v";
    headers["Content-Length"] = "999";
    headers["transfer-encoding"] = "chunked";
    (*request->mutable_params())["a&b=c"] = "d";
    const std::string text = encode(request);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // The space in the path and the & and = in the param name are percent-encoded.
    EXPECT_NE(text.find("GET /p%20q?a%26b%3Dc=d HTTP/1.1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TracingKey: x-b3-spanid:00,x-b3-sampled:1\r\n"), std::string::npos) << text;
    // Pseudo-headers, names that contain a space, a caller-set Content-Length and
    // transfer-encoding are all left out, so the codec alone decides how the body is framed.
    EXPECT_EQ(text.find("pseudo"), std::string::npos);
    EXPECT_EQ(text.find("Bad Name"), std::string::npos);
    EXPECT_EQ(text.find("999"), std::string::npos);
    EXPECT_EQ(text.find("chunked"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST(HttpEncode, LineBreaksInTheRequestRefuseIt) {
    struct Case {
        const char* what;
        std::string path;
        std::string name;
        std::string value;
    };
    // A CR or LF anywhere in the path, a header name or a header value makes the whole request
    // encode to nothing.
    const std::vector<Case> cases = {
        {"path", "/p\r\nX: y", "X-Ok", "v"},
        {"path LF", "/p\nX: y", "X-Ok", "v"},
        {"value", "/p", "X-Inject", "v\r\nEvil: 1"},
        {"value CR", "/p", "X-Inject", "v\rEvil: 1"},
        {"name", "/p", "X-In\r\nEvil", "v"},
    };
    for (const auto& c : cases) {
        auto request = std::make_shared<HttpRequest>();
        request->set_method("GET");
        request->set_path(c.path);
        (*request->mutable_headers())[c.name] = c.value;
        EXPECT_EQ(encode(request), "") << c.what;
    }
}

TEST(HttpEncode, LineBreaksInAResponseFieldLeaveItOut) {
    // In a response, only the field holding a line break is dropped; the rest of the message is
    // still written.
    auto response = std::make_shared<HttpResponse>();
    response->set_status(200);
    (*response->mutable_headers())["X-Inject"] = "v\r\nEvil: 1";
    (*response->mutable_headers())["X-Ok"] = "fine";
    const std::string text = encode(response);
    EXPECT_EQ(text.find("Evil"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Ok: fine\r\n"), std::string::npos) << text;
}

TEST(HttpEncode, RequestWithAMethodThatIsNotATokenIsNotSent) {
    // An empty method, one with a space and one with CR LF all encode to nothing.
    for (const char* method : {"", "GE T", "GET\r\n"}) {
        auto request = std::make_shared<HttpRequest>();
        request->set_method(method);
        EXPECT_EQ(encode(request), "") << method;
    }
}

TEST(HttpEncodeDeathTest, WrongMessageTypesAreProgrammingErrors) {
    auto request = std::make_shared<HttpRequest>();
    auto response = std::make_shared<HttpResponse>();
    // Giving either encoder the other message type aborts the process, with the message type named
    // in the output.
    EXPECT_DEATH(kel::rpc::http_f2b_response_codec(request, false), "response");
    EXPECT_DEATH(kel::rpc::http_f2b_request_codec(response, false), "req");
}

// ---- service side -------------------------------------------------------------------

std::shared_ptr<CommMessage> frame_of(const std::string& bytes, HttpServiceCodec& codec) {
    // The codec's b2f produces the CommMessage frame that get_meta_data reads.
    return codec.b2f(bytes.data(), bytes.size());
}

TEST(HttpServiceCodec, MethodNameComesFromThePath) {
    struct Case {
        const char* path;
        const char* default_method;
        const char* method;  // null: code 100
    };
    // The method name is the path without its leading slash and without the query; "/" and
    // "/favicon.ico" give code 100 unless an HttpBehavior supplies a default method name.
    const Case cases[] = {
        {"/Echo", "", "Echo"},          {"/api/Echo", "", "api/Echo"},
        {"/", "", nullptr},             {"/favicon.ico", "", nullptr},
        {"/", "CommonTunnel", "CommonTunnel"}, {"/favicon.ico", "CommonTunnel", "CommonTunnel"},
        {"/a/b?x=1", "", "a/b"},
    };
    for (const Case& c : cases) {
        HttpServiceCodec codec(ServiceCodecContext{});
        if (*c.default_method != '\0') {
            auto behavior = std::make_shared<kel::rpc::http::HttpBehavior>();
            behavior->set_method_name(c.default_method);
            codec.set_custom_behavior(behavior);
        }
        // A behavior that is not an HttpBehavior, set after the real one, does not replace it.
        codec.set_custom_behavior(std::make_shared<HttpResponse>());  // ignored
        MetaData meta;
        auto frame = frame_of(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n", codec);
        auto result = thrown([&] { codec.get_meta_data(std::move(frame), "svc", meta); });
        if (c.method == nullptr) {
            EXPECT_EQ(result.first, kel::rpc::EmptyRequest) << c.path;
            EXPECT_EQ(result.second.find("Service [svc]"), 0u) << result.second;
        } else {
            EXPECT_EQ(result.first, -1) << c.path << " " << result.second;
            EXPECT_EQ(meta.method_name(), c.method);
        }
    }
}

TEST(HttpServiceCodec, MetadataFromExactlyNamedHeaders) {
    HttpServiceCodec codec(ServiceCodecContext{});
    MetaData meta;
    // Header names must match exactly, but values are read loosely: "deflate, gzip" selects gzip
    // and "CLOSE" sets close-connection; the id 3000000010 is above 2^31.
    codec.get_meta_data(frame_of("GET /m HTTP/1.1\r\nTracingKey: t1\r\nAuthentication: secret\r\n"
                                 "Accept-Encoding: deflate, gzip\r\nConnection: CLOSE\r\nKel-ID: 3000000010\r\n\r\n",
                                 codec),
                        "svc", meta);
    EXPECT_EQ(meta.tracing_key(), "t1");
    EXPECT_EQ(meta.authentication_data(), "secret");
    EXPECT_EQ(meta.compress_type(), kel::rpc::kCompressGzip);
    EXPECT_TRUE(meta.is_close_connection());
    EXPECT_EQ(meta.id(), 3000000010u);

    MetaData lower;
    // Lower-case spellings of the same names set nothing, so tracing key, compression and close
    // all stay at their defaults.
    codec.get_meta_data(frame_of("GET /m HTTP/1.1\r\ntracingkey: t1\r\naccept-encoding: gzip\r\n\r\n", codec), "svc",
                        lower);
    EXPECT_TRUE(lower.tracing_key().empty());
    EXPECT_EQ(lower.compress_type(), kel::rpc::kCompressUndefined);
    EXPECT_FALSE(lower.is_close_connection());
}

TEST(HttpServiceCodec, NonNumericIdIsLoggedAndLeftAtZero) {
    logs().clear();
    HttpServiceCodec codec(ServiceCodecContext{});
    MetaData meta;
    // A Kel-ID that does not fully parse as a number leaves id at 0 and logs an error, and the
    // rest of the metadata is still filled in.
    codec.get_meta_data(frame_of("GET /m HTTP/1.1\r\nKel-ID: 12x\r\n\r\n", codec), "svc", meta);
    EXPECT_EQ(meta.id(), 0u);
    EXPECT_EQ(meta.method_name(), "m");
    EXPECT_FALSE(logs().find(kel::util::logger::kError, "Http id is not numeric").empty());
}

TEST(HttpServiceCodec, FrameOfAnotherKindIsRefused) {
    HttpServiceCodec codec(ServiceCodecContext{});
    MetaData meta;
    auto result = thrown([&] {
        // A frame holding a response instead of a request fails with DecodeFail, and the text
        // names the protocol and the service.
        codec.get_meta_data(std::make_shared<CommMessage>(std::make_shared<HttpResponse>()), "svc", meta);
    });
    EXPECT_EQ(result.first, kel::rpc::DecodeFail);
    EXPECT_EQ(result.second.find("kel::rpc::kProtocolHttp frame with protocol not ok [svc]"), 0u) << result.second;
}

TEST(HttpServiceCodec, ResponseCarriesIdDefaultsAndServerFields) {
    HttpServiceCodec codec(ServiceCodecContext{});
    auto response = std::make_shared<HttpResponse>();
    response->set_body("{}");
    (*response->mutable_headers())["Server"] = "mine";
    MetaData meta;
    // The codec lays its own fields over the handler's response: status 0 becomes 200, the meta id
    // 0 becomes Kel-ID "0", Content-Type and Accept-Charset get defaults, and the handler's Server
    // value is replaced; Connection appears only when meta asks to close.
    const std::string text = codec.generate_response(response, meta).to_string();
    auto back = decode_response(text);
    EXPECT_EQ(back->status(), 200);
    EXPECT_EQ(back->id(), "0");
    EXPECT_EQ(back->headers().at("Content-Type"), "text/json");
    EXPECT_EQ(back->headers().at("Accept-Charset"), "UTF-8,iso-8859-1;q=0.5");
    EXPECT_EQ(back->headers().at("Server"), "kel/1.6.0(linux)");
    EXPECT_EQ(back->headers().count("Connection"), 0u);
    EXPECT_EQ(back->body(), "{}");
}

TEST(HttpServiceCodec, ResponseIsGzippedWhenAcceptedAndClosesWhenAsked) {
    HttpServiceCodec codec(ServiceCodecContext{});
    auto response = std::make_shared<HttpResponse>();
    response->set_status(201);
    response->set_body(std::string(300, 'z'));
    (*response->mutable_headers())["Content-Type"] = "text/plain";
    MetaData meta;
    meta.set_id(5);
    meta.set_compress_type(kel::rpc::kCompressGzip);
    meta.set_is_close_connection(true);
    // With gzip chosen in meta the body is compressed in place on the response object, so
    // response->body() afterwards holds the zipped bytes that Content-Length counts.
    const std::string text = codec.generate_response(response, meta).to_string();
    const std::string zipped = response->body();
    EXPECT_LT(zipped.size(), 300u);
    EXPECT_NE(text.find("Content-Length: " + std::to_string(zipped.size()) + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_NE(text.find("Kel-ID: 5\r\n"), std::string::npos);
    auto back = decode_response(text);
    EXPECT_EQ(back->status(), 201);
    EXPECT_EQ(back->body(), std::string(300, 'z'));
}

TEST(HttpServiceCodec, ErrorRepliesCarryAnHttpErrorStatus) {
    struct Case {
        int code;
        const char* status_line;
    };
    // 404 and 503 keep their own status lines, while 5, 100, 204 and 200 are written as 500, so an
    // error reply never carries a success status.
    const Case cases[] = {
        {404, "HTTP/1.1 404 Not Found\r\n"},
        {503, "HTTP/1.1 503 Service Unavailable\r\n"},
        {5, "HTTP/1.1 500 Internal Server Error\r\n"},
        {100, "HTTP/1.1 500 Internal Server Error\r\n"},
        {204, "HTTP/1.1 500 Internal Server Error\r\n"},
        {200, "HTTP/1.1 500 Internal Server Error\r\n"},
    };
    HttpServiceCodec codec(ServiceCodecContext{});
    for (const Case& c : cases) {
        MetaData meta;
        meta.set_id(12);
        meta.set_is_close_connection(true);
        meta.set_compress_type(kel::rpc::kCompressGzip);
        const std::string text = codec.generate_error(meta, c.code, "message is overload").to_string();
        EXPECT_EQ(text.find(c.status_line), 0u) << c.code << ": " << text;
        // Error replies ignore the close and gzip settings in meta, so neither a Connection nor a
        // Content-Encoding field appears.
        EXPECT_EQ(text.find("Connection"), std::string::npos);
        EXPECT_EQ(text.find("Content-Encoding"), std::string::npos);
        auto back = decode_response(text);
        EXPECT_EQ(back->body(), "message is overload");
        EXPECT_EQ(back->id(), "12");
        EXPECT_EQ(back->headers().at("Content-Type"), "text/json");
    }
}

TEST(HttpServiceCodec, ResponseOfAnotherTypeIsAnsweredAsAnError) {
    HttpServiceCodec codec(ServiceCodecContext{});
    MetaData meta;
    meta.set_method_name("m");
    // A reply message that is not an HttpResponse is turned into a 500 whose body names the
    // expected type.
    auto back = decode_response(codec.generate_response(std::make_shared<kel::rpc::Error>(), meta).to_string());
    EXPECT_EQ(back->status(), 500);
    EXPECT_NE(back->body().find("not kel.rpc.http.HttpResponse"), std::string::npos) << back->body();
}

TEST(HttpServiceCodec, RelayAndPushAreNotSupported) {
    HttpServiceCodec codec(ServiceCodecContext{});
    kel::rpc::RpcRelayReq relay;
    // Relay throws with code 9, and push returns an empty buffer instead of throwing.
    EXPECT_EQ(thrown([&] { codec.frame_to_relay(std::make_shared<CommMessage>(), &relay); }).first, 9);
    EXPECT_EQ(codec.generate_push("t", "", std::make_shared<HttpResponse>()).readable_size(), 0u);
}

// ---- replies written straight into the frame the session queues --------------------

// A message's text with its field lines sorted: the order of the fields of
// two equal header maps is not fixed.
std::string sorted_fields(const std::string& text) {
    // Without a blank line there is no header block to sort, so the text is returned as it is.
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return text;
    }
    const std::size_t first_end = text.find("\r\n");
    std::vector<std::string> fields;
    // The loop runs from after the first line up to head_end + 2 because the last field's CRLF
    // begins at head_end; when there are no fields first_end equals head_end and the loop does not
    // run at all.
    for (std::size_t at = first_end + 2; at < head_end + 2;) {
        const std::size_t end = text.find("\r\n", at);
        fields.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    std::sort(fields.begin(), fields.end());
    std::string out = text.substr(0, first_end + 2);
    for (const std::string& field : fields) {
        out.append(field).append("\r\n");
    }
    // head_end + 2 points at the blank line's CRLF, so the blank line and the body are appended
    // unchanged after the sorted fields.
    return out.append(text, head_end + 2, std::string::npos);
}

// For one response message the frame holds, after its headroom, exactly the
// bytes of the Buffer conversion.
TEST(HttpEncode, ResponseFrameHoldsTheBytesOfTheBufferText) {
    // The sizes are 0, 12 and 1 MiB + 1, and the statuses include 204; the caller-set
    // Content-Length of 3 must be overridden the same way on both paths.
    for (std::size_t size : {std::size_t(0), std::size_t(12), (std::size_t(1) << 20) + 1}) {
        for (int status : {200, 204, 404}) {
            for (std::size_t headroom : {std::size_t(0), std::size_t(4)}) {
                SCOPED_TRACE("size " + std::to_string(size) + " status " + std::to_string(status) + " headroom " +
                             std::to_string(headroom));
                auto response = std::make_shared<HttpResponse>();
                response->set_status(status);
                response->set_id("17");
                response->set_body(std::string(size, 'q'));
                auto& headers = *response->mutable_headers();
                headers["Content-Type"] = "text/plain";
                headers["Connection"] = "close";
                headers["Content-Length"] = "3";
                headers["X-Many"] = "1";
                const std::string buffered = encode(response);
                std::string framed;
                kel::rpc::http_f2b_response_frame(response, false, nullptr, headroom, framed);
                // The frame has exactly headroom extra bytes in front, and everything after them
                // equals the Buffer text byte for byte.
                ASSERT_EQ(framed.size(), headroom + buffered.size());
                EXPECT_TRUE(framed.compare(headroom, std::string::npos, buffered) == 0);
            }
        }
    }
}

// The frame path writes, after its headroom, the very bytes of the Buffer
// path: small and large bodies, gzip, keep-alive and close, statuses without
// a body, and the error answer to a response of another type. Each path gets
// its own copy of the handler's response (both lay their fields over it).
TEST(HttpServiceCodec, ReplyFrameHoldsTheBytesOfTheBufferReply) {
    struct Case {
        const char* name;
        int status;
        std::size_t body;
        bool gzip;
        bool close;
    };
    const Case cases[] = {
        {"small keep-alive", 0, 20, false, false},
        {"small close", 0, 20, false, true},
        {"empty", 200, 0, false, false},
        {"no content", 204, 0, false, false},
        {"large keep-alive", 0, (std::size_t(1) << 20) + 7, false, false},
        {"large close", 201, (std::size_t(1) << 20) + 7, false, true},
        {"large gzip", 0, (std::size_t(1) << 20) + 7, true, false},
    };
    HttpServiceCodec codec(ServiceCodecContext{});
    for (const Case& c : cases) {
        for (std::size_t headroom : {std::size_t(0), std::size_t(4)}) {
            SCOPED_TRACE(std::string(c.name) + " headroom " + std::to_string(headroom));
            // A fresh response is built for each call because generate_response changes the
            // message it receives, gzip included, and reusing one would feed the second path
            // already-changed fields.
            auto handler_reply = [&] {
                auto response = std::make_shared<HttpResponse>();
                response->set_status(c.status);
                std::string body(c.body, 'b');
                // Every 97th byte is changed so the body is not one repeated character.
                for (std::size_t i = 0; i < body.size(); i += 97) {
                    body[i] = static_cast<char>('a' + i % 23);
                }
                response->set_body(body);
                (*response->mutable_headers())["X-Case"] = c.name;
                return response;
            };
            MetaData meta;
            meta.set_id(31);
            meta.set_method_name("Echo");
            if (c.gzip) {
                meta.set_compress_type(kel::rpc::kCompressGzip);
            }
            meta.set_is_close_connection(c.close);
            const std::string buffered = codec.generate_response(handler_reply(), meta).to_string();
            std::string framed;
            ASSERT_TRUE(codec.generate_response_frame(handler_reply(), meta, headroom, framed));
            ASSERT_EQ(framed.size(), headroom + buffered.size());
            // The field order may differ between the two paths, so the texts are compared with
            // their field lines sorted, while the sizes must already be equal.
            EXPECT_TRUE(sorted_fields(framed.substr(headroom)) == sorted_fields(buffered));
            EXPECT_EQ(decode_response(framed.substr(headroom))->body(), handler_reply()->body());
        }
    }
    MetaData meta;
    meta.set_method_name("m");
    // The Error-type reply must also give the same bytes on both paths, and that reply is a 500.
    const std::string buffered = codec.generate_response(std::make_shared<kel::rpc::Error>(), meta).to_string();
    std::string framed;
    ASSERT_TRUE(codec.generate_response_frame(std::make_shared<kel::rpc::Error>(), meta, 4, framed));
    EXPECT_EQ(sorted_fields(framed.substr(4)), sorted_fields(buffered));
    EXPECT_EQ(decode_response(buffered)->status(), 500);
}

TEST(HttpVerbose, ReplyFrameIsLoggedAsTheBufferReplyIs) {
    HttpServiceCodec codec(ServiceCodecContext{});
    // With verbose on, each reply path writes exactly one Info line starting "send:(", and the two
    // lines must have the same length.
    codec.set_verbose_log(true, false);
    auto reply = [] {
        auto response = std::make_shared<HttpResponse>();
        response->set_body("logged body");
        return response;
    };
    MetaData meta;
    meta.set_id(9);
    logs().clear();
    codec.generate_response(reply(), meta);
    const auto buffered = logs().find(kel::util::logger::kInfo, "send:(");
    logs().clear();
    std::string framed;
    ASSERT_TRUE(codec.generate_response_frame(reply(), meta, 4, framed));
    const auto lines = logs().find(kel::util::logger::kInfo, "send:(");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(buffered.size(), 1u);
    EXPECT_EQ(lines[0].size(), buffered[0].size());
    EXPECT_NE(lines[0].find("logged body"), std::string::npos);
}

// ---- client side --------------------------------------------------------------------

TEST(HttpClientCodec, RequestHeadersLaidOverTheMessage) {
    HttpClientCodec codec(ClientCodecContext{});
    // HTTP requests on a connection are sent in order and are not handled as ping-pong.
    EXPECT_TRUE(codec.is_send_orderly());
    EXPECT_FALSE(codec.is_pingpong());
    kel::rpc::Endpoint endpoint;
    endpoint.set_ip("127.0.0.1");
    endpoint.set_port(8080);
    kel::rpc::Option option;
    option.set_authentication_data("token");
    option.set_disable_verbose_log(true);
    option.set_is_short_connection(true);
    auto request = std::make_shared<HttpRequest>();
    request->set_method("GET");
    request->set_path("/x");
    (*request->mutable_headers())["Accept-Encoding"] = "br";
    // generate_request writes its fields into the caller's HttpRequest itself, so the test reads
    // them back from request afterwards.
    const std::string text =
        codec.generate_request(std::make_shared<CommMessage>(request), "svc", "m", "tk", option, endpoint, 3000000010)
            .to_string();
    const auto& headers = request->headers();
    EXPECT_EQ(headers.at("Host"), "127.0.0.1:8080");
    EXPECT_EQ(headers.at("TracingKey"), "tk");
    EXPECT_EQ(headers.at("Authentication"), "token");
    EXPECT_EQ(headers.at("Disable-Verbose"), "true");
    EXPECT_EQ(headers.at("Kel-ID"), "3000000010");
    // A caller-set Accept-Encoding of "br" is replaced with gzip, and a short connection adds
    // Connection: close.
    EXPECT_EQ(headers.at("Accept-Encoding"), "gzip");
    EXPECT_EQ(headers.at("Connection"), "close");
    EXPECT_EQ(text.find("GET /x HTTP/1.1\r\n"), 0u);
    EXPECT_NE(text.find("Kel-ID: 3000000010\r\n"), std::string::npos);

    auto plain = std::make_shared<HttpRequest>();
    plain->set_method("GET");
    (*plain->mutable_headers())["Host"] = "example.test";
    // A Host the caller already set is kept, and an empty tracing key with a default Option adds
    // none of the optional fields.
    codec.generate_request(std::make_shared<CommMessage>(plain), "svc", "m", "", kel::rpc::Option(), endpoint, 10);
    EXPECT_EQ(plain->headers().at("Host"), "example.test");
    for (const char* absent : {"TracingKey", "Authentication", "Disable-Verbose", "Connection"}) {
        EXPECT_EQ(plain->headers().count(absent), 0u) << absent;
    }
}

TEST(HttpClientCodec, FrameOfAnotherTypeSendsNothing) {
    HttpClientCodec codec(ClientCodecContext{});
    // A frame that holds a response instead of a request produces an empty buffer, not an
    // exception.
    auto bytes = codec.generate_request(std::make_shared<CommMessage>(std::make_shared<HttpResponse>()), "svc", "m",
                                        "", kel::rpc::Option(), kel::rpc::Endpoint(), 10);
    EXPECT_EQ(bytes.readable_size(), 0u);
}

TEST(HttpClientCodec, ReplyMetadata) {
    HttpClientCodec codec(ClientCodecContext{});
    struct Case {
        std::string head;
        bool reported;
        uint64_t id;
        bool close;
    };
    // get_meta_data reports true only when Kel-ID parses; a non-numeric id and a 23-digit id, too
    // large for 64 bits, are both rejected and logged, and "Close" in any case sets
    // close-connection.
    const Case cases[] = {
        {"Kel-ID: 3000000020\r\n", true, 3000000020u, false},
        {"Connection: Close\r\n", false, 0, true},
        {"Kel-ID: abc\r\n", false, 0, false},
        {"Kel-ID: 99999999999999999999999\r\n", false, 0, false},
    };
    for (const Case& c : cases) {
        logs().clear();
        const std::string bytes = "HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 0\r\n\r\n";
        auto frame = codec.b2f(bytes.data(), bytes.size());
        MetaData meta;
        EXPECT_EQ(codec.get_meta_data(frame, meta), c.reported) << c.head;
        EXPECT_TRUE(meta.is_last());
        EXPECT_EQ(meta.id(), c.id);
        EXPECT_EQ(meta.is_close_connection(), c.close);
        auto* response = dynamic_cast<HttpResponse*>(frame->message.get());
        // When a reply has no Content-Type, the codec fills in text/json on the decoded response.
        EXPECT_EQ(response->headers().at("Content-Type"), "text/json");
        if (c.head.find("Kel-ID") != std::string::npos && !c.reported) {
            EXPECT_FALSE(logs().find(kel::util::logger::kError, "http response id is error").empty());
        }
    }
}

TEST(HttpClientCodec, RelayIsRefusedWithoutName) {
    HttpClientCodec codec(ClientCodecContext{});
    kel::rpc::RpcRelay relay;
    auto result = thrown([&] { codec.frame_to_relay(std::make_shared<CommMessage>(), &relay); });
    EXPECT_EQ(result.first, 9);
    // The error text starts with a space, directly followed by "frame_to_relay failed".
    EXPECT_EQ(result.second.find(" frame_to_relay failed"), 0u) << result.second;
}

TEST(HttpCodecFactories, ProtocolHttpMakesTheHttpCodecs) {
    // For kProtocolHttp, each factory returns the HTTP codec of its side.
    EXPECT_TRUE(std::dynamic_pointer_cast<HttpClientCodec>(kel::rpc::generate_stub_codec(kel::rpc::kProtocolHttp, kel::rpc::ClientCodecContext{})));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<HttpServiceCodec>(kel::rpc::generate_service_codec(kel::rpc::kProtocolHttp, kel::rpc::ServiceCodecContext{})));
}

// ---- verbose lines ------------------------------------------------------------------

TEST(HttpVerbose, CredentialsNeverReachALine) {
    logs().clear();
    // Secrets sit in the query, in the Authorization, Authentication and Cookie headers, and in a
    // JSON password field; none of them may show up in the Debug "rev:(" line.
    const std::string bytes =
        "POST /login?user=bob&token=t0k3n HTTP/1.1\r\nAuthorization: Bearer s3cr3t-a\r\n"
        "Authentication: s3cr3t-b\r\nCookie: sid=s3cr3t-c\r\nContent-Type: application/json\r\n"
        "Content-Length: 40\r\n\r\n{\"name\":\"bob\",\"password\":\"s3cr3t-d\"}   ";
    decode_request(bytes, true);
    const auto lines = logs().find(kel::util::logger::kDebug, "rev:(");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    for (const char* secret : {"t0k3n", "s3cr3t-a", "s3cr3t-b", "s3cr3t-c", "s3cr3t-d"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
    EXPECT_NE(line.find("user=bob"), std::string::npos) << line;
    EXPECT_NE(line.find("Authorization: <masked>"), std::string::npos) << line;
    // The line still reports the length of the full received bytes, not of the masked text.
    EXPECT_NE(line.find(") len:(" + std::to_string(bytes.size()) + ")"), std::string::npos) << line;
}

TEST(HttpVerbose, LevelsAndTheDisableSwitch) {
    logs().clear();
    auto response = std::make_shared<HttpResponse>();
    response->set_status(200);
    (*response->mutable_headers())["Set-Cookie"] = "sid=hidden";
    encode(response, true);
    // Encoded responses are logged at Info and encoded requests at Debug, and a Set-Cookie value
    // is hidden.
    auto sent = logs().find(kel::util::logger::kInfo, "send:(HTTP/1.1 200 OK");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("hidden"), std::string::npos);

    auto request = std::make_shared<HttpRequest>();
    request->set_method("GET");
    encode(request, true);
    EXPECT_EQ(logs().find(kel::util::logger::kDebug, "send:(GET / HTTP/1.1").size(), 1u);

    logs().clear();
    (*request->mutable_headers())["Disable-Verbose"] = "true";
    encode(request, true);
    (*response->mutable_headers())["Disable-Verbose"] = "true";
    encode(response, true);
    // Parsed headers match in any case.
    decode_request("GET / HTTP/1.1\r\ndisable-verbose: true\r\n\r\n", true);
    EXPECT_FALSE(logs().contains("send:("));
    EXPECT_FALSE(logs().contains("rev:("));
}

TEST(HttpVerbose, MaskedTextKeepsEverythingElse) {
    // Text with no credentials comes back unchanged, a passwd field in a form body is masked, and
    // credentials inside the URL are removed.
    EXPECT_EQ(kel::rpc::masked_http_text("HTTP/1.1 200 OK\r\nX: 1\r\n\r\nbody"), "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nbody");
    EXPECT_EQ(kel::rpc::masked_http_text("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
                                         "a=1&passwd=x"),
              "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1&passwd=<masked>");
    EXPECT_EQ(kel::rpc::masked_http_text("GET http://u:pw@h/x HTTP/1.1\r\n\r\n").find("pw@"), std::string::npos);
}

}  // namespace
