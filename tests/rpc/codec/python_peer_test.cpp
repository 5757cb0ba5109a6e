// The default codecs against a peer outside the library: a python3 program
// built on python3-protobuf classes generated from our schemas, python3-snappy,
// zlib and DES from python3-cryptography.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "codec_test_support.h"
#include "peer_support.h"
#include "rpc/codec/default/default_codec.h"
#include "rpc/rpc_exception.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {
namespace {

// Both ends encipher bodies under this key (read once, on first use).
const bool kKeySet = ::setenv("KEL_SPECIAL_KEY", "pEer7key", 1) == 0;

// Path of the peer script, relative to the source tree; start_peer puts KEL_SOURCE_DIR in front of
// it.
const char* const kPeer = "/tests/rpc/codec/peers/default_protocol_peer.py";

// Each test gets a fresh FrameLink, already listening when SetUp runs, so its port can be handed
// to the peer; test::reset_codec_world runs before and after each test.
class PythonPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // kKeySet is set during static initialisation, before any codec runs; if that setenv
        // failed, stop here.
        ASSERT_TRUE(kKeySet);
        test::reset_codec_world("codec-peer-test");
    }
    void TearDown() override { test::reset_codec_world(); }

    // Runs the python3 peer with the link's port, the schema directory and a mode: in "server"
    // mode it answers our requests, in "client" mode it sends requests to us. Its output goes to a
    // log file under KEL_BINARY_DIR.
    std::unique_ptr<test::PeerProcess> start_peer(const char* mode, const std::string& log_name) {
        const std::string source = KEL_SOURCE_DIR;
        auto peer = std::make_unique<test::PeerProcess>(
            std::vector<std::string>{KEL_PEER_PYTHON, source + kPeer, "--port", std::to_string(link.port()),
                                     "--proto-dir", source + "/rpc/protocol", "--mode", mode},
            std::string(KEL_BINARY_DIR) + "/" + log_name);
        return peer;
    }

    test::FrameLink link;
};

// Repeats "label-" and cuts the result to exactly size bytes, so each case has its own content of
// a known length; for example, label "ab" with size 5 gives "ab-ab".
std::string content_for(const std::string& label, std::size_t size) {
    std::string content;
    while (content.size() < size) {
        content += label + "-";
    }
    content.resize(size);
    return content;
}

