// The two HTTP/2 codecs wired back to back in memory, without sessions:
// the connection start, stream ids, both flow-control directions (messages
// larger than the 65,535-byte windows wait for WINDOW_UPDATE and are never
// dropped), the response headers of every stream, replies of several
// messages, and control frames owed to a peer that does not read.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_test.pb.h"
#include "http/v2/h2_frame.h"
#include "rpc/codec/http/v2/h2_output.h"
#include "rpc/codec/http/v2/http2_codec.h"
#include "rpc/codec/http/v2/http2_frame.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"

namespace {

using kel::rpc::CommMessage;
using kel::rpc::Http2ClientCodec;
using kel::rpc::Http2Frame;
using kel::rpc::Http2ServiceCodec;
using kel::test::grpc::EchoReq;
using kel::test::grpc::EchoRsp;

// A client and a service codec whose written bytes land in each other's
// inbox; bytes the channels would send are added by the test.
struct Loopback {
    Http2ClientCodec client{kel::rpc::ClientCodecContext{}};
    Http2ServiceCodec service{kel::rpc::ServiceCodecContext{}};
    std::string to_service;
    std::string to_client;
    std::vector<std::shared_ptr<Http2Frame>> replies;
    int requests = 0;

    Loopback() {
        client.set_connection_writer([this](const char* d, std::size_t n) {
            to_service.append(d, n);
            return true;
        });
        service.set_connection_writer([this](const char* d, std::size_t n) {
            to_client.append(d, n);
            return true;
        });
        service.set_packet_max_length(4 << 20);
    }

    // What the client channel sends for one call: the codec's bytes.
    std::string request(const EchoReq& req, uint64_t id) {
        auto frame = std::make_shared<CommMessage>(std::make_shared<EchoReq>(req));
        kel::rpc::Endpoint endpoint;
        endpoint.set_ip("127.0.0.1");
        endpoint.set_port(9);
        kel::util::Buffer out = client.generate_request(frame, "kel.test.grpc.Echo", "Call", "", kel::rpc::Option(),
                                                        endpoint, id);
        const std::string bytes = out.to_string();
        to_service += bytes;
        return bytes;
    }

