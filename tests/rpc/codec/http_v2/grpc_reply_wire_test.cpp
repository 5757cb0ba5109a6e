// The bytes of gRPC replies on the connection: a reply made as a whole frame
// for the session to queue as it is (framed first, the message serialized
// into its DATA frames when it fits the peer's windows) carries exactly the
// bytes of a reply returned in a Buffer, for messages around the frame size
// and window limits, several messages of one stream, an empty message and
// a trailers-only error.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_test.pb.h"
#include "http/v2/h2_frame.h"
#include "rpc/codec/http/v2/http2_codec.h"
#include "rpc/codec/http/v2/http2_frame.h"
#include "rpc/transports/rpc_session.h"

namespace {

using kel::rpc::CommMessage;
using kel::rpc::Http2ClientCodec;
using kel::rpc::Http2Frame;
using kel::rpc::Http2ServiceCodec;
using kel::test::grpc::EchoReq;
using kel::test::grpc::EchoRsp;

constexpr std::size_t kHead = kel::http::FRAME_HEAD_SIZE;
constexpr std::size_t kGrpcPrefix = 5;

std::string frame_head(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
    char head[kHead];
    kel::http::serialize_frame_head(head, length, static_cast<kel::http::H2FrameType>(type), flags, stream);
    return std::string(head, kHead);
}

std::string be32(uint32_t v) {
    char b[4];
    kel::http::save_uint32(b, v);
    return std::string(b, 4);
}

// A client SETTINGS frame with the given initial stream window and maximum
// frame size (0: not sent).
std::string client_settings(uint32_t initial_window, uint32_t max_frame) {
    std::string payload;
    if (initial_window != 0) {
        payload += std::string("\x00\x04", 2) + be32(initial_window);
    }
    if (max_frame != 0) {
        payload += std::string("\x00\x05", 2) + be32(max_frame);
    }
    return frame_head(static_cast<uint32_t>(payload.size()), kel::http::H2_FRAME_SETTINGS, 0, 0) + payload;
}

std::string window_update(uint32_t stream, uint32_t increment) {
    return frame_head(4, kel::http::H2_FRAME_WINDOW_UPDATE, 0, stream) + be32(increment);
}

// A reply whose gRPC message (prefix included) is exactly `size` bytes.
std::shared_ptr<EchoRsp> reply_of_message_size(std::size_t size) {
    auto rsp = std::make_shared<EchoRsp>();
    if (size == kGrpcPrefix) {
        return rsp;
    }
    for (std::size_t blob = size > 16 ? size - 16 : 0; blob <= size; ++blob) {
        rsp->set_blob(std::string(blob, static_cast<char>('a' + blob % 26)));
        if (rsp->ByteSizeLong() + kGrpcPrefix == size) {
            return rsp;
        }
    }
    ADD_FAILURE() << "no reply of " << size << " bytes";
    return rsp;
}

// The client's bytes of one connection: the start, the peer settings the
// case asks for, then `calls` requests (streams 1, 3, ...) carrying a blob
// of `request_blob` bytes each.
std::string client_bytes(uint32_t initial_window, uint32_t max_frame, uint32_t connection_credit, int calls,
                         std::size_t request_blob) {
    Http2ClientCodec client{kel::rpc::ClientCodecContext{}};
    std::string written;
    client.set_connection_writer([&written](const char* d, std::size_t n) {
        written.append(d, n);
        return true;
    });
    std::string bytes;
    for (int i = 0; i < calls; ++i) {
        EchoReq req;
        req.set_text("call" + std::to_string(i));
        req.set_blob(std::string(request_blob, 'q'));
        auto frame = std::make_shared<CommMessage>(std::make_shared<EchoReq>(req));
        kel::rpc::Endpoint endpoint;
        endpoint.set_ip("127.0.0.1");
        endpoint.set_port(9);
        const kel::util::Buffer closing = client.generate_request(frame, "kel.test.grpc.Echo", "Call", "",
                                                                  kel::rpc::Option(), endpoint, 100 + i);
        written += closing.to_string();
    }
    // The preface and the client's first SETTINGS, then the case's own.
    const std::size_t preface = kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE;
    const auto* b = reinterpret_cast<const unsigned char*>(written.data() + preface);
    const std::size_t first_settings = kHead + ((b[0] << 16) | (b[1] << 8) | b[2]);
    std::string extra;
    if (initial_window != 0 || max_frame != 0) {
        extra += client_settings(initial_window, max_frame);
    }
    if (connection_credit != 0) {
        extra += window_update(0, connection_credit);
    }
    written.insert(preface + first_settings, extra);
    return written;
}

// One service codec and everything it puts on its connection, in order:
// what it writes itself and its replies, made as whole frames (`frames`) or
// returned in Buffers.
struct ServiceSide {
    Http2ServiceCodec codec{kel::rpc::ServiceCodecContext{}};
    std::string wire;
    bool frames;
    std::size_t last_reply = 0;
    std::vector<std::shared_ptr<CommMessage>> requests;

