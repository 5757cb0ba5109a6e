// The two HTTP/2 codecs wired back to back in memory, without sessions:
// the connection start, stream ids, both flow-control directions (messages
// larger than the 65,535-byte windows wait for WINDOW_UPDATE and are never
// dropped) and the response headers of every stream.

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_test.pb.h"
#include "http/v2/h2_frame.h"
#include "rpc/codec/http/v2/http2_codec.h"
#include "rpc/codec/http/v2/http2_frame.h"
#include "rpc/rpc_exception.h"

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

TEST(Http2Loopback, BytesThatAreNotHttp2EndTheConnection) {
    Loopback lb;
    const std::string http1 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_THROW(lb.service.b2f(http1.data(), http1.size()), std::system_error);
    Http2ClientCodec fresh{kel::rpc::ClientCodecContext{}};
    EXPECT_THROW(fresh.b2f(http1.data(), http1.size()), std::system_error);
}

}  // namespace