    // Moves bytes both ways until nothing moves; the service answers every
    // request with reply_size bytes.
    void pump() {
        for (int round = 0; round < 1000 && (!to_service.empty() || !to_client.empty()); ++round) {
            std::string in;
            in.swap(to_service);
            auto frame = service.b2f(in.data(), in.size());
            while (frame) {
                kel::rpc::MetaData meta;
                service.get_meta_data(std::shared_ptr<CommMessage>(frame), "kel.test.grpc.Echo", meta);
                EchoReq req;
                service.f2m(frame, req);
                ++requests;
                auto rsp = std::make_shared<EchoRsp>();
                rsp->set_text(req.text());
                rsp->set_blob_size(static_cast<int>(req.blob().size()));
                rsp->set_blob(std::string(static_cast<size_t>(req.reply_size()), 'r'));
                meta.set_is_last(true);
                to_client += service.generate_response(rsp, meta).to_string();
                frame = service.b2f(nullptr, 0);
            }
            in.clear();
            in.swap(to_client);
            if (!in.empty()) {
                auto reply = client.b2f(in.data(), in.size());
                while (reply) {
                    replies.push_back(std::dynamic_pointer_cast<Http2Frame>(reply));
                    reply = client.b2f(nullptr, 0);
                }
            }
        }
    }
};

TEST(Http2Loopback, FirstRequestStartsTheConnectionAndStreamsCountUpByTwo) {
    Loopback lb;
    EchoReq req;
    req.set_text("one");
    const std::string closing = lb.request(req, 3000000000ULL);
    EXPECT_EQ(lb.to_service.compare(0, kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE,
                                    kel::http::H2_CONNECTION_PREFACE_PREFIX),
              0);
    // All of it fitted: the channel's bytes are the empty DATA frame ending stream 1.
    EXPECT_EQ(closing, std::string("\0\0\0\0\x01\0\0\0\x01", 9));
    lb.request(req, 3000000010ULL);
    lb.pump();
    ASSERT_EQ(lb.replies.size(), 2u);
    EXPECT_EQ(lb.replies[0]->stream_id(), 1u);
    EXPECT_EQ(lb.replies[0]->ctx_id(), 3000000000ULL);
    EXPECT_EQ(lb.replies[1]->stream_id(), 3u);
    EXPECT_EQ(lb.replies[1]->ctx_id(), 3000000010ULL);
    for (const auto& reply : lb.replies) {
        EXPECT_TRUE(reply->stream_end());
        EXPECT_EQ(reply->header().content_type(), "application/grpc");
        EXPECT_EQ(reply->header().get_header("grpc-status"), "0");
        EchoRsp rsp;
        kel::rpc::h2_f2m_codec(reply, rsp);
        EXPECT_EQ(rsp.text(), "one");
    }
}

TEST(Http2Loopback, MessagesPastTheWindowWaitForWindowUpdatesInBothDirections) {
    Loopback lb;
    EchoReq req;
    req.set_text("big");
    req.set_blob(std::string(1 << 20, 'b'));
    req.set_reply_size(1 << 20);
    const std::string closing = lb.request(req, 3000000000ULL);
    // Only a window's worth went out; the channel sends the stand-in frame.
    EXPECT_EQ(closing.size(), kel::http::FRAME_HEAD_SIZE + 4);
    EXPECT_LT(lb.to_service.size(), 70000u);
    EchoReq small;
    small.set_text("small");
    lb.request(small, 3000000010ULL);
    lb.pump();
    EXPECT_EQ(lb.requests, 2);
    ASSERT_EQ(lb.replies.size(), 2u);
    for (const auto& reply : lb.replies) {
        EchoRsp rsp;
        kel::rpc::h2_f2m_codec(reply, rsp);
        if (reply->ctx_id() == 3000000000ULL) {
            EXPECT_EQ(rsp.blob_size(), 1 << 20);
            EXPECT_EQ(rsp.blob(), std::string(1 << 20, 'r'));
        } else {
            EXPECT_EQ(rsp.text(), "small");
        }
    }
}

TEST(Http2Loopback, ARequestLongerThanThePacketLimitEndsTheConnection) {
    Loopback lb;
    lb.service.set_packet_max_length(1000);
    EchoReq req;
    req.set_blob(std::string(5000, 'x'));
    lb.request(req, 3000000000ULL);
    std::string in;
    in.swap(lb.to_service);
    EXPECT_THROW(
        {
            auto frame = lb.service.b2f(in.data(), in.size());
            while (frame) {
                frame = lb.service.b2f(nullptr, 0);
            }
        },
        std::system_error);
}

TEST(Http2Loopback, AReplyLongerThanTheClientsLimitEndsTheConnection) {
    Loopback lb;
    lb.client.set_packet_max_length(1000);
    EchoReq req;
    req.set_reply_size(5000);
    lb.request(req, 3000000000ULL);
    try {
        lb.pump();
        ADD_FAILURE() << "the long reply was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), kel::rpc::TooLongFrame) << e.what();
    }
    EXPECT_TRUE(lb.replies.empty());
}

// The service's side of one call answered with `texts` as separate
// replies, the last one final, or ended by error `code` when it is not 0;
// returns the bytes for the client.
std::string serve_stream(Loopback& lb, const std::vector<std::string>& texts, int code) {
    std::string in;
    in.swap(lb.to_service);
    auto frame = lb.service.b2f(in.data(), in.size());
    EXPECT_TRUE(frame);
    if (!frame) {
        return std::string();
    }
    kel::rpc::MetaData meta;
    lb.service.get_meta_data(std::shared_ptr<CommMessage>(frame), "kel.test.grpc.Echo", meta);
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        auto rsp = std::make_shared<EchoRsp>();
        rsp->set_text(texts[i]);
        meta.set_is_last(code == 0 && i + 1 == texts.size());
        out += lb.service.generate_response(rsp, meta).to_string();
    }
    if (code != 0) {
        out += lb.service.generate_error(meta, code, "stream failed").to_string();
    }
    out = lb.to_client + out;
    lb.to_client.clear();
    return out;
}

// What the client hands out for `bytes` arriving in pieces of `piece`.
std::vector<std::shared_ptr<Http2Frame>> client_frames(Loopback& lb, const std::string& bytes, size_t piece) {
    std::vector<std::shared_ptr<Http2Frame>> frames;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        auto reply = lb.client.b2f(bytes.data() + at, std::min(piece, bytes.size() - at));
        while (reply) {
            frames.push_back(std::dynamic_pointer_cast<Http2Frame>(reply));
            reply = lb.client.b2f(nullptr, 0);
        }
    }
    return frames;
}