    explicit ServiceSide(bool as_frames) : frames(as_frames) {
        codec.set_connection_writer([this](const char* d, std::size_t n) {
            wire.append(d, n);
            return true;
        });
        codec.set_packet_max_length(8 << 20);
    }

    void receive(const std::string& bytes) {
        auto frame = codec.b2f(bytes.data(), bytes.size());
        while (frame) {
            requests.push_back(frame);
            frame = codec.b2f(nullptr, 0);
        }
    }

    kel::rpc::MetaData meta_of(std::size_t request, bool last) {
        kel::rpc::MetaData meta;
        codec.get_meta_data(std::shared_ptr<CommMessage>(requests.at(request)), "kel.test.grpc.Echo", meta);
        meta.set_is_last(last);
        return meta;
    }

    void reply(std::size_t request, std::size_t message_size, bool last) {
        const auto rsp = reply_of_message_size(message_size);
        if (frames) {
            std::string frame = "left over";
            EXPECT_TRUE(codec.generate_response_frame(rsp, meta_of(request, last), 0, frame));
            last_reply = frame.size();
            wire += frame;
        } else {
            const kel::util::Buffer out = codec.generate_response(rsp, meta_of(request, last));
            last_reply = out.readable_size();
            wire += out.to_string();
        }
    }

    void error(std::size_t request, int code, const std::string& text) {
        const kel::util::Buffer out = codec.generate_error(meta_of(request, true), code, text);
        last_reply = out.readable_size();
        wire += out.to_string();
    }
};

struct Frame {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
};

std::vector<Frame> frames_of(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at + kHead <= bytes.size()) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        Frame f;
        f.length = (b[0] << 16) | (b[1] << 8) | b[2];
        f.type = b[3];
        f.flags = b[4];
        f.stream = ((uint32_t(b[5]) << 24) | (b[6] << 16) | (b[7] << 8) | b[8]) & 0x7FFFFFFFu;
        if (at + kHead + f.length > bytes.size()) {
            break;
        }
        f.payload = bytes.substr(at + kHead, f.length);
        frames.push_back(f);
        at += kHead + f.length;
    }
    EXPECT_EQ(at, bytes.size()) << "the bytes end inside a frame";
    return frames;
}

struct ReplyCase {
    const char* name;
    uint32_t initial_window;    // the client's SETTINGS_INITIAL_WINDOW_SIZE, 0: the client codec's
    uint32_t max_frame;         // the client's SETTINGS_MAX_FRAME_SIZE, 0: default
    uint32_t connection_credit; // a connection WINDOW_UPDATE, 0: none
    std::size_t request_blob;   // bytes of each request (their DATA owes window credit)
    std::vector<std::size_t> messages;  // gRPC message sizes of the one stream, the last ends it
    bool fits;                  // every message fits the windows
};

// The client codec opens a connection window of 1 MiB; the stream window
// is its 256 KiB unless a case sets it.
constexpr uint32_t kWin = 65535;
const std::vector<ReplyCase> kReplyCases = {
    {"empty_message", kWin, 0, 0, 0, {5}, true},
    {"small", kWin, 0, 0, 10, {100}, true},
    {"one_byte_under_a_frame", kWin, 0, 0, 10, {16383}, true},
    {"exactly_a_frame", kWin, 0, 0, 10, {16384}, true},
    {"one_byte_over_a_frame", kWin, 0, 0, 10, {16385}, true},
    {"exactly_two_frames", kWin, 0, 0, 10, {32768}, true},
    {"exactly_the_window", kWin, 0, 0, 10, {65535}, true},
    {"one_byte_over_the_window", kWin, 0, 0, 10, {65536}, false},
    {"a_mebibyte_past_the_windows", kWin, 0, 0, 10, {1 << 20}, false},
    {"a_mebibyte_exactly_the_connection_window", 4 << 20, 0, 0, 10, {1 << 20}, true},
    {"a_mebibyte_one_over_the_connection_window", 4 << 20, 0, 0, 10, {(1 << 20) + 1}, false},
    {"a_mebibyte_within_large_windows", 4 << 20, 0, 8 << 20, 10, {1 << 20}, true},
    {"a_mebibyte_in_large_frames", 4 << 20, 1 << 20, 8 << 20, 10, {1 << 20}, true},
    {"a_mebibyte_in_the_largest_frames", 4 << 20, 16777215, 8 << 20, 10, {1 << 20}, true},
    {"four_mebibytes_exactly_the_windows", 4 << 20, 0, 3 << 20, 10, {4 << 20}, true},
    {"four_mebibytes_one_over_the_stream_window", (4 << 20) - 1, 0, 8 << 20, 10, {4 << 20}, false},
    {"request_data_owes_connection_credit", 4 << 20, 0, 8 << 20, 40000, {70000}, true},
    {"several_messages_of_one_stream", kWin, 0, 0, 10, {100, 16384, 5, 20000}, true},
    {"several_messages_until_the_window_runs_out", kWin, 0, 0, 10, {30000, 30000, 30000}, false},
};

