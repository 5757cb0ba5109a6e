// The WebSocket codecs: the JSON texts of requests, replies and errors, the
// decoding failures, and calls over a "ws" endpoint from the framework's
// client and from a python3-websockets client (peers/ws_client_peer.py).

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "rpc/client/client.h"
#include "rpc/codec/ws/ws_codec.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/stop_server_at_exit.h"
#include "support/peer_process.h"

namespace {

using kel::rpc::CommMessage;
using kel::rpc::Endpoint;
using kel::rpc::MetaData;
using kel::rpc::Option;
using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;
using kel::rpc::WsClientCodec;
using kel::rpc::WsServiceCodec;
using kel::util::Buffer;

// This returns the code of a std::system_error thrown by `f`, or 0 when nothing is thrown, and
// copies what() into `text` when given. Other exception types pass through.
int code_of(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const std::system_error& e) {
        if (text != nullptr) {
            *text = e.what();
        }
        return e.code().value();
    }
    return 0;
}

// The text is fed through the client's b2f, as if the client had received it from the wire.
std::shared_ptr<CommMessage> text_frame(WsClientCodec& codec, const std::string& text) {
    return codec.b2f(text.data(), text.size());
}

TEST(WsCodec, RequestTextHasExactlyTheSetMembersInFieldOrder) {
    WsClientCodec client{kel::rpc::ClientCodecContext{}};
    auto req = std::make_shared<SubscribeReq>();
    // Only the id, method name, the default last flag and params show up. The empty tracing key
    // and the default Option add no members.
    Buffer bytes = client.generate_request(std::make_shared<CommMessage>(req), "svc", "Echo", "", Option(), Endpoint(), 42);
    // params carries the request as a JSON string, and the default empty topic is still written.
    EXPECT_EQ(bytes.to_string(), R"({"id":42,"method_name":"Echo","is_last":true,"params":"{\"topic\":\"\"}"})");
}

TEST(WsCodec, RequestReplyAndErrorRoundTrip) {
    WsClientCodec client{kel::rpc::ClientCodecContext{}};
    WsServiceCodec service{kel::rpc::ServiceCodecContext{}};
    auto req = std::make_shared<SubscribeReq>();
    req->set_topic("hi");
    Option option;
    option.set_authentication_data("token-1");
    // The tracing key "tk" and the authentication data travel in the request and come out in the
    // service's MetaData.
    Buffer bytes = client.generate_request(std::make_shared<CommMessage>(req), "svc", "Echo", "tk", option, Endpoint(), 7);
    auto frame = service.b2f(bytes.read_addr(), bytes.readable_size());
    MetaData meta;
    service.get_meta_data(std::shared_ptr<CommMessage>(frame), "svc", meta);
    EXPECT_EQ(meta.id(), 7u);
    EXPECT_EQ(meta.method_name(), "Echo");
    EXPECT_EQ(meta.tracing_key(), "tk");
    EXPECT_EQ(meta.authentication_data(), "token-1");
    EXPECT_FALSE(meta.is_forward());
    SubscribeReq decoded;
    service.f2m(frame, decoded);
    EXPECT_EQ(decoded.topic(), "hi");

    auto rsp = std::make_shared<SubscribeRsp>();
    rsp->set_content("echo:hi");
    // The request's metadata is reused for the reply, with is_last set so the client sees a final
    // response.
    meta.set_is_last(true);
    Buffer reply = service.generate_response(rsp, meta);
    auto back = client.b2f(reply.read_addr(), reply.readable_size());
    MetaData reply_meta;
    ASSERT_TRUE(client.get_meta_data(back, reply_meta));
    EXPECT_EQ(reply_meta.id(), 7u);
    EXPECT_TRUE(client.is_last_response(back));
    SubscribeRsp out;
    client.f2m(back, out);
    EXPECT_EQ(out.content(), "echo:hi");

    // generate_error puts the code and message inside an "error" string member. The literal below
    // shows the code AuthFail is written with.
    Buffer error = service.generate_error(meta, kel::rpc::AuthFail, "T");
    EXPECT_EQ(error.to_string(), R"({"id":7,"is_last":true,"error":"{\"code\":203,\"message\":\"T\"}"})");
    std::string text;
    // Decoding an error reply throws: the code is AuthFail, and the text joins the message with
    // the error's name.
    EXPECT_EQ(code_of([&] { client.f2m(text_frame(client, error.to_string()), out); }, &text), kel::rpc::AuthFail);
    EXPECT_EQ(text, "T: kel.error:AuthFail");
}

TEST(WsCodec, ErrorForTheLargestIdCarriesNoId) {
    WsServiceCodec service{kel::rpc::ServiceCodecContext{}};
    MetaData meta;
    meta.set_id(std::numeric_limits<uint64_t>::max());
    // With the largest uint64 id, the error text has no "id" member at all.
    EXPECT_EQ(service.generate_error(meta, 5, "x").to_string().find("\"id\""), std::string::npos);
}

