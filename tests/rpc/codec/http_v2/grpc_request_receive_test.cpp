// The request side of the service codec: a large gRPC message arriving in
// many DATA frames, in small pieces, is put together whole; room is made
// ahead from its length prefix, but a prefix that claims more than the peer
// sends reserves only a few times what has arrived.

#include <algorithm>
#include <cstdint>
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

// The client codec's bytes for one call with a blob of `blob` bytes (as far
// as the initial windows let it write).
std::string request_bytes(std::size_t blob) {
    Http2ClientCodec client{kel::rpc::ClientCodecContext{}};
    std::string written;
    client.set_connection_writer([&written](const char* d, std::size_t n) {
        written.append(d, n);
        return true;
    });
    EchoReq req;
    req.set_text("big");
    std::string bytes(blob, '\0');
    for (std::size_t i = 0; i < blob; ++i) {
        bytes[i] = static_cast<char>(i * 131 % 251);
    }
    req.set_blob(bytes);
    auto frame = std::make_shared<CommMessage>(std::make_shared<EchoReq>(req));
    kel::rpc::Endpoint endpoint;
    endpoint.set_ip("127.0.0.1");
    endpoint.set_port(9);
    written += client.generate_request(frame, "kel.test.grpc.Echo", "Call", "", kel::rpc::Option(), endpoint, 7)
                   .to_string();
    return written;
}

// Feeds `bytes` in pieces of `piece` bytes; the requests that come out.
std::vector<std::shared_ptr<CommMessage>> feed(Http2ServiceCodec& codec, const std::string& bytes,
                                               std::size_t piece) {
    std::vector<std::shared_ptr<CommMessage>> requests;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto frame = codec.b2f(bytes.data() + at, std::min(piece, bytes.size() - at));
        while (frame) {
            requests.push_back(frame);
            frame = codec.b2f(nullptr, 0);
        }
    }
    return requests;
}

Http2ServiceCodec* make_service(std::unique_ptr<Http2ServiceCodec>& holder, std::string& out) {
    holder = std::make_unique<Http2ServiceCodec>(kel::rpc::ServiceCodecContext{});
    holder->set_connection_writer([&out](const char* d, std::size_t n) {
        out.append(d, n);
        return true;
    });
    holder->set_packet_max_length(8 << 20);
    return holder.get();
}

TEST(GrpcRequestReceive, LargeMessageInManyFramesArrivesWhole) {
    // A client whose windows are wide open writes all of the request.
    constexpr std::size_t kBlob = (1 << 20) + 3;
    Http2ClientCodec client{kel::rpc::ClientCodecContext{}};
    std::string written;
    client.set_connection_writer([&written](const char* d, std::size_t n) {
        written.append(d, n);
        return true;
    });
    std::unique_ptr<Http2ServiceCodec> holder;
    std::string to_client;
    Http2ServiceCodec& service = *make_service(holder, to_client);
    EchoReq req;
    req.set_text("big");
    req.set_blob(std::string(kBlob, 'x'));
    auto call = std::make_shared<CommMessage>(std::make_shared<EchoReq>(req));
    kel::rpc::Endpoint endpoint;
    endpoint.set_ip("127.0.0.1");
    endpoint.set_port(9);
    written += client.generate_request(call, "kel.test.grpc.Echo", "Call", "", kel::rpc::Option(), endpoint, 7)
                   .to_string();
    // The service's settings and window credits let the rest go.
    std::vector<std::shared_ptr<CommMessage>> requests;
    for (int round = 0; round < 1000 && requests.empty(); ++round) {
        std::string more;
        more.swap(written);
        for (const auto& r : feed(service, more, 1000)) {
            requests.push_back(r);
        }
        std::string in;
        in.swap(to_client);
        if (!in.empty()) {
            client.b2f(in.data(), in.size());
        }
        if (more.empty() && in.empty()) {
            break;
        }
    }
    ASSERT_EQ(requests.size(), 1u);
    auto* frame = dynamic_cast<Http2Frame*>(requests[0].get());
    ASSERT_NE(frame, nullptr);
    const std::size_t whole = frame->body().readable_size();
    EXPECT_EQ(whole, 5 + req.ByteSizeLong());
    EchoReq got;
    service.f2m(requests[0], got);
    EXPECT_EQ(got.blob(), req.blob());
}

TEST(GrpcRequestReceive, PrefixClaimingMoreThanArrivesReservesOnlyAFewTimesWhatArrived) {
    // The client codec writes the first 65,535 bytes of a 4 MiB message (its
    // window); the stream is then ended by an empty DATA frame.
    const std::string start = request_bytes(4 << 20);
    char end[kel::http::FRAME_HEAD_SIZE];
    kel::http::serialize_frame_head(end, 0, kel::http::H2_FRAME_DATA, kel::http::H2_FLAGS_END_STREAM, 1);
    std::unique_ptr<Http2ServiceCodec> holder;
    std::string out;
    Http2ServiceCodec& service = *make_service(holder, out);
    auto requests = feed(service, start + std::string(end, sizeof(end)), 1 << 20);
    ASSERT_EQ(requests.size(), 1u);
    auto* frame = dynamic_cast<Http2Frame*>(requests[0].get());
    ASSERT_NE(frame, nullptr);
    const std::size_t arrived = frame->body().readable_size();
    EXPECT_EQ(arrived, 65535u);
    EXPECT_LT(frame->body().capacity(), 4 * arrived * 2);
    // The message is cut short: the request fails to decode, as before.
    EchoReq got;
    EXPECT_THROW(service.f2m(requests[0], got), std::system_error);
}

}  // namespace