TEST(Http2Loopback, AReplyOfSeveralMessagesIsHandedOutMessageByMessage) {
    for (size_t piece : {size_t(1), size_t(7), size_t(1 << 20)}) {
        Loopback lb;
        EchoReq req;
        lb.request(req, 3000000000ULL);
        const std::vector<std::string> texts = {"first", std::string(70000, 's'), "third"};
        const auto frames = client_frames(lb, serve_stream(lb, texts, 0), piece);
        ASSERT_EQ(frames.size(), texts.size()) << piece;
        for (size_t i = 0; i < frames.size(); ++i) {
            kel::rpc::MetaData meta;
            ASSERT_TRUE(lb.client.get_meta_data(frames[i], meta));
            EXPECT_EQ(meta.id(), 3000000000ULL);
            EXPECT_EQ(meta.is_last(), i + 1 == frames.size()) << i;
            EXPECT_EQ(frames[i]->stream_end(), i + 1 == frames.size()) << i;
            EchoRsp rsp;
            kel::rpc::h2_f2m_codec(frames[i], rsp);
            EXPECT_EQ(rsp.text(), texts[i]) << piece << " " << i;
        }
        EXPECT_EQ(frames.back()->header().get_header("grpc-status"), "0");
    }
}

TEST(Http2Loopback, AReplyEndedByAnErrorRaisesItAfterTheMessagesOfAStream) {
    struct Case {
        std::vector<std::string> texts;
        std::vector<std::string> delivered;  // messages before the error
    };
    // A single message ended by an error is the error (a unary call fails).
    for (const Case& c : {Case{{}, {}}, Case{{"only"}, {}}, Case{{"a", "b", "c"}, {"a", "b", "c"}}}) {
        Loopback lb;
        EchoReq req;
        lb.request(req, 3000000000ULL);
        const auto frames = client_frames(lb, serve_stream(lb, c.texts, 9), 1 << 20);
        ASSERT_EQ(frames.size(), c.delivered.size() + 1) << c.texts.size();
        for (size_t i = 0; i < c.delivered.size(); ++i) {
            EXPECT_FALSE(frames[i]->stream_end());
            EchoRsp rsp;
            kel::rpc::h2_f2m_codec(frames[i], rsp);
            EXPECT_EQ(rsp.text(), c.delivered[i]);
        }
        EXPECT_TRUE(frames.back()->stream_end());
        try {
            EchoRsp rsp;
            kel::rpc::h2_f2m_codec(frames.back(), rsp);
            ADD_FAILURE() << "no error raised";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 9);
            EXPECT_NE(std::string(e.what()).find("stream failed"), std::string::npos) << e.what();
        }
    }
}

TEST(Http2Loopback, AMessageOfAStreamLongerThanTheClientsLimitEndsTheConnection) {
    Loopback lb;
    lb.client.set_packet_max_length(1000);
    EchoReq req;
    lb.request(req, 3000000000ULL);
    const std::string bytes = serve_stream(lb, {"short", std::string(5000, 'l')}, 0);
    try {
        client_frames(lb, bytes, 1 << 20);
        ADD_FAILURE() << "the long message was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), kel::rpc::TooLongFrame) << e.what();
    }
}

// Frames of `bytes` by type: the count of PING and SETTINGS acknowledgements
// and the error code of a GOAWAY (-1 without one).
struct Written {
    size_t acks = 0;
    long goaway = -1;
};

Written read_written(const std::string& bytes) {
    Written w;
    size_t at = 0;
    while (at + 9 <= bytes.size()) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t length = (static_cast<size_t>(b[0]) << 16) | (b[1] << 8) | b[2];
        if ((b[3] == kel::http::H2_FRAME_PING || b[3] == kel::http::H2_FRAME_SETTINGS) && (b[4] & 1)) {
            ++w.acks;
        }
        if (b[3] == kel::http::H2_FRAME_GOAWAY && length >= 8) {
            w.goaway = static_cast<long>(static_cast<uint32_t>(b[13]) << 24 | b[14] << 16 | b[15] << 8 | b[16]);
        }
        at += 9 + length;
    }
    return w;
}