// The peer decodes requests from our client codec and echoes what it saw, so every mix of
// serialization, compression and encryption is checked against an independent implementation.
TEST_F(PythonPeerTest, PeerDecodesOurRequestsAndAnswers) {
    auto peer = start_peer("server", "codec_peer_server.log");
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(link.accept(20000)) << peer->output();

    DefaultClientCodec client(test::client_context());
    test::LogCapture log;
    client.set_verbose_log(true, false);
    std::string body;
    // Encodes and sends one request. It also parses our own bytes back as an RpcMessage, so the
    // test sees the fields the codec filled in, such as the compression it finally chose.
    auto call = [&](const std::string& method, const std::string& topic, const std::string& content,
                    const Option& option) {
        auto msg = std::make_shared<SubscribeRsp>();
        msg->set_topic(topic);
        msg->set_content(content);
        const uint64_t id = client.gen_id(0, false);
        util::Buffer bytes = client.generate_request(std::make_shared<CommMessage>(msg), "codec.peer.service",
                                                     method, "x-b3-traceid:t" + std::to_string(id), option,
                                                     Endpoint(), id);
        RpcMessage sent;
        sent.ParseFromArray(bytes.read_addr(), static_cast<int>(bytes.size()));
        EXPECT_TRUE(link.send(bytes));
        return std::make_pair(id, sent);
    };
    // On time-out or end of stream, records a failure and returns nullptr; callers then stop with
    // ASSERT_NE.
    auto next_frame = [&]() -> std::shared_ptr<CommMessage> {
        if (!link.receive(body, 20000)) {
            ADD_FAILURE() << "no frame from the peer: " << peer->output();
            return nullptr;
        }
        return client.b2f(body.data(), body.size());
    };

    // 2 × 5 × 4 × 2 = 80 Echo calls, each with authentication data set.
    for (int serialize : {1, 2}) {
        for (int compress : {0, 1, 2, 3, 5}) {
            for (int encryption : {0, 4, 1, 6}) {
                for (std::size_t size : {std::size_t(50), std::size_t(16000)}) {
                    // A name such as "s1c3e4n50" identifies the case in failure traces and also
                    // serves as the request's topic.
                    const std::string label = "s" + std::to_string(serialize) + "c" + std::to_string(compress) +
                                              "e" + std::to_string(encryption) + "n" + std::to_string(size);
                    SCOPED_TRACE(label);
                    Option option;
                    option.set_serialize_type(SerializeType(serialize));
                    option.set_compress(CompressType(compress));
                    option.set_encryption_type(EncryptionType(encryption));
                    option.set_authentication_data("peer-visible");
                    const std::string content = content_for(label, size);
                    const auto [id, sent] = call("Echo", label, content, option);
                    auto frame = next_frame();
                    ASSERT_NE(frame, nullptr);
                    MetaData meta;
                    ASSERT_TRUE(client.get_meta_data(frame, meta));
                    EXPECT_EQ(meta.id(), id);
                    EXPECT_TRUE(meta.is_last());
                    SubscribeRsp reply;
                    client.f2m(frame, reply);
                    // The peer appends to the topic what it decoded. The compression is taken from
                    // the parsed envelope rather than from the option, because the codec may
                    // change it.
                    const std::string report = "|s" + std::to_string(serialize) + "|c" +
                                               std::to_string(sent.compress_type()) + "|e" +
                                               std::to_string(encryption) + "|id" + std::to_string(id) +
                                               "|svc:codec.peer.service|trace:x-b3-traceid:t" + std::to_string(id) +
                                               "|auth:peer-visible|last:1";
                    EXPECT_EQ(reply.topic(), "echo:" + label + report);
                    EXPECT_EQ(reply.content(), content);
                    // For compress 0 and 5, this asserts that 16000-byte bodies went out with
                    // compress type 1 and 50-byte bodies kept the requested type.
                    if (compress == 0 || compress == 5) {
                        EXPECT_EQ(sent.compress_type(), size > 10240 ? 1 : compress);
                    }
                }
            }
        }
    }

    // Error replies become the peer's code and text.
    for (int compress : {0, 3}) {
        Option option;
        option.set_compress(CompressType(compress));
        option.set_encryption_type(kEncryptionDes);
        // The peer answers "Fail" with an error reply instead of a response.
        call("Fail", "nope", "", option);
        auto frame = next_frame();
        ASSERT_NE(frame, nullptr);
        SubscribeRsp reply;
        try {
            client.f2m(frame, reply);
            ADD_FAILURE() << "no error raised";
        } catch (const std::system_error& e) {
            // f2m turns the peer's error reply into a std::system_error carrying the peer's code
            // and text.
            EXPECT_EQ(e.code().value(), 7);
            EXPECT_STREQ(e.what(), "peer refused nope: kel.error:Timeout");
        }
    }

    // Pushes, with their topic, suffix and typed payload.
    for (int serialize : {1, 2}) {
        // 2 × 4 = 8 Push calls. Each yields two frames: first a push, then the ordinary reply to
        // the call.
        for (int compress : {0, 2, 3, 5}) {
            Option option;
            option.set_serialize_type(SerializeType(serialize));
            option.set_compress(CompressType(compress));
            option.set_encryption_type(kEncryptionRsaBase64);
            const std::string content = content_for("push", 12000);
            const auto [id, sent] = call("Push", "p", content, option);
            auto push = next_frame();
            ASSERT_NE(push, nullptr);
            MetaData meta;
            ASSERT_TRUE(client.get_meta_data(push, meta));
            EXPECT_TRUE(meta.is_push());
            EXPECT_EQ(meta.method_name(), "news");
            EXPECT_EQ(meta.method_suffix(), "sfx");
            SubscribeRsp pushed;
            client.f2m(push, pushed);
            EXPECT_EQ(pushed.topic(), "pushed:p");
            EXPECT_EQ(pushed.content(), content);
            // The push data starts with a 4-byte prefix followed by the NUL-terminated type name
            // (20 characters plus NUL = 21), so a size above 25 means a payload follows.
            util::Buffer data = client.get_push_data(push);
            EXPECT_GT(data.size(), 4u + 21u);
            EXPECT_EQ(std::string(data.read_addr() + 4), "kel.rpc.SubscribeRsp");

            // This second frame is the call's own reply: it is not a push and carries the call's
            // id.
            auto reply = next_frame();
            ASSERT_NE(reply, nullptr);
            MetaData reply_meta;
            ASSERT_TRUE(client.get_meta_data(reply, reply_meta));
            EXPECT_FALSE(reply_meta.is_push());
            EXPECT_EQ(reply_meta.id(), id);
        }
    }

    // Several replies to one call: only the last one says so.
    Option option;
    // The peer answers "Stream" with two frames; only the second one is marked last.
    call("Stream", "s", "abc", option);
    auto first = next_frame();
    auto second = next_frame();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(client.is_last_response(first));
    EXPECT_TRUE(client.is_last_response(second));
    // frame_to_relay exposes the serialized payload of a reply that is not the last one.
    RpcRelay relay;
    client.frame_to_relay(first, &relay);
    SubscribeRsp part;
    ASSERT_TRUE(part.ParseFromString(relay.serialized_data()));
    EXPECT_EQ(part.topic(), "part1:s");

    // "Bye" makes the peer exit; status 0 means all of its own checks passed.
    call("Bye", "", "", option);
    EXPECT_EQ(peer->wait(10000), 0) << peer->output();
    // Our verbose lines showed every call, never the authentication data.
    EXPECT_EQ(log.matching("send[t").size(), 92u);
    EXPECT_EQ(log.matching("\"authentication_data\":\"<masked>\"").size(), 80u);
    EXPECT_TRUE(log.matching("\"authentication_data\":\"peer-visible").empty());
}

