// The gRPC message rules of the HTTP/2 codec: the length prefix, gzip, the
// status trailers and the percent-encoding of "grpc-message".

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/compress/compress.h"
#include "grpc_test.pb.h"
#include "rpc/codec/common/codec.h"
#include "rpc/codec/http/v2/http2_codec.h"
#include "rpc/codec/http/v2/http2_frame.h"
#include "rpc/rpc_exception.h"

namespace {

using kel::rpc::Http2Frame;
using kel::test::grpc::EchoRsp;

std::string grpc_message(const std::string& payload, char flag = 0, int length_delta = 0) {
    std::string out(5, '\0');
    out[0] = flag;
    // Going through int lets a negative delta shrink the declared length: a 4-byte payload with
    // delta -1 declares 3, so the prefix and the real body no longer agree.
    const uint32_t n = static_cast<uint32_t>(static_cast<int>(payload.size()) + length_delta);
    out[1] = static_cast<char>(n >> 24);
    out[2] = static_cast<char>(n >> 16);
    out[3] = static_cast<char>(n >> 8);
    out[4] = static_cast<char>(n);
    return out + payload;
}

// A reply frame with the body and the trailer fields.
std::shared_ptr<Http2Frame> reply(const std::string& body, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto frame = std::make_shared<Http2Frame>();
    frame->body().append(body);
    for (const auto& f : fields) {
        frame->header().set_header(f.first, f.second);
    }
    // Every reply is marked as the stream's last frame, so h2_f2m_codec sees one finished reply
    // with its body and the given header fields.
    frame->set_stream_end();
    return frame;
}

// The code h2_f2m_codec raised (0: none) and the message it filled.
int decode(const std::shared_ptr<Http2Frame>& frame, EchoRsp& out, std::string* text = nullptr) {
    // Turns the std::system_error that h2_f2m_codec throws into its code value, so the table of
    // cases can compare plain ints. The error text goes into `text` only when a pointer is given.
    try {
        kel::rpc::h2_f2m_codec(frame, out);
        return 0;
    } catch (const std::system_error& e) {
        if (text != nullptr) {
            *text = e.what();
        }
        return e.code().value();
    }
}

TEST(GrpcMessage, BodiesAndTrailers) {
    EchoRsp sample;
    sample.set_text("hi");
    const std::string payload = sample.SerializeAsString();
    const std::string zipped = kel::util::Compress::compress(payload, kel::util::Compress::kCompressGzip);
    // `code` is 0 for a decode that must succeed, or the expected error code. `text` is the
    // decoded message's text, which is empty whenever decoding fails.
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::pair<std::string, std::string>> fields;
        int code;
        std::string text;
    };
    // The failing-status cases show that a non-zero grpc-status value is itself the error code:
    // "2" gives 2 and "14" gives 14. A missing status, a non-numeric status, or a malformed body
    // gives DecodeFail.
    const std::vector<Case> cases = {
        {"plain", grpc_message(payload), {{"grpc-status", "0"}}, 0, "hi"},
        {"gzip flag", grpc_message(zipped, 1), {{"grpc-status", "0"}}, 0, "hi"},
        {"length one short", grpc_message(payload, 0, -1), {{"grpc-status", "0"}}, kel::rpc::DecodeFail, ""},
        {"length one long", grpc_message(payload, 0, 1), {{"grpc-status", "0"}}, kel::rpc::DecodeFail, ""},
        {"shorter than a prefix", std::string("\0\0\0", 3), {{"grpc-status", "0"}}, kel::rpc::DecodeFail, ""},
        {"payload not the message", grpc_message("\xff\xff\xff"), {{"grpc-status", "0"}}, kel::rpc::DecodeFail, ""},
        {"status with message", "", {{"grpc-status", "2"}, {"grpc-message", "bad%0Aline %25"}}, 2, ""},
        {"trailers-only without message", "", {{"grpc-status", "14"}}, 14, ""},
        {"ended without status", "", {}, kel::rpc::DecodeFail, ""},
        // A success that carries no message hands over no default response.
        {"status 0 without message", "", {{"grpc-status", "0"}}, kel::rpc::DecodeFail, ""},
        {"status not a number", "", {{"grpc-status", "x"}}, kel::rpc::DecodeFail, ""},
    };
    // A fresh EchoRsp for each case, so a failed decode is checked against a message no earlier
    // case filled.
    for (const auto& c : cases) {
        EchoRsp out;
        std::string text;
        EXPECT_EQ(decode(reply(c.body, c.fields), out, &text), c.code) << c.what << " " << text;
        EXPECT_EQ(out.text(), c.text) << c.what;
    }
    EchoRsp out;
    std::string text;
    // The error text starts with the percent-decoded grpc-message: %0A becomes a newline and %25
    // becomes '%'. The rfind at position 0 checks only that prefix.
    decode(reply("", {{"grpc-status", "2"}, {"grpc-message", "bad%0Aline %25"}}), out, &text);
    EXPECT_EQ(text.rfind("bad\nline %", 0), 0u) << text;
    // Status 0 with an empty body is a failure, and its error text names that cause.
    decode(reply("", {{"grpc-status", "0"}}), out, &text);
    EXPECT_NE(text.find("grpc reply ended with grpc-status 0 and no message"), std::string::npos) << text;
}

TEST(GrpcMessage, PercentEncodingOfGrpcMessage) {
    // '%' and bytes outside printable ASCII are escaped as uppercase %XX, for example \r to %0D
    // and each byte of é on its own. The space stays as it is.
    EXPECT_EQ(kel::rpc::grpc_percent_encode("a b%c\r\n\xc3\xa9"), "a b%25c%0D%0A%C3%A9");
    EXPECT_EQ(kel::rpc::grpc_percent_decode("a b%25c%0D%0A%C3%A9"), "a b%c\r\n\xc3\xa9");
    // Escapes that are not '%' plus two hex digits, such as "% ", "%zz" and a trailing "%4", pass
    // through decoding unchanged.
    EXPECT_EQ(kel::rpc::grpc_percent_decode("50% off %zz %4"), "50% off %zz %4");
}

// A move carries the stream id, ctx id, end flag and body across, and leaves the source's ids at 0
// and its end flag cleared.
TEST(GrpcMessage, FramesMoveTheirOwnMembers) {
    Http2Frame a;
    a.set_stream_id(5);
    a.set_ctx_id(7);
    a.set_stream_end();
    a.body().append("xyz");
    Http2Frame b(std::move(a));
    EXPECT_EQ(b.stream_id(), 5u);
    EXPECT_EQ(b.ctx_id(), 7u);
    EXPECT_TRUE(b.stream_end());
    EXPECT_EQ(b.body().to_string(), "xyz");
    EXPECT_EQ(a.stream_id(), 0u);
    EXPECT_EQ(a.ctx_id(), 0u);
    EXPECT_FALSE(a.stream_end());
}

// For kProtocolGrpc the stub and service factories build the HTTP/2 client and service codecs,
// even from default-constructed contexts.
TEST(GrpcMessage, FactoriesMakeTheGrpcAndInnerHttpCodecs) {
    EXPECT_NE(dynamic_cast<kel::rpc::Http2ClientCodec*>(
                  kel::rpc::generate_stub_codec(kel::rpc::kProtocolGrpc, kel::rpc::ClientCodecContext{}).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<kel::rpc::Http2ServiceCodec*>(
                  kel::rpc::generate_service_codec(kel::rpc::kProtocolGrpc, kel::rpc::ServiceCodecContext{}).get()),
              nullptr);
}

}  // namespace