TEST(WsCodec, DecodingFailures) {
    WsClientCodec client{kel::rpc::ClientCodecContext{}};
    WsServiceCodec service{kel::rpc::ServiceCodecContext{}};
    SubscribeRsp out;
    SubscribeReq req;
    std::string text;
    EXPECT_EQ(code_of([&] { client.b2f("not json", 8); }, &text), kel::rpc::DecodeFail);
    EXPECT_NE(text.find("defined_b2f_codec failed "), std::string::npos);
    // A result member that is an empty string cannot be decoded into SubscribeRsp.
    EXPECT_EQ(code_of([&] { client.f2m(text_frame(client, R"({"id":1,"result":""})"), out); }, &text),
              kel::rpc::DecodeFail);
    EXPECT_NE(text.find("result inner_f2m_codec failed "), std::string::npos) << text;
    // A document with neither a result nor an error fails as an empty response.
    EXPECT_EQ(code_of([&] { client.f2m(text_frame(client, R"({"id":1,"push":"{}"})"), out); }, &text),
              kel::rpc::DecodeFail);
    EXPECT_NE(text.find("EmptyResponse"), std::string::npos);
    // A string id is accepted and read as a number, here 12. The missing params makes f2m fail.
    const std::string no_body = R"({"id":"12","method_name":"Echo"})";
    auto frame = service.b2f(no_body.data(), no_body.size());
    MetaData meta;
    service.get_meta_data(std::shared_ptr<CommMessage>(frame), "svc", meta);
    EXPECT_EQ(meta.id(), 12u);
    EXPECT_EQ(code_of([&] { service.f2m(frame, req); }, &text), kel::rpc::DecodeFail);
    EXPECT_NE(text.find("inner_f2m_codec no params failed."), std::string::npos);
}

TEST(WsCodec, VerboseLinesMaskAuthenticationData) {
    auto& capture = kel_test::LogCapture::instance();
    WsClientCodec client{kel::rpc::ClientCodecContext{}};
    client.set_verbose_log(true, false);
    Option option;
    option.set_authentication_data("ws-secret-token");
    client.generate_request(std::make_shared<CommMessage>(std::make_shared<SubscribeReq>()), "svc", "Echo", "", option,
                            Endpoint(), 1);
    // With verbose logging on, the send line is logged, but the authentication data must not
    // appear anywhere in the captured log.
    EXPECT_TRUE(capture.contains("send:("));
    EXPECT_FALSE(capture.contains("ws-secret-token"));
}

// ---- over a real "ws" endpoint -----------------------------------------------------

struct World {
    kel_test::TempDir dir;
    Endpoint endpoint;
    kel::rpc::Client* client = nullptr;
    bool started = false;
};

World& world() {
    static World* w = [] {
        auto* made = new World();
        kel_test::LogCapture::instance();
        kel::rpc::Server* server = kel::rpc::Server::instance("ws_e2e");
        auto echo = std::make_shared<kel_test::EchoService>("kel.test.WsEcho");
        echo->set_overload_threshold(0);
        auto service = std::make_unique<kel::rpc::Service>(echo, false);
        // Port 0 is given here, so the endpoint kept for calls is rebuilt from the bound port
        // after start.
        service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0|ws"));
        kel::rpc::Service* raw = service.get();
        EXPECT_TRUE(server->add_service(std::move(service)));
        made->started = server->start(made->dir.path + "/missing.ini");
        kel_test::stop_server_at_exit();
        made->endpoint = kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(raw->get_endpoint().port()) + "|ws");
        made->client = new kel::rpc::Client("kel.test.WsEcho", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        made->client->append_endpoint(made->endpoint, "");
        // One client with the "|ws" endpoint is shared by the end-to-end tests.
        EXPECT_TRUE(server->add_client(made->client, false));
        return made;
    }();
    return *w;
}

std::shared_ptr<SubscribeReq> req(const std::string& topic) {
    auto r = std::make_shared<SubscribeReq>();
    r->set_topic(topic);
    return r;
}

TEST(WsEndToEnd, FrameworkClientCallsTheWsService) {
    ASSERT_TRUE(world().started);
    auto r = kel_test::wait_call(world().client->call<SubscribeRsp>("Echo", req("hello"), world().endpoint, Option()));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.rsp.content(), "echo:hello");
    // The topic carries a code and a text for the echo service's Fail method. The test expects
    // both back in the failed call.
    auto failed = kel_test::wait_call(
        world().client->call<SubscribeRsp>("Fail", req("1003|remote says no"), world().endpoint, Option()));
    EXPECT_EQ(failed.code, 1003);
    EXPECT_NE(failed.text.find("remote says no"), std::string::npos) << failed.text;
}

TEST(WsEndToEnd, PythonWebsocketsClient) {
    ASSERT_TRUE(world().started);
    kel_test::PeerProcess peer({KEL_PEER_PYTHON, std::string(KEL_SOURCE_DIR) + "/tests/rpc/codec/ws/peers/ws_client_peer.py",
                                std::to_string(world().endpoint.port())},
                               world().dir.path + "/ws_peer.out");
    ASSERT_TRUE(peer.started());
    std::string out;
    // The peer gets up to 60 s, and polling stops early on "DONE" or a python traceback.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        out = peer.output();
        if (out.find("DONE") != std::string::npos || out.find("Traceback") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // Every named check must appear in the peer's output, in addition to "DONE" and no "FAIL".
    for (const char* name : {"OK echo reply", "OK echo result", "OK string id", "OK error reply", "OK no params",
                             "OK multi replies", "OK ping pong", "OK closed", "OK garbage closes"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    }
}

}  // namespace
