// Which way a reply of the gateway and HTTP/1.1 channels reaches its
// session: a session whose packer adds nothing and takes whole frames gets
// the frame the codec wrote (send_frame, no headroom); any other session gets
// the bytes to copy (safe_send_pack). The reply reads the same either way.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer/buffer.h"
#include "rpc/closure.h"
#include "rpc/codec/gateway/gateway_codec.h"
#include "rpc/codec/http/http_conversions.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/service/fake_session.h"
#include "rpc/service/service.h"

namespace {

using kel::rpc::Service;
using kel_test::FakeSession;
using kel_test::SessionRecord;

// The same name is registered by PageService and put into every gateway request, so a request
// built by gateway_request reaches this service.
const char kName[] = "kel.test.Pages";

// "Echo" (typed) answers "echo:" + topic; "Page" (HTTP) answers a body of
// the request's parameter "size" bytes.
class PageService : public kel::rpc::ServiceBase {
public:
    PageService() {
        set_service_name(kName, "");
        register_cb<kel::rpc::SubscribeReq, kel::rpc::SubscribeRsp>("Echo", &PageService::echo, this);
        register_cb<kel::rpc::http::HttpRequest, kel::rpc::http::HttpResponse>("Page", &PageService::page, this);
    }

    void echo(std::shared_ptr<kel::rpc::SubscribeReq> req, std::shared_ptr<kel::rpc::SubscribeRsp> rsp,
              std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        rsp->set_content("echo:" + req->topic());
        closure->run();
    }

    void page(std::shared_ptr<kel::rpc::http::HttpRequest> req, std::shared_ptr<kel::rpc::http::HttpResponse> rsp,
              std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        // The body length comes from the query parameter "size". The test asks for 1048585, so the
        // body is 1048585 'p' bytes. A request without "size" makes at() throw std::out_of_range,
        // and a non-numeric value makes std::stoul throw.
        rsp->set_body(std::string(std::stoul(req->params().at("size")), 'p'));
        closure->run();
    }
};

// A fake session that says whether it takes whole frames and records what
// reaches send_frame (and with which headroom) apart from safe_send_pack.
class FramingSession : public FakeSession {
public:
    // The base class is built first, from a copy of `record`. Only then is `record` moved into
    // m_record, so both point at the same record whatever the order of the initializer list.
    FramingSession(uint64_t id, std::shared_ptr<SessionRecord> record, bool takes)
        : FakeSession(id, record), m_record(std::move(record)), m_takes(takes) {}

    // Headroom is always reported as 0, so the frame handed to send_frame has its reply bytes from
    // offset 0. The test checks that the value passed back to send_frame is 0 as well.
    bool takes_frames(std::size_t& headroom) override {
        headroom = 0;
        return m_takes;
    }
    bool send_frame(std::string& frame, std::size_t headroom) override {
        // The frame is moved out, leaving the caller's string moved-from, and the bytes before the
        // headroom offset are dropped. Both lists are written under the record's mutex, which
        // serve() also takes when it copies them. Nothing notifies the record's condition, so
        // wait_sent never counts a frame sent here.
        std::string taken = std::move(frame);
        std::lock_guard<std::mutex> lock(m_record->mutex);
        framed.push_back(taken.substr(headroom));
        headrooms.push_back(headroom);
        return true;
    }

    std::vector<std::string> framed;
    std::vector<std::size_t> headrooms;

private:
    // FakeSession keeps its record pointer private, so this class holds its own pointer to reach
    // the shared mutex.
    std::shared_ptr<SessionRecord> m_record;
    bool m_takes;
};

struct Outcome {
    std::vector<std::string> copied;
    std::vector<std::string> framed;
    std::vector<std::size_t> headrooms;
};

// The outcome is read right after on_receive returns, without waiting. The test therefore expects
// a Service built without a thread count to answer on the calling thread. A fresh Service and
// session for each call keep the framing and copying runs of a case apart.
Outcome serve(const std::string& endpoint, const std::string& request, bool takes) {
    auto service = std::make_unique<Service>(std::make_shared<PageService>(), false);
    service->set_endpoint(kel::rpc::endpoint_from_string(endpoint));
    auto record = std::make_shared<SessionRecord>();
    auto session = std::make_shared<FramingSession>(1, record, takes);
    service->on_connect(session.get());
    service->on_receive(session.get(), request.data(), static_cast<unsigned>(request.size()));
    Outcome out;
    std::lock_guard<std::mutex> lock(record->mutex);
    out.copied = record->sent;
    out.framed = session->framed;
    out.headrooms = session->headrooms;
    return out;
}

// The request is compressed and base64-encoded and carries call id 7. The reply read back by
// gateway_content equals the expected text only if the service's gateway codec undid both.
std::string gateway_request(const std::string& topic) {
    kel::rpc::GatewayClientCodec client{kel::rpc::ClientCodecContext{}};
    auto req = std::make_shared<kel::rpc::SubscribeReq>();
    req->set_topic(topic);
    kel::rpc::Option option;
    option.set_compress(kel::rpc::kCompressNormal);
    option.set_encryption_type(kel::rpc::kEncryptionBase64);
    return client
        .generate_request(std::make_shared<kel::rpc::CommMessage>(req), kName, "Echo", "", option,
                          kel::rpc::Endpoint(), 7)
        .to_string();
}

std::string gateway_content(const std::string& reply) {
    kel::rpc::GatewayClientCodec client{kel::rpc::ClientCodecContext{}};
    auto frame = client.b2f(reply.data(), reply.size());
    // When b2f cannot cut a whole frame, the function returns "no frame". That never equals the
    // expected content, so the case fails instead of reading a null frame.
    if (!frame) {
        return "no frame";
    }
    kel::rpc::SubscribeRsp rsp;
    client.f2m(frame, rsp);
    return rsp.content();
}

std::string http_body(const std::string& reply) {
    auto message = kel::rpc::http_b2f_response_codec(reply.data(), reply.size(), false);
    return static_cast<const kel::rpc::http::HttpResponse&>(*message).body();
}

TEST(ReplyFrame, GatewayAndHttpRepliesGoAsFramesToSessionsThatTakeThem) {
    // 2^20 + 9 = 1048585 bytes, used both as the gateway topic and as the HTTP body size.
    const std::size_t large = (std::size_t(1) << 20) + 9;
    const std::string topic(large, 'g');
    struct Case {
        const char* name;
        std::string endpoint;
        std::string request;
        std::string (*read)(const std::string&);
        std::string expected;
    };
    const Case cases[] = {
        {"gateway", "tcp://127.0.0.1:5000|gw", gateway_request(topic), gateway_content, "echo:" + topic},
        {"http", "tcp://127.0.0.1:5000|http",
         "GET /Page?size=" + std::to_string(large) + " HTTP/1.1\r\nHost: h\r\n\r\n", http_body,
         std::string(large, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome framing = serve(c.endpoint, c.request, true);
        ASSERT_EQ(framing.framed.size(), 1u);
        EXPECT_TRUE(framing.copied.empty());
        EXPECT_EQ(framing.headrooms[0], 0u);
        EXPECT_TRUE(c.read(framing.framed[0]) == c.expected);

        const Outcome copying = serve(c.endpoint, c.request, false);
        ASSERT_EQ(copying.copied.size(), 1u);
        EXPECT_TRUE(copying.framed.empty());
        EXPECT_TRUE(c.read(copying.copied[0]) == c.expected);
        // Both paths must carry the same number of bytes: taking frames changes how the reply
        // travels, not what it holds.
        EXPECT_EQ(copying.copied[0].size(), framing.framed[0].size());
    }
}

}  // namespace