std::string control_flood(uint8_t type, size_t count) {
    std::string one(9, '\0');
    kel::http::serialize_frame_head(&one[0], type == kel::http::H2_FRAME_PING ? 8 : 0,
                                    static_cast<kel::http::H2FrameType>(type), 0, 0);
    if (type == kel::http::H2_FRAME_PING) {
        one += "pingpong";
    }
    std::string all;
    for (size_t i = 0; i < count; ++i) {
        all += one;
    }
    return all;
}

// A reading peer keeps up with the frames it provokes although the link's
// send queue never empties (other messages, a long reply stream, always wait
// behind them); a peer that reads nothing is cut off with GOAWAY
// ENHANCE_YOUR_CALM once it owes more than the limit.
TEST(Http2Loopback, ControlFramesOwedToAPeerThatDoesNotReadEndTheConnection) {
    constexpr size_t kFlood = 5000;
    for (bool service_side : {true, false}) {
        for (uint8_t type : {uint8_t(kel::http::H2_FRAME_PING), uint8_t(kel::http::H2_FRAME_SETTINGS)}) {
            for (bool reading : {true, false}) {
                SCOPED_TRACE((service_side ? "service " : "client ") + std::to_string(type) +
                             (reading ? " reading" : " not reading"));
                std::string written;
                uint64_t queued = 0;
                auto writer = [&written, &queued](const char* d, std::size_t n) {
                    written.append(d, n);
                    ++queued;
                    return true;
                };
                // The reading peer's link has written all but the newest
                // message, which always waits; the other link writes nothing.
                auto progress = [reading, &queued]() {
                    kel::rpc::H2Output::Totals totals;
                    totals.queued = queued;
                    totals.passed = reading && queued > 0 ? queued - 1 : 0;
                    return totals;
                };
                Http2ServiceCodec service{kel::rpc::ServiceCodecContext{}};
                Http2ClientCodec client{kel::rpc::ClientCodecContext{}};
                std::string input = control_flood(kel::http::H2_FRAME_SETTINGS, 1) + control_flood(type, kFlood);
                std::function<std::shared_ptr<CommMessage>(const char*, std::size_t)> b2f;
                if (service_side) {
                    service.set_connection_writer(writer, progress);
                    input = std::string(kel::http::H2_CONNECTION_PREFACE_PREFIX,
                                        kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE) + input;
                    b2f = service.b2f;
                } else {
                    client.set_connection_writer(writer, progress);
                    auto frame = std::make_shared<CommMessage>(std::make_shared<EchoReq>());
                    kel::rpc::Endpoint endpoint;
                    endpoint.set_ip("127.0.0.1");
                    endpoint.set_port(9);
                    client.generate_request(frame, "kel.test.grpc.Echo", "Call", "", kel::rpc::Option(), endpoint,
                                            3000000000ULL);
                    b2f = client.b2f;
                }
                written.clear();
                bool ended = false;
                try {
                    // One round trip per PING: the peer sends the next once
                    // it has read the acknowledgement of the last.
                    const size_t step = type == kel::http::H2_FRAME_PING ? 17 : 9;
                    for (size_t at = 0; at < input.size(); at += step) {
                        b2f(input.data() + at, std::min<size_t>(step, input.size() - at));
                    }
                } catch (const std::system_error& e) {
                    ended = true;
                    EXPECT_EQ(e.code().value(), kel::rpc::DecodeFail) << e.what();
                }
                const Written w = read_written(written);
                if (reading) {
                    EXPECT_FALSE(ended);
                    EXPECT_EQ(w.acks, kFlood + 1);
                    EXPECT_EQ(w.goaway, -1);
                } else {
                    EXPECT_TRUE(ended);
                    EXPECT_LE(w.acks, kel::rpc::H2Output::kMaxOwedControlFrames);
                    EXPECT_EQ(w.goaway, static_cast<long>(kel::http::H2_ENHANCE_YOUR_CALM));
                    // The connection stays ended.
                    EXPECT_THROW(b2f(input.data(), 9), std::system_error);
                }
            }
        }
    }
}

// `bytes` (the connection preface, then whole frames) without its DATA
// frames, every HEADERS frame ending its stream.
std::string headers_only(const std::string& bytes) {
    std::string out = bytes.substr(0, kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE);
    size_t at = out.size();
    while (at + 9 <= bytes.size()) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t length = (static_cast<size_t>(b[0]) << 16) | (b[1] << 8) | b[2];
        std::string frame = bytes.substr(at, 9 + length);
        if (b[3] == kel::http::H2_FRAME_HEADERS) {
            frame[4] = static_cast<char>(frame[4] | kel::http::H2_FLAGS_END_STREAM);
        }
        if (b[3] != kel::http::H2_FRAME_DATA) {
            out += frame;
        }
        at += 9 + length;
    }
    return out;
}