// The roles are reversed: the peer sends requests, our service codec decodes them and answers, and
// the peer checks what it receives.
TEST_F(PythonPeerTest, PeerChecksOurRepliesErrorsAndPushes) {
    auto peer = start_peer("client", "codec_peer_client.log");
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(link.accept(20000)) << peer->output();

    DefaultServiceCodec service(test::service_context());
    std::string body;
    int handled = 0;
    for (;;) {
        if (!link.receive(body, 20000)) {
            ADD_FAILURE() << "peer went away: " << peer->output();
            break;
        }
        std::shared_ptr<CommMessage> frame = service.b2f(body.data(), body.size());
        MetaData meta;
        // Reads the method name straight from the RpcMessage envelope that b2f produced, so "Bye"
        // ends the loop before get_meta_data runs and before it is counted.
        const auto* envelope = static_cast<const RpcMessage*>(frame->message.get());
        if (envelope->request().method_name() == "Bye") {
            break;
        }
        ++handled;
        // When get_meta_data throws, the request is refused: the error goes back with whatever
        // meta was filled so far, and the loop moves on to the next request.
        try {
            service.get_meta_data(std::shared_ptr<CommMessage>(frame), "codec.peer.service", meta);
        } catch (const std::system_error& e) {
            link.send(service.generate_error(meta, e.code().value(), e.what()));
            continue;
        }
        EXPECT_EQ(meta.authentication_data(), "peer-auth");
        auto request = std::make_shared<SubscribeRsp>();
        service.f2m(frame, *request);
        auto reply = std::make_shared<SubscribeRsp>();
        reply->set_content(request->content());
        // Marks every answer as the call's last one.
        meta.set_is_last(true);
        if (meta.method_name() == "Fail") {
            link.send(service.generate_error(meta, InvalidParameter, "refused " + request->topic()));
        } else if (meta.method_name() == "Push") {
            reply->set_topic("pushed:" + request->topic());
            // The push goes out before the response, the same order the client test expects.
            link.send(service.generate_push("news", "sfx", reply));
            reply->set_topic("re:" + request->topic());
            link.send(service.generate_response(reply, meta));
        } else {
            reply->set_topic("re:" + request->topic());
            link.send(service.generate_response(reply, meta));
        }
    }
    // The peer must have sent more than 80 real requests before "Bye".
    EXPECT_GT(handled, 80);
    EXPECT_EQ(peer->wait(20000), 0) << peer->output();
    const std::string output = peer->output();
    // The peer's summary line must report zero failed checks.
    EXPECT_NE(output.find(" checks, 0 failed"), std::string::npos) << output;
}

}  // namespace
}  // namespace rpc
}  // namespace kel
