// Protocol sniffing on dynamic endpoints: the decision on the first bytes,
// split first reads, the hand-over to the inner packer pair, and one port
// serving the default protocol and the gateway protocol at the same time.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/base/packer.h"
#include "rpc/client/client.h"
#include "rpc/codec/common/replaceable_packer.h"
#include "rpc/codec/gateway/gateway_frame.h"
#include "rpc/codec/gateway/gateway_key.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/service.h"
#include "support/log_capture.h"
#include "support/stop_server_at_exit.h"
#include "support/peer_process.h"
#include "support/output_of.h"

namespace {

using kel::rpc::replaceable_packer;
using kel::rpc::replaceable_unpacker;

// Each test builds a fresh Sniffer, so the protocol decision starts undecided. The unpacker is
// built on the shared packer and passes its decision to it, which is why the tests can read the
// same protocol type from either side.
struct Sniffer {
    std::shared_ptr<replaceable_packer> packer = std::make_shared<replaceable_packer>();
    replaceable_unpacker unpacker{packer};
    std::list<std::string> messages;

    // One read of `bytes`; the parse result.
    bool read(const std::string& bytes) {
        // Copying into the area from prepare_next_recv and then calling parse_msg with the byte
        // count acts like one socket read. The check reports when the offered area is smaller than
        // the piece a test feeds in.
        asio::mutable_buffer area = unpacker.prepare_next_recv();
        EXPECT_GE(area.size(), bytes.size());
        std::memcpy(area.data(), bytes.data(), bytes.size());
        // A false result is a refusal of the stream, as in the 0xFD and packet-limit tests. Every
        // whole message found is appended to `messages`.
        return unpacker.parse_msg(bytes.size(), messages);
    }
};

// The body is `total - 4` bytes because the default packer adds a 4-byte header, so the packed
// frame is exactly `total` bytes long. For example, default_frame(8) is a 4-byte body plus the
// header, 8 bytes in all. `total` must be at least 4.
std::string default_frame(std::size_t total) {
    std::string body(total - 4, 'x');
    return kel::net::packer().pack_msg(body.data(), body.size());
}

// Until bytes arrive, both the unpacker and the packer report type 0 and a header size of 0.
// Heartbeats and messages pack to empty strings, so nothing can be framed for a peer whose
// protocol is still unknown.
TEST(Sniffing, NothingIsKnownBeforeTheFirstBytes) {
    Sniffer s;
    EXPECT_EQ(s.unpacker.get_packer_type(), 0);
    EXPECT_EQ(s.packer->get_packer_type(), 0);
    EXPECT_EQ(s.packer->get_header_size(), 0u);
    EXPECT_EQ(s.packer->pack_heartbeat(), "");
    EXPECT_EQ(s.packer->pack_msg("x", 1), "");
}

// Whether replies are framed in place follows the recognised protocol:
// nothing before it is known, the default frame's headroom, and whole
// frames without headroom for inner HTTP and the gateway.
TEST(Sniffing, InPlaceFramingFollowsTheRecognisedProtocol) {
    // `headroom` is the number of leading bytes that frame_in_place is told lie in front of the
    // payload.
    struct Case {
        const char* name;
        std::string first_bytes;
        std::size_t headroom;
    };
    // Thirteen bytes with the gateway head byte is one byte more than the twelve that leave the
    // gateway decision open in the later test, so this read is enough to decide.
    std::string gateway(13, '\0');
    gateway[0] = 0x0D;
    const Case cases[] = {
        {"default", default_frame(8), 4},
        {"inner http", "GET / HTTP/1.1\r\n\r\n", 0},
        {"gateway", gateway, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sniffer s;
        // frames_in_place turns true only after a decision, for every protocol in the table.
        EXPECT_FALSE(s.packer->frames_in_place());
        s.read(c.first_bytes);
        EXPECT_TRUE(s.packer->frames_in_place());
        EXPECT_EQ(s.packer->frame_headroom(), c.headroom);
        // The headroom is filled with '?' placeholders. Only the bytes past the headroom are
        // checked, so the test pins that framing in place leaves the payload where it was.
        std::string frame = std::string(c.headroom, '?') + "reply";
        EXPECT_TRUE(s.packer->frame_in_place(frame, c.headroom));
        EXPECT_EQ(frame.substr(c.headroom), "reply");
    }
}

TEST(Sniffing, RequestLinesSelectInnerHttpOnTheFourthByte) {
    // Each method name is at least three letters long, so the first three bytes alone never
    // decide.
    for (const std::string line : {"GET / HTTP/1.1\r\n", "POST / HTTP/1.1\r\n", "PUT / HTTP/1.1\r\n",
                                    "DELETE / HTTP/1.1\r\n"}) {
        const std::string start = line + "Host: x\r\n\r\n";
        Sniffer s;
        // Three bytes are accepted (true) but leave the type at 0, because inner HTTP is chosen
        // only on the fourth byte.
        EXPECT_TRUE(s.read(start.substr(0, 3)));
        EXPECT_EQ(s.unpacker.get_packer_type(), 0) << start;
        // The held three bytes plus the rest must still come out as exactly one request, so
        // nothing sniffed is lost in the hand-over.
        EXPECT_TRUE(s.read(start.substr(3)));
        EXPECT_EQ(s.unpacker.get_packer_type(), kel::rpc::kProtocolHttpInner) << start;
        EXPECT_EQ(s.packer->get_packer_type(), kel::rpc::kProtocolHttpInner);
        EXPECT_EQ(s.messages.size(), 1u) << start;
    }
}

TEST(Sniffing, Http2PrefaceIsTheDefaultProtocol) {
    Sniffer s;
    // The preface does not match the request lines above, so the decision is the default protocol
    // with its 4-byte header.
    s.read("PRI * HTTP/2.0\r\n");
    EXPECT_EQ(s.unpacker.get_packer_type(), kel::rpc::kProtocolDefault);
    EXPECT_EQ(s.packer->get_header_size(), 4u);
}

TEST(Sniffing, GatewayHeadByteWaitsForAWholeHeader) {
    kel::util::Buffer frame;
    // write_frame builds a complete gateway frame with head byte 0x0D; the same byte is given to
    // heartbeat_frame at the end.
    kel::rpc::gw::write_frame(frame, 0x0D, 7, 1, 0, 1, "meta", "data");
    const std::string bytes = frame.to_string();
    Sniffer s;
    // Twelve bytes with the gateway head byte are accepted but leave the protocol undecided.
    EXPECT_TRUE(s.read(bytes.substr(0, 12)));
    EXPECT_EQ(s.unpacker.get_packer_type(), 0);
    EXPECT_TRUE(s.read(bytes.substr(12)));
    EXPECT_EQ(s.unpacker.get_packer_type(), kel::rpc::kProtocolGateway);
    // The gateway packer adds no header of its own, so the header size stays 0 after the decision.
    EXPECT_EQ(s.packer->get_header_size(), 0u);
    // The pass-through unpacker hands on everything received so far at once.
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages.front(), bytes);
    // Once the gateway is chosen, the packer's heartbeat is the gateway heartbeat frame for the
    // same head byte.
    EXPECT_EQ(s.packer->pack_heartbeat(), kel::rpc::gw::heartbeat_frame(0x0D));
}

TEST(Sniffing, FirstByteFdWithByteTwelveSetIsRefused) {
    Sniffer s;
    // Every byte after the first is 1, so byte twelve is nonzero. The first sixteen bytes are
    // accepted undecided, and the seventeenth turns the decision into a refusal.
    std::string bytes(17, '\x01');
    bytes[0] = '\xFD';
    EXPECT_TRUE(s.read(bytes.substr(0, 16)));
    EXPECT_FALSE(s.read(bytes.substr(16)));
}

TEST(Sniffing, SplitDefaultFrameReachesTheInnerUnpackerWhole) {
    const std::string bytes = default_frame(32);
    Sniffer s;
    // Two bytes are too few to decide, and no message is produced yet.
    EXPECT_TRUE(s.read(bytes.substr(0, 2)));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(s.read(bytes.substr(2)));
    EXPECT_EQ(s.unpacker.get_packer_type(), kel::rpc::kProtocolDefault);
    ASSERT_EQ(s.messages.size(), 1u);
    // The inner default unpacker outputs the whole frame, header included: the two sniffed bytes
    // joined with the rest.
    EXPECT_EQ(s.messages.front(), bytes);
}

TEST(Sniffing, PacketLimitGivenBeforeTheProtocolHoldsForTheInnerUnpacker) {
    Sniffer s;
    // The limit is set while no inner unpacker exists yet. The checks below show it is stored and
    // passed on when the inner unpacker is made.
    s.unpacker.set_packet_max_length(16);
    // A 32-byte frame exceeds the 16-byte limit, so the parse is refused.
    EXPECT_FALSE(s.read(default_frame(32)));
    ASSERT_TRUE(s.unpacker.inner_unpacker());
    EXPECT_EQ(s.unpacker.inner_unpacker()->get_packet_max_length(), 16u);
}

TEST(Sniffing, ResetKeepsTheRecognisedProtocol) {
    Sniffer s;
    s.read(default_frame(8));
    // reset after a decision leaves the chosen protocol in place.
    s.unpacker.reset();
    EXPECT_EQ(s.unpacker.get_packer_type(), kel::rpc::kProtocolDefault);
}

// Once HTTP is recognised, a malformed request gets the HTTP unpacker's
// refusal reply, as on an HTTP endpoint; nothing is refused before.
TEST(Sniffing, RefusalOfTheInnerUnpackerIsPassedOn) {
    Sniffer s;
    // take_refusal hands the refusal out once and then returns empty, so taking it also clears it.
    EXPECT_EQ(s.unpacker.take_refusal(), "");
    EXPECT_FALSE(s.read("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"));
    EXPECT_EQ(s.unpacker.take_refusal(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(s.unpacker.take_refusal(), "");
}

// The partial-read time-out of the session runs while bytes wait: sniffed
// bytes too few to decide, and after the decision whatever the inner
// unpacker holds.
TEST(Sniffing, PartialMessagesAreReportedBeforeAndAfterTheDecision) {
    // `partial` is the value has_partial_message must have after the piece is read.
    struct Step {
        std::string bytes;
        bool partial;
    };
    const std::string get = "GET /Echo HTTP/1.1\r\n\r\n";
    const std::string frame = default_frame(32);
    // Run one: an undecided "GE", a completed GET, then a POST split inside a header. Run two: a
    // default frame read as 2, then 10, then 20 bytes, where the middle step leaves 12 of 32 bytes
    // held by the inner unpacker. Run three: a whole GET followed by the first five bytes of the
    // next one in the same read.
    const std::vector<std::vector<Step>> runs = {
        {{"GE", true}, {"T /Echo HTTP/1.1\r\n\r\n", false}, {"POST /Echo HTTP/1.1\r\nContent-Le", true},
         {"ngth: 0\r\n\r\n", false}},
        {{frame.substr(0, 2), true}, {frame.substr(2, 10), true}, {frame.substr(12), false}},
        {{get + get.substr(0, 5), true}},
    };
    for (const auto& run : runs) {
        Sniffer s;
        EXPECT_FALSE(s.unpacker.has_partial_message());
        for (const auto& step : run) {
            SCOPED_TRACE(step.bytes);
            ASSERT_TRUE(s.read(step.bytes));
            EXPECT_EQ(s.unpacker.has_partial_message(), step.partial);
        }
    }
}

// ---- one dynamic port, several protocols at once -----------------------------------

struct World {
    // The directory supplies a path for a config file that does not exist; the server is started
    // with that path.
    kel_test::TempDir dir;
    int port = 0;
    // Tests check `started` first, so a failed start fails each end-to-end test instead of
    // crashing it.
    bool started = false;
};

World& world() {
    // The first end-to-end test to run builds the server in this lambda, and later calls reuse it.
    // The World is never deleted; stop_server_at_exit arranges the server's stop.
    static World* w = [] {
        auto* made = new World();
        kel_test::LogCapture::instance();
        // The gateway key is set before the server starts. The peer test later passes the same key
        // to its python client through the environment.
        kel::rpc::gw::set_default_key("0123456789abcdef");
        kel::rpc::Server* server = kel::rpc::Server::instance("sniff_e2e");
        auto echo = std::make_shared<kel_test::EchoService>("kel.test.Dynamic");
        echo->set_overload_threshold(0);
        auto service = std::make_unique<kel::rpc::Service>(echo, false);
        // Port 0 is given here, so the real port is read from the service's endpoint only after
        // start.
        service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0|dynamic"));
        // The service is moved into the server, so a raw pointer is kept to read the bound port
        // afterwards.
        kel::rpc::Service* raw = service.get();
        EXPECT_TRUE(server->add_service(std::move(service)));
        made->started = server->start(made->dir.path + "/missing.ini");
        kel_test::stop_server_at_exit();
        made->port = static_cast<int>(raw->get_endpoint().port());
        return made;
    }();
    return *w;
}

kel::rpc::Client* client_of(const std::string& name, const std::string& protocol) {
    const kel::rpc::Endpoint ep =
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + protocol);
    // The protocol suffix, such as "|dynamic", is appended to the loopback address with the
    // dynamic port, and the client is registered with the server instance.
    auto* client = new kel::rpc::Client(name, false, 2, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    client->append_endpoint(ep, "");
    EXPECT_TRUE(kel::rpc::Server::get_instance()->add_client(client, false));
    return client;
}

// Writes `bytes` in pieces of `step` to a fresh connection and reads one
// default frame back; its body, or empty.
std::string raw_default_call(const std::string& bytes, std::size_t step) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(world().port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "";
    }
    // The pieces are sent `step` bytes at a time with a 20 ms pause between them, so they tend to
    // reach the server as separate reads.
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        ::send(fd, bytes.data() + at, std::min(step, bytes.size() - at), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A 5 s receive time-out bounds the wait for a reply.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string in;
    char buf[4096];
    for (;;) {
        // The first four bytes are read in host byte order as the frame's total length, header
        // included, which matches how default_frame counts. Reading stops once that many bytes are
        // in, or on close, error or time-out.
        if (in.size() >= 4) {
            uint32_t total = 0;
            std::memcpy(&total, in.data(), 4);
            if (in.size() >= total) {
                break;
            }
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The 4-byte header is stripped. An empty string means nothing beyond a header came back.
    return in.size() > 4 ? in.substr(4) : std::string();
}

// Writes `bytes` to a fresh connection and reads until the server closes it
// (at most 5 s); what came back, and in `closed` whether it closed.
std::string raw_exchange(const std::string& bytes, bool& closed) {
    closed = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(world().port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "";
    }
    ::send(fd, bytes.data(), bytes.size(), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string in;
    char buf[4096];
    for (;;) {
        // recv returning 0 means the server closed the connection. An error or the 5 s time-out
        // leaves `closed` false.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            closed = n == 0;
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return in;
}

// A malformed HTTP request on the dynamic port is answered as on an HTTP
// port before the connection closes.
TEST(SniffingEndToEnd, MalformedHttpGetsItsErrorReply) {
    ASSERT_TRUE(world().started);
    // The three cases are conflicting Content-Length headers, a header line without a colon, and a
    // single 70000-byte header line. Each expects its status line first, then the close.
    const std::pair<std::string, std::string> cases[] = {
        {"POST /Echo HTTP/1.1\r\nContent-Length: 40\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /Echo HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        bool closed = false;
        const std::string got = raw_exchange(c.first, closed);
        EXPECT_TRUE(closed);
        // rfind with position 0 is a prefix test: the reply must begin with the expected status
        // line.
        EXPECT_EQ(got.rfind(c.second, 0), 0u) << got;
    }
}

TEST(SniffingEndToEnd, DefaultAndGatewayClientsShareOneDynamicPort) {
    ASSERT_TRUE(world().started);
    kel::rpc::Client* plain = client_of("kel.test.Dynamic", "|dynamic");
    ASSERT_TRUE(plain != nullptr);
    // A second framework client of the same service, speaking the gateway
    // protocol to the same port (its own name, the same service behind it).
    auto* gateway = new kel::rpc::Client("kel.test.DynamicGw", false, 2, 0, kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    const kel::rpc::Endpoint gw_ep =
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + "|gw");
    gateway->append_endpoint(gw_ep, "");
    ASSERT_TRUE(kel::rpc::Server::get_instance()->add_client(gateway, false));
    const kel::rpc::Endpoint plain_ep =
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(world().port) + "|dynamic");

    // Four threads run 20 rounds each, and every round makes one plain and one gateway call. Each
    // topic is unique per thread and round, so a reply crossed between connections shows up as a
    // content mismatch.
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 4; ++i) {
        // The lambda captures the clients and endpoints by reference. This holds because every
        // future is waited on before the test returns.
        runs.push_back(std::async(std::launch::async, [&, i] {
            for (int k = 0; k < 20; ++k) {
                auto req = std::make_shared<kel::rpc::SubscribeReq>();
                req->set_topic("p" + std::to_string(i) + "-" + std::to_string(k));
                auto r = kel_test::wait_call(plain->call<kel::rpc::SubscribeRsp>("Echo", req, plain_ep, kel::rpc::Option()));
                if (!r.ok || r.rsp.content() != "echo:" + req->topic()) {
                    ADD_FAILURE() << r.text;
                    return false;
                }
                kel::rpc::Option option;
                // The gateway call asks for AES with base64 encoding, which relies on the default
                // key set when the World was built.
                option.set_encryption_type(kel::rpc::kEncryptionAesBase64);
                option.set_forward_service_name("kel.test.Dynamic");
                auto g = kel_test::wait_call(gateway->call<kel::rpc::SubscribeRsp>("Echo", req, gw_ep, option));
                if (!g.ok || g.rsp.content() != "echo:" + req->topic()) {
                    ADD_FAILURE() << g.text;
                    return false;
                }
            }
            return true;
        }));
    }
    for (auto& run : runs) {
        EXPECT_TRUE(run.get());
    }
}

TEST(SniffingEndToEnd, DefaultFrameSplitIntoSingleBytes) {
    ASSERT_TRUE(world().started);
    // A request envelope is built by hand with id 9 and a serialized SubscribeReq, then framed
    // with the default packer.
    kel::rpc::RpcMessage envelope;
    kel::rpc::Request* request = envelope.mutable_request();
    request->set_id(9);
    request->set_method_name("Echo");
    kel::rpc::SubscribeReq body;
    body.set_topic("split");
    request->set_serialized_request(body.SerializeAsString());
    envelope.set_serialize_type(kel::rpc::kSerializeProtobuf);
    const std::string bytes = envelope.SerializeAsString();
    const std::string framed = kel::net::packer().pack_msg(bytes.data(), bytes.size());
    // A step of 1 sends one byte per write, so sniffing and the inner unpacker must assemble the
    // frame from single-byte reads.
    const std::string reply = raw_default_call(framed, 1);
    kel::rpc::RpcMessage back;
    ASSERT_TRUE(back.ParseFromString(reply)) << reply.size();
    kel::rpc::SubscribeRsp rsp;
    // The echo reply is nested: first the RpcMessage, then the SubscribeRsp inside its
    // serialized_response.
    ASSERT_TRUE(rsp.ParseFromString(back.response().serialized_response()));
    EXPECT_EQ(rsp.content(), "echo:split");
}

TEST(SniffingEndToEnd, PeerGatewayClientOnTheDynamicPort) {
    ASSERT_TRUE(world().started);
    ::setenv("GW_PEER_KEY", "0123456789abcdef", 1);
    ::setenv("GW_PEER_SERVICE", "kel.test.Dynamic", 1);
    kel_test::PeerProcess peer({KEL_PEER_PYTHON, std::string(KEL_SOURCE_DIR) + "/tests/rpc/codec/gateway/peers/gateway_peer.py",
                                "client", std::to_string(world().port)},
                               world().dir.path + "/peer.out");
    std::string out;
    // The loop polls the peer's output every 20 ms, at most 3000 times (about 60 s), and stops
    // early on "CHECKED" or a python traceback.
    for (int i = 0; i < 3000; ++i) {
        out = peer.output();
        if (out.find("CHECKED") != std::string::npos || out.find("Traceback") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(out.find("CHECKED 160"), std::string::npos) << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
}

}  // namespace

namespace {


// curl speaks inner HTTP to the dynamic port, while the other protocols go
// on being served on the same port.
TEST(SniffingEndToEnd, CurlIsServedByTheInnerHttpCodecBesideTheOtherProtocols) {
    ASSERT_TRUE(world().started);
    // `-w` adds a newline and the HTTP status after the body, so the text after the last newline
    // is the status code.
    const std::string out = kel_test::output_of(
        "curl -sS --max-time 10 -o - -w '\\n%{http_code}' 'http://127.0.0.1:" +
        std::to_string(world().port) + "/NoSuchMethod'");
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "200") << out;
    // An unknown method still gets status 200, with the method name somewhere in the body.
    EXPECT_NE(out.find("NoSuchMethod"), std::string::npos) << out;
    kel::rpc::RpcMessage envelope;
    envelope.mutable_request()->set_id(10);
    envelope.mutable_request()->set_method_name("Echo");
    // The request body is empty. Only the id coming back in the response is checked, which shows
    // the default protocol still works on the port after curl's HTTP connection.
    envelope.mutable_request()->set_serialized_request(std::string());
    envelope.set_serialize_type(kel::rpc::kSerializeProtobuf);
    const std::string bytes = envelope.SerializeAsString();
    kel::rpc::RpcMessage back;
    // A step of 64 splits the frame into 64-byte pieces.
    ASSERT_TRUE(back.ParseFromString(raw_default_call(kel::net::packer().pack_msg(bytes.data(), bytes.size()), 64)));
    EXPECT_EQ(back.response().id(), 10u) << back.DebugString();
}

}  // namespace
