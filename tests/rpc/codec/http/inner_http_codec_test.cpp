// The inner HTTP codec without a connection: how the client raises the error
// a reply carries, and where the verbose lines of both sides are written.

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/threadpool/base_thread_pool.h"
#include "rpc/codec/codec_test_support.h"
#include "rpc/codec/http/inner_http_codec.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"

namespace {

using kel::rpc::CommMessage;
using kel::rpc::InnerHttpClientCodec;
using kel::rpc::InnerHttpServiceCodec;
using kel::rpc::RpcRelay;
using kel::rpc::http::HttpResponse;

// A reply frame whose body is the given HttpInnerMessage JSON.
std::shared_ptr<CommMessage> reply_frame(const std::string& body) {
    auto response = std::make_shared<HttpResponse>();
    response->set_id("5");
    response->set_status(200);
    response->set_body(body);
    return std::make_shared<CommMessage>(std::move(response));
}

// The code and what() of the error `f` throws; code -1 when it throws none.
template <typename F>
std::pair<int, std::string> thrown(F&& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return {e.code().value(), e.what()};
    }
    return {-1, std::string()};
}

TEST(InnerHttpClientCodec, RemoteErrorsKeepTheCarriedTextWhole) {
    // A peer's error text already ends in its code's text; the client adds
    // its own after it and removes nothing.
    struct Case {
        int code;
        const char* message;
        const char* what;
    };
    const Case cases[] = {
        {204, "message is overload: kel.error:Limit", "message is overload: kel.error:Limit: kel.error:Limit"},
        {102, "refused", "refused: kel.error:ThrowInMethod"},
        {4711, "own code: 4711", "own code: 4711: 4711"},
    };
    for (const Case& c : cases) {
        const std::string body =
            "{\"code\":" + std::to_string(c.code) + ",\"message\":\"" + c.message + "\"}";
        auto typed = thrown([&] {
            kel::rpc::Endpoint response;
            kel::rpc::HttpFrameResponse2MCodec(reply_frame(body), response);
        });
        EXPECT_EQ(typed.first, c.code) << body;
        EXPECT_EQ(typed.second, c.what) << body;

        InnerHttpClientCodec codec(kel::rpc::test::client_context());
        auto relayed = thrown([&] {
            RpcRelay relay;
            codec.frame_to_relay(reply_frame(body), &relay);
        });
        EXPECT_EQ(relayed.first, c.code) << body;
        EXPECT_EQ(relayed.second, c.what) << body;
    }
}

TEST(InnerHttpClientCodec, RelayReplyCarriesTheResponseJsonUnchanged) {
    InnerHttpClientCodec codec(kel::rpc::test::client_context());
    RpcRelay relay;
    codec.frame_to_relay(reply_frame("{\"code\":0,\"message\":\"{\\\"a\\\":[1,2]}\"}"), &relay);
    EXPECT_TRUE(relay.is_last());
    EXPECT_EQ(relay.serialized_data(), "{\"a\":[1,2]}");
}

// The frame path writes, after its headroom, the very bytes of the Buffer
// path, for a small and a large (over 1 MiB) response message.
TEST(InnerHttpServiceCodec, ReplyFrameHoldsTheBytesOfTheBufferReply) {
    InnerHttpServiceCodec service(kel::rpc::test::service_context());
    InnerHttpClientCodec client(kel::rpc::test::client_context());
    for (std::size_t size : {std::size_t(3), (std::size_t(1) << 20) + 5}) {
        for (std::size_t headroom : {std::size_t(0), std::size_t(4)}) {
            SCOPED_TRACE("size " + std::to_string(size) + " headroom " + std::to_string(headroom));
            auto rsp = std::make_shared<RpcRelay>();
            rsp->set_serialized_data(std::string(size, '\x01') + "\"quoted\"");
            kel::rpc::MetaData meta;
            meta.set_id(44);
            const std::string buffered = service.generate_response(rsp, meta).to_string();
            std::string framed;
            ASSERT_TRUE(service.generate_response_frame(rsp, meta, headroom, framed));
            ASSERT_EQ(framed.size(), headroom + buffered.size());
            // One field only (Content-Type): the field order is fixed.
            EXPECT_TRUE(framed.compare(headroom, std::string::npos, buffered) == 0);
            auto frame = client.b2f(framed.data() + headroom, framed.size() - headroom);
            RpcRelay back;
            client.f2m(frame, back);
            EXPECT_TRUE(back.serialized_data() == rsp->serialized_data());
        }
    }
}

// With a verbose pool in the runtime the lines are queued there: a stopped
// pool refuses them and the codec's caller hears of it.
TEST(InnerHttpVerbose, LinesGoToTheRuntimesVerbosePool) {
    kel::rpc::test::reset_codec_world("inner");
    auto pool = std::make_shared<kel::util::base::ThreadPool>(1);
    kel::rpc::test::codec_world().runtime->set_pools(nullptr, nullptr, nullptr, pool);
    pool->wait();

    InnerHttpServiceCodec service(kel::rpc::test::service_context());
    service.set_verbose_log(true, false);
    const std::string request = "GET /Echo?text=x HTTP/1.1\r\nKel-ID: 3\r\n\r\n";
    EXPECT_THROW(service.b2f(request.data(), request.size()), std::runtime_error);
    kel::rpc::MetaData meta;
    meta.set_id(3);
    EXPECT_THROW(service.generate_error(meta, 204, "busy"), std::runtime_error);

    InnerHttpClientCodec client(kel::rpc::test::client_context());
    client.set_verbose_log(true, false);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nKel-ID: 3\r\nContent-Length: 26\r\n\r\n{\"code\":0,\"message\":\"{}\"}";
    EXPECT_THROW(client.b2f(reply.data(), reply.size()), std::runtime_error);
    kel::rpc::Endpoint ep;
    ep.set_ip("127.0.0.1");
    ep.set_port(80);
    auto frame = std::make_shared<CommMessage>(std::make_shared<kel::rpc::Endpoint>(ep));
    EXPECT_THROW(client.generate_request(frame, "svc", "Echo", "", kel::rpc::Option(), ep, 3),
                 std::runtime_error);

    // Verbose logging off: nothing is queued, nothing refused.
    service.set_verbose_log(false, false);
    EXPECT_NO_THROW(service.b2f(request.data(), request.size()));
    kel::rpc::test::reset_codec_world();
}

}  // namespace