class GrpcReplyWire : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(GrpcReplyWire, MadeAsAWholeFrameItCarriesTheBytesOfAReplyReturnedInABuffer) {
    const ReplyCase& c = GetParam();
    const std::string in = client_bytes(c.initial_window, c.max_frame, c.connection_credit, 1, c.request_blob);
    ServiceSide whole(false);
    ServiceSide parts(true);
    whole.receive(in);
    parts.receive(in);
    ASSERT_EQ(whole.requests.size(), 1u);
    ASSERT_EQ(parts.requests.size(), 1u);
    ASSERT_EQ(whole.wire, parts.wire);
    const std::size_t reply_at = parts.wire.size();
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
        const bool last = i + 1 == c.messages.size();
        whole.reply(0, c.messages[i], last);
        parts.reply(0, c.messages[i], last);
        ASSERT_EQ(whole.wire, parts.wire) << "message " << i;
    }
    if (!c.fits) {
        return;
    }
    // The reply itself: HEADERS, DATA within the frame size carrying every
    // message whole, the trailers last with END_STREAM.
    const std::vector<Frame> frames = frames_of(parts.wire.substr(reply_at));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front().type, kel::http::H2_FRAME_HEADERS);
    const uint32_t max_frame = c.max_frame != 0 ? c.max_frame : 16384;
    std::string data;
    std::size_t trailers = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (f.type == kel::http::H2_FRAME_DATA) {
            EXPECT_EQ(f.stream, 1u);
            EXPECT_LE(f.length, max_frame);
            EXPECT_EQ(f.flags, 0);
            EXPECT_EQ(trailers, 0u) << "DATA after the trailers";
            data += f.payload;
        } else if (i == 0) {
            EXPECT_EQ(f.flags, kel::http::H2_FLAGS_END_HEADERS);
        } else if (f.type == kel::http::H2_FRAME_HEADERS) {
            EXPECT_EQ(f.flags, kel::http::H2_FLAGS_END_STREAM | kel::http::H2_FLAGS_END_HEADERS);
            ++trailers;
        } else {
            EXPECT_EQ(f.type, kel::http::H2_FRAME_WINDOW_UPDATE);
            EXPECT_EQ(f.stream, 0u);
        }
    }
    EXPECT_EQ(trailers, 1u);
    std::size_t at = 0;
    for (std::size_t size : c.messages) {
        ASSERT_GE(data.size(), at + size);
        EXPECT_EQ(data[at], 0);
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + 1);
        EXPECT_EQ((uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3], size - kGrpcPrefix);
        EchoRsp rsp;
        EXPECT_TRUE(rsp.ParseFromArray(data.data() + at + kGrpcPrefix, static_cast<int>(size - kGrpcPrefix)));
        EXPECT_EQ(rsp.ByteSizeLong() + kGrpcPrefix, size);
        at += size;
    }
    EXPECT_EQ(at, data.size());
}

INSTANTIATE_TEST_SUITE_P(Sizes, GrpcReplyWire, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(GrpcReplyWireErrors, TrailersOnlyErrorIsTheSameBeforeAndAfterAReplyMadeAsAFrame) {
    const std::string in = client_bytes(0, 0, 0, 2, 10);
    ServiceSide whole(false);
    ServiceSide parts(true);
    whole.receive(in);
    parts.receive(in);
    ASSERT_EQ(parts.requests.size(), 2u);
    whole.error(0, 2, "kel failed on purpose");
    parts.error(0, 2, "kel failed on purpose");
    EXPECT_EQ(whole.wire, parts.wire);
    // The second stream: a reply after the first one's error.
    whole.reply(1, 100, true);
    parts.reply(1, 100, true);
    EXPECT_EQ(whole.wire, parts.wire);
}

TEST(GrpcReplyWireErrors, ReplyToAResetStreamIsAnEmptyFrame) {
    const std::string in = client_bytes(0, 0, 0, 1, 10);
    ServiceSide side(true);
    side.receive(in);
    ASSERT_EQ(side.requests.size(), 1u);
    side.receive(frame_head(4, kel::http::H2_FRAME_RST_STREAM, 0, 1) + be32(8));
    const std::size_t before = side.wire.size();
    side.reply(0, 1000, true);
    EXPECT_EQ(side.last_reply, 0u);
    EXPECT_EQ(side.wire.size(), before);
}

TEST(GrpcReplyWireErrors, SessionWithAHeadroomGetsNoFrame) {
    const std::string in = client_bytes(0, 0, 0, 1, 10);
    ServiceSide side(true);
    side.receive(in);
    ASSERT_EQ(side.requests.size(), 1u);
    std::string frame = "untouched";
    EXPECT_FALSE(side.codec.generate_response_frame(reply_of_message_size(100), side.meta_of(0, true), 4, frame));
    EXPECT_EQ(frame, "untouched");
    // Nothing was taken: the reply still goes out whole, headers first.
    side.reply(0, 100, true);
    const std::vector<Frame> frames = frames_of(side.wire.substr(side.wire.size() - side.last_reply));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, kel::http::H2_FRAME_HEADERS);
    EXPECT_EQ(frames[1].type, kel::http::H2_FRAME_DATA);
}

}  // namespace