TEST(Http2Loopback, ARequestWithoutAMessageIsAnsweredWithAnErrorAndNoMethodRuns) {
    Loopback lb;
    EchoReq req;
    req.set_text("no message");
    lb.request(req, 3000000000ULL);
    const std::string input = headers_only(lb.to_service);
    lb.to_service.clear();
    EXPECT_FALSE(lb.service.b2f(input.data(), input.size()));
    EXPECT_FALSE(lb.service.b2f(nullptr, 0));
    lb.pump();
    EXPECT_EQ(lb.requests, 0);
    ASSERT_EQ(lb.replies.size(), 1u);
    EXPECT_EQ(lb.replies[0]->stream_id(), 1u);
    EXPECT_TRUE(lb.replies[0]->stream_end());
    EchoRsp rsp;
    try {
        lb.client.f2m(lb.replies[0], rsp);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), kel::rpc::EmptyRequest);
        EXPECT_NE(std::string(e.what()).find("grpc request on stream 1 carries no message"), std::string::npos)
            << e.what();
    }
    // The connection goes on.
    req.set_text("with a message");
    lb.request(req, 3000000010ULL);
    lb.pump();
    EXPECT_EQ(lb.requests, 1);
    ASSERT_EQ(lb.replies.size(), 2u);
    lb.client.f2m(lb.replies[1], rsp);
    EXPECT_EQ(rsp.text(), "with a message");
}

// A client connection whose link writes nothing: it keeps what the codec
// hands over and counts the closes asked of it.
class StuckClientSession : public kel::rpc::rpc_client_session {
public:
    StuckClientSession() : rpc_client_session(0) {}
    bool post_packet(const char* data, std::size_t len) override {
        written.append(data, len);
        ++queued;
        return true;
    }
    std::pair<uint64_t, uint64_t> send_totals() const override { return {queued, 0}; }
    void wrap_stop_heartbeat() override {}
    void wrap_disconnect(int, bool) override { ++disconnects; }
    const kel::rpc::Endpoint& get_endpoint() override { return m_endpoint; }
    std::shared_ptr<rpc_client_session> get_shared_ptr() override { throw std::bad_weak_ptr(); }

    std::string written;
    uint64_t queued = 0;
    int disconnects = 0;
};

// Once the connection was ended for a flood, a call does not fail on it
// again and again: the request path closes the session, so that the next
// call opens a new connection.
TEST(Http2Loopback, ACallOnAConnectionEndedForAFloodClosesTheSession) {
    StuckClientSession session;
    kel::rpc::ClientCodecContext context;
    context.session = &session;
    Http2ClientCodec client{context};
    kel::rpc::Endpoint endpoint;
    endpoint.set_ip("127.0.0.1");
    endpoint.set_port(9);
    auto call = [&]() {
        auto frame = std::make_shared<CommMessage>(std::make_shared<EchoReq>());
        return client.generate_request(frame, "kel.test.grpc.Echo", "Call", "", kel::rpc::Option(), endpoint,
                                       3000000000ULL);
    };
    EXPECT_FALSE(call().empty());
    const std::string input = control_flood(kel::http::H2_FRAME_SETTINGS, 1) +
                              control_flood(kel::http::H2_FRAME_PING, 2 * kel::rpc::H2Output::kMaxOwedControlFrames);
    EXPECT_THROW(client.b2f(input.data(), input.size()), std::system_error);
    EXPECT_EQ(read_written(session.written.substr(kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE)).goaway,
              static_cast<long>(kel::http::H2_ENHANCE_YOUR_CALM));
    EXPECT_EQ(session.disconnects, 0);  // the channel closes on the decode failure
    EXPECT_TRUE(call().empty());
    EXPECT_EQ(session.disconnects, 1);
}

TEST(Http2Loopback, BytesThatAreNotHttp2EndTheConnection) {
    Loopback lb;
    const std::string http1 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_THROW(lb.service.b2f(http1.data(), http1.size()), std::system_error);
    Http2ClientCodec fresh{kel::rpc::ClientCodecContext{}};
    EXPECT_THROW(fresh.b2f(http1.data(), http1.size()), std::system_error);
}

}  // namespace
