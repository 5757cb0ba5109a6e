// The server side of a call, frame by frame, over sessions without sockets:
// replies of every method kind, the reply/close policy per error code, the
// overload gate and its count, the call id of error replies, the
// authentication provider's gate, and the channel map.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer/block_cache.h"
#include "core/compress/compress.h"
#include "net/base/service_pump.h"
#include "rpc/authenticator/auth_provider.h"
#include "rpc/codec/default/default_service_codec.h"
#include "rpc/endpoint.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/metrics/method_metrics.h"
#include "rpc/metrics/metrics.h"
#include "rpc/rpc_exception.h"
#include "rpc/runtime_context.h"
#include "rpc/service/service.h"
#include "rpc/service/service_channel.h"
#include "rpc/service/echo_service.h"
#include "rpc/service/fake_session.h"
#include "rpc/testing/log_capture.h"
#include "support/sync.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes its allocator handed out.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using kel::rpc::Endpoint;
using kel::rpc::RpcMessage;
using kel::rpc::Service;
using kel::rpc::ServiceChannel;
using kel_test::EchoService;
using kel_test::FakeSession;
using kel_test::request_frame;
using kel_test::reply_content;
using kel_test::RpcLogCapture;
using kel_test::SessionRecord;

// This name is given to EchoService in make_service and written into every request frame, so
// frames built by call() reach the echo service.
const char* const kName = "kel.test.EchoService";

// Marks frames by their authentication data: "close" asks for the
// connection to be closed after the reply, "forward" makes a relayed call,
// "explode" fails the metadata with an exception that carries no code.
class MarkingCodec : public kel::rpc::DefaultServiceCodec {
public:
    using DefaultServiceCodec::DefaultServiceCodec;
    // The default codec fills the metadata first, so the markings read the authentication data it
    // parsed. The "explode" throw is a std::runtime_error rather than an rpc exception; the test
    // on it expects the connection closed at once with no reply.
    void get_meta_data(std::shared_ptr<kel::rpc::CommMessage>&& frame, const std::string& service,
                       kel::rpc::MetaData& meta) override {
        DefaultServiceCodec::get_meta_data(std::move(frame), service, meta);
        if (meta.authentication_data() == "close") {
            meta.set_is_close_connection(true);
        } else if (meta.authentication_data() == "forward") {
            meta.set_is_forward(true);
        } else if (meta.authentication_data() == "explode") {
            throw std::runtime_error("explode");
        }
    }
};

// Where a stream codec cuts each frame to before the default b2f reads it:
// a local copy, freed once b2f returned; a member buffer, reused for the
// next frame; or a member buffer written over once b2f returned.
enum class CutInto { kLocalCopy, kReusedMember, kOverwrittenMember };

// A stream codec for the tests: frames are a 4-byte length and an envelope,
// several may arrive in one read and one may be cut across reads.
class StreamCodec : public kel::rpc::DefaultServiceCodec {
public:
    explicit StreamCodec(ServiceChannel* channel, CutInto into = CutInto::kLocalCopy)
        : DefaultServiceCodec(channel->codec_context()) {
        // The lambda replaces the codec's b2f. Bytes build up in m_pending across calls, and each
        // call returns at most one frame, leaving the rest pending. Example: a read with a length
        // of 100 and one body byte holds 5 < 104 bytes, so it returns null and keeps all five for
        // the next read.
        b2f = [this, into](const char* data, std::size_t len) -> std::shared_ptr<kel::rpc::CommMessage> {
            m_pending.append(data, len);
            uint32_t n = 0;
            if (m_pending.size() < sizeof(n)) {
                return nullptr;
            }
            // The length is copied in host byte order, the same order frame() writes it in; memcpy
            // avoids an unaligned read.
            std::memcpy(&n, m_pending.data(), sizeof(n));
            if (m_pending.size() < sizeof(n) + n) {
                return nullptr;
            }
            if (into == CutInto::kLocalCopy) {
                // The copy dies when the lambda returns, so the frame that inner_defined_b2f_codec
                // returns must not refer to it.
                const std::string body = m_pending.substr(sizeof(n), n);
                m_pending.erase(0, sizeof(n) + n);
                return inner_defined_b2f_codec(body.data(), body.size());
            }
            // assign reuses m_frame's storage, so the next frame is written where this one was.
            m_frame.assign(m_pending, sizeof(n), n);
            m_pending.erase(0, sizeof(n) + n);
            std::shared_ptr<kel::rpc::CommMessage> frame = inner_defined_b2f_codec(m_frame.data(), m_frame.size());
            if (into == CutInto::kOverwrittenMember) {
                // Zeroing after b2f returned means that a frame still pointing at m_frame would
                // see its body turn into zero bytes.
                std::fill(m_frame.begin(), m_frame.end(), '\0');
            }
            return frame;
        };
    }

    static std::string frame(const std::string& body) {
        // The frame is a 32-bit length in host order followed by the body: the layout b2f above
        // reads.
        const uint32_t n = static_cast<uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&n), sizeof(n)) + body;
    }

private:
    std::string m_pending;
    std::string m_frame;
};

// Watches where the body of a frame is decoded: by b2f, before the
// service's checks, or by f2m, once a method takes the call. Called on the
// I/O thread and on workers.
class DecodeWatchingCodec : public kel::rpc::DefaultServiceCodec {
public:
    explicit DecodeWatchingCodec(ServiceChannel* channel) : DefaultServiceCodec(channel->codec_context()) {
        b2f = [this](const char* data, std::size_t len) {
            std::shared_ptr<kel::rpc::CommMessage> frame = inner_defined_b2f_codec(data, len);
            // body_decoded set by b2f means the body was decoded while the frame was cut; the
            // large-request tests expect this never to happen.
            if (frame->body_decoded) {
                ++decoded_by_b2f;
            }
            return frame;
        };
        f2m = [this](std::shared_ptr<kel::rpc::CommMessage> frame, google::protobuf::Message& out) {
            // Every f2m call is counted. A served call is expected to decode exactly once, and a
            // refused call never.
            ++f2m_calls;
            inner_defined_f2m_codec(std::move(frame), out);
        };
    }

    std::atomic<int> decoded_by_b2f{0};
    std::atomic<int> f2m_calls{0};
};

// Records, for each frame handed over whole, where the frame keeps its
// undecoded body: the handed string's own storage when the frame took it,
// other storage when it copied the body, null when it kept none. Called on
// the I/O thread and on workers.
class HandOverWatchingCodec : public kel::rpc::DefaultServiceCodec {
public:
    using DefaultServiceCodec::DefaultServiceCodec;
    std::shared_ptr<kel::rpc::CommMessage> b2f_taking(std::string& bytes, std::size_t offset) override {
        std::shared_ptr<kel::rpc::CommMessage> frame = DefaultServiceCodec::b2f_taking(bytes, offset);
        // The test compares this address with the handed string's data pointer, taken before the
        // hand-over. Equal addresses mean the frame took that storage instead of copying the body.
        kept_in.store(frame && frame->body_undecoded ? frame->undecoded_bytes.data() : nullptr);
        ++handed;
        return frame;
    }

    std::atomic<int> handed{0};
    std::atomic<const char*> kept_in{nullptr};
};

// Letters and digits in random order: text that snappy cannot shorten.
std::string random_text(std::size_t size, unsigned seed) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(seed);
    // sizeof(kChars) counts the closing null, so the top index is sizeof - 2 = 61, the last digit.
    // The fixed seed gives the same text for the same seed.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kChars)) - 2);
    std::string text(size, ' ');
    for (char& c : text) {
        c = kChars[pick(random)];
    }
    return text;
}

// The content of a reply's SubscribeRsp, also when it came snappy
// compressed.
std::string large_reply_content(const RpcMessage& env) {
    // A reply is snappy compressed only when its envelope says so; other replies are parsed
    // directly.
    if (env.compress_type() != kel::rpc::kCompressSnappy) {
        return reply_content(env);
    }
    kel::rpc::SubscribeRsp rsp;
    rsp.ParseFromString(kel::util::Compress::uncompress(env.response().serialized_response(),
                                                        kel::util::Compress::kCompressSnappy));
    return rsp.content();
}

// Bytes the allocator has handed out and not taken back.
long long bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts heap bytes in use and hblkhd counts bytes in mmap'ed blocks. glibc can serve
    // large buffers, such as an 8 MiB request, by mmap, which uordblks alone would miss.
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

// A request whose body is snappy compressed (small on the wire and large
// decoded for a repetitive topic).
std::string snappy_request_frame(uint64_t id, const std::string& service, const std::string& method,
                                 const std::string& topic) {
    RpcMessage env;
    env.set_serialize_type(kel::rpc::kSerializeProtobuf);
    // Only the body is compressed; the envelope, with its service, method and id, stays plain.
    env.set_compress_type(kel::rpc::kCompressSnappy);
    env.set_disable_verbose_log(true);
    auto* request = env.mutable_request();
    request->set_id(id);
    request->set_service_name(service);
    request->set_method_name(method);
    kel::rpc::SubscribeReq body;
    body.set_topic(topic);
    request->set_serialized_request(
        kel::util::Compress::compress(body.SerializeAsString(), kel::util::Compress::kCompressSnappy));
    request->set_type_name(body.GetDescriptor()->full_name());
    return env.SerializeAsString();
}

// A provider whose "Login" verifies the password "secret".
class PasswordProvider : public kel::rpc::AuthProvider {
public:
    PasswordProvider() {
        register_cb<kel::rpc::AuthKelReq, kel::rpc::AuthKelRsp>("Login", &PasswordProvider::login,
                                                                this);
    }
    // clone makes a fresh provider. The per-channel test expects one channel's login to leave
    // another channel unverified.
    std::shared_ptr<kel::rpc::AuthProvider> clone() override {
        return std::make_shared<PasswordProvider>();
    }
    void login(std::shared_ptr<kel::rpc::AuthKelReq> req, std::shared_ptr<kel::rpc::AuthKelRsp> rsp,
               std::shared_ptr<kel::rpc::Error> error, std::shared_ptr<kel::rpc::Closure> closure) {
        if (req->password() == "secret") {
            // set_state(kVerified) is what the tests then see as the channel's is_verified. A
            // wrong password leaves the state as it was and answers AuthFail.
            set_state(kVerified);
            rsp->set_verified(true);
        } else {
            error->set_code(kel::rpc::AuthFail);
            error->set_message("wrong password");
        }
        closure->run();
    }
};

std::string login_frame(uint64_t id, const std::string& password) {
    RpcMessage env;
    env.set_serialize_type(kel::rpc::kSerializeProtobuf);
    auto* request = env.mutable_request();
    request->set_id(id);
    request->set_service_name(kName);
    request->set_method_name("Login");
    kel::rpc::AuthKelReq body;
    body.set_password(password);
    request->set_serialized_request(body.SerializeAsString());
    request->set_type_name(body.GetDescriptor()->full_name());
    return env.SerializeAsString();
}

struct Connection {
    // Each connection gets its own record by default, so the replies and closes of different
    // connections never mix.
    std::shared_ptr<SessionRecord> record = std::make_shared<SessionRecord>();
    std::shared_ptr<FakeSession> session;
    // The channel is the session's user data set by on_connect, so this is valid only after
    // connect has set the session.
    ServiceChannel* channel() const {
        return static_cast<ServiceChannel*>(session->get_user_data().get());
    }
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = &RpcLogCapture::instance();
        capture->clear();
    }

    // Each call builds a new EchoService and Service, replacing the old ones, so counters and
    // thresholds start fresh. With the default thread_num of 0, the tests read replies right after
    // on_receive returns, so they expect calls answered on the receiving thread.
    void make_service(const std::string& endpoint = "tcp://127.0.0.1:5000",
                      std::shared_ptr<kel::rpc::AuthProvider> provider = nullptr,
                      int thread_num = 0) {
        echo = std::make_shared<EchoService>(kName);
        service = std::make_unique<Service>(echo, false, std::move(provider), thread_num);
        service->set_endpoint(kel::rpc::endpoint_from_string(endpoint));
    }

    // A default service is made on the first connect when the test made none. The marking codec is
    // put in after on_connect, since the channel whose codec it replaces exists only then.
    Connection connect(uint64_t id, bool marking = false) {
        if (!service) {
            make_service();
        }
        Connection c;
        c.session = std::make_shared<FakeSession>(id, c.record);
        service->on_connect(c.session.get());
        if (marking) {
            c.channel()->get_codec() = std::make_shared<MarkingCodec>(c.channel()->codec_context());
        }
        return c;
    }

    void send(Connection& c, const std::string& bytes) {
        service->on_receive(c.session.get(), bytes.data(), static_cast<unsigned>(bytes.size()));
    }

    void call(Connection& c, uint64_t id, const std::string& method, const std::string& topic,
              const std::string& auth = std::string()) {
        send(c, request_frame(id, kName, method, topic, auth));
    }

    RpcLogCapture* capture = nullptr;
    std::shared_ptr<EchoService> echo;
    std::unique_ptr<Service> service;
};

TEST_F(ServiceTest, RequestResponseReplyCarriesTheCallIdAndIsLast) {
    Connection c = connect(1);
    call(c, 41, "Echo", "hi");
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response().id(), 41u);
    EXPECT_TRUE(replies[0].is_last());
    EXPECT_EQ(reply_content(replies[0]), "echo:hi");
    EXPECT_TRUE(c.record->closes().empty());
}

// A whole frame from the session: the payload starts at the offset; the
// worker pool takes the frame (moved, not copied), a call answered on the
// receiving thread leaves it alone (but for a large snappy request, whose
// frame keeps its body in it). The reply is the same either way.
TEST_F(ServiceTest, WholeFrameIsTakenOnlyWhenHandedToTheWorkerPool) {
    // The reply (topic and content) stays below the size from which replies
    // are compressed.
    const std::string topic(4000, 't');
    // With 0 threads the call is answered inline; with 2 threads the frame goes to the pool. The
    // offset 4 passed to on_receive_frame skips the 4 bytes of "HEAD".
    for (int threads : {0, 2}) {
        make_service("tcp://127.0.0.1:5000", nullptr, threads);
        Connection c = connect(1);
        const std::string frame = "HEAD" + request_frame(9, kName, "Echo", topic);
        std::string given = frame;
        service->on_receive_frame(c.session.get(), given, 4);
        if (threads == 0) {
            // Inline, the handed string is left as it was; with the pool it is emptied because the
            // pool took it.
            EXPECT_TRUE(given == frame);
        } else {
            EXPECT_TRUE(given.empty());
        }
        ASSERT_TRUE(c.record->wait_sent(1)) << threads << " threads";
        auto replies = c.record->replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].response().id(), 9u);
        EXPECT_TRUE(reply_content(replies[0]) == "echo:" + topic) << threads << " threads";
        service.reset();
    }
}

TEST_F(ServiceTest, MultiResponsePiecesCarryTheHandlersLastFlag) {
    Connection c = connect(1);
    call(c, 7, "Multi", "3");
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].response().id(), 7u);
        EXPECT_EQ(reply_content(replies[i]), "part-" + std::to_string(i));
        EXPECT_EQ(replies[i].is_last(), i == 2);
    }
}

TEST_F(ServiceTest, StreamSendsQueuedMessagesTheLastWithTheStreamsFlag) {
    Connection c = connect(1);
    call(c, 8, "Flux", "3");
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_FALSE(replies[0].is_last());
    EXPECT_FALSE(replies[1].is_last());
    EXPECT_TRUE(replies[2].is_last());
    EXPECT_EQ(reply_content(replies[2]), "item-2");
}

TEST_F(ServiceTest, OneWayCallIsNotAnsweredAndGivesItsCountBack) {
    Connection c = connect(1);
    call(c, 9, "Oneway", "x");
    // The one-way handler ran once and nothing was sent, yet its overload count was still given
    // back.
    EXPECT_EQ(echo->oneway_count.load(), 1);
    EXPECT_TRUE(c.record->replies().empty());
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, ClosureOnlyCallHoldsItsCountUntilTheClosureIsDropped) {
    Connection c = connect(1);
    call(c, 10, "Closure", "keep");
    EXPECT_TRUE(c.record->replies().empty());
    // While the handler keeps its closure, the call still counts against the overload gate;
    // dropping the closure gives the count back.
    EXPECT_EQ(echo->overload_count(), 1);
    echo->release_held();
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, ClosureCanCloseItsOwnConnection) {
    Connection c = connect(5);
    call(c, 11, "Closure", "close");
    // A closure that closes its own connection does so with delay 0, unlike the 1000 ms that
    // follow error replies.
    EXPECT_EQ(c.record->closes(), std::vector<int>{0});
}

TEST_F(ServiceTest, SubscriptionPushesThroughTheClosure) {
    Connection c = connect(1);
    call(c, 12, "Sub", "news");
    // The push may follow the first reply later, so the test waits for two sends.
    ASSERT_TRUE(c.record->wait_sent(2));
    auto replies = c.record->replies();
    EXPECT_EQ(reply_content(replies[0]), "subscribed:news");
    EXPECT_EQ(replies[1].push_topic_name(), "pushed");
    EXPECT_EQ(reply_content(replies[1]), "push:news");
}

TEST_F(ServiceTest, ReplyAndConnectionFatePerErrorCode) {
    struct Case {
        const char* method;
        const char* topic;
        int code;
        std::vector<int> closes;  // wrap_disconnect delays
    };
    // Fail's topic is "code|message". Codes 1, 2, 100, 102 and 106 are answered and the connection
    // is kept. Codes 5, 9, 101, 203, 205, 7 and 3000 are answered and the connection is closed
    // 1000 ms later. Throw answers 106 and an unknown method answers 2, and both keep the
    // connection.
    const std::vector<Case> cases = {
        {"Fail", "1|x", 1, {}},        {"Fail", "2|x", 2, {}},
        {"Fail", "100|x", 100, {}},    {"Fail", "102|x", 102, {}},
        {"Fail", "106|x", 106, {}},    {"Throw", "boom", 106, {}},
        {"Missing", "x", 2, {}},       {"Fail", "5|x", 5, {1000}},
        {"Fail", "9|x", 9, {1000}},    {"Fail", "101|x", 101, {1000}},
        {"Fail", "203|x", 203, {1000}}, {"Fail", "205|x", 205, {1000}},
        {"Fail", "7|x", 7, {1000}},    {"Fail", "3000|x", 3000, {1000}},
    };
    make_service();
    uint64_t id = 100;
    // Each case uses a new connection whose session id equals the call id, so the replies and
    // closes it sees are its own.
    for (const Case& k : cases) {
        Connection c = connect(id);
        call(c, id, k.method, k.topic);
        auto replies = c.record->replies();
        ASSERT_EQ(replies.size(), 1u) << k.method << " " << k.topic;
        EXPECT_EQ(replies[0].response().error().code(), k.code) << k.topic;
        EXPECT_EQ(replies[0].response().id(), id) << k.topic;
        EXPECT_EQ(c.record->closes(), k.closes) << k.topic;
        EXPECT_EQ(echo->overload_count(), 0) << k.topic;
        ++id;
    }
}

TEST_F(ServiceTest, ErrorReplyTextCarriesTheCodeName) {
    Connection c = connect(1);
    call(c, 3, "Fail", "2|nope");
    call(c, 4, "Missing", "x");
    call(c, 5, "Throw", "boom");
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 3u);
    // The error text is the handler's message, then ": kel.error:", then the name of the code;
    // code 2 and a missing method both name NoSuchMethod.
    EXPECT_EQ(replies[0].response().error().message(), "nope: kel.error:NoSuchMethod");
    EXPECT_EQ(replies[1].response().error().message(),
              "not find method [Missing]: kel.error:NoSuchMethod");
    EXPECT_EQ(replies[2].response().error().message(),
              "Throw, detail:boom: kel.error:ThrowInMethodClosure");
}

TEST_F(ServiceTest, ExceptionWithoutCodeClosesAtOnceWithoutReply) {
    // With the marking codec, "explode" throws from get_meta_data before any method is looked up.
    Connection c = connect(1, true);
    call(c, 3, "Echo", "x", "explode");
    EXPECT_TRUE(c.record->replies().empty());
    EXPECT_EQ(c.record->closes(), std::vector<int>{0});
    EXPECT_FALSE(capture->find(kel::util::logger::kError, "on_message unknown error: explode").empty());
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, UndecodableFrameClosesAtOnce) {
    Connection c = connect(1);
    const std::string garbage = "\x0a\xff\xff\xff";
    // Bytes that do not parse as an envelope close the connection with delay 0, and the overload
    // count stays at 0.
    send(c, garbage);
    EXPECT_EQ(c.record->closes(), std::vector<int>{0});
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, ReplyAsksForCloseAfterTheLastPieceOnly) {
    Connection c = connect(1, true);
    call(c, 20, "Echo", "x", "close");
    // The close comes once per call, after its last piece: one close for the three Multi replies
    // and none between them.
    EXPECT_EQ(c.record->closes(), std::vector<int>{1000});
    Connection m = connect(2, true);
    call(m, 21, "Multi", "3", "close");
    EXPECT_EQ(m.record->replies().size(), 3u);
    EXPECT_EQ(m.record->closes(), std::vector<int>{1000});
    Connection f = connect(3, true);
    call(f, 22, "Flux", "2", "close");
    EXPECT_EQ(f.record->closes(), std::vector<int>{1000});
}

TEST_F(ServiceTest, OverloadAnswers204WithTheFramesOwnId) {
    make_service();
    // With threshold 2, the two held calls fill the gate, so the third frame is refused with
    // Limit. The reply carries 42, the refused frame's own id. The count stays at 2 because a
    // refused frame adds nothing.
    echo->set_overload_threshold(2);
    Connection c = connect(1, true);
    call(c, 1, "Hold", "a");
    call(c, 2, "Hold", "b");
    call(c, 42, "Echo", "refused");
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response().id(), 42u);
    EXPECT_EQ(replies[0].response().error().code(), kel::rpc::Limit);
    EXPECT_EQ(replies[0].response().error().message(), "message is overload");
    EXPECT_EQ(echo->overload_count(), 2);
    EXPECT_TRUE(c.record->closes().empty());
    // A refused frame that asks for close is closed 1000 ms after its reply.
    call(c, 43, "Echo", "refused", "close");
    EXPECT_EQ(c.record->closes(), std::vector<int>{1000});
    // Releasing the held closures brings the count to 0, so the next call passes the gate.
    echo->release_held();
    EXPECT_EQ(echo->overload_count(), 0);
    call(c, 44, "Echo", "admitted");
    EXPECT_EQ(reply_content(c.record->replies().back()), "echo:admitted");
}

TEST_F(ServiceTest, OverloadCountIsGivenBackExactlyOncePerFrame) {
    struct Case {
        const char* method;
        const char* topic;
    };
    // Every failure mode of a counted frame: before a closure exists, after
    // it exists (coded and uncoded handler exceptions), and one-way.
    const Case cases[] = {{"Missing", "x"}, {"Fail", "2|x"},      {"Fail", "106|x"},
                          {"Fail", "5|x"},  {"Throw", "x"},       {"OnewayFail", "x"},
                          {"Oneway", "x"},  {"Echo", "x"},        {"Multi", "2"},
                          {"Flux", "2"}};
    make_service();
    uint64_t id = 1;
    // Each frame gets its own connection and is checked alone: whatever the method or its outcome,
    // the count must be back at 0 before the next frame.
    for (const Case& k : cases) {
        Connection c = connect(id);
        call(c, id, k.method, k.topic);
        EXPECT_EQ(echo->overload_count(), 0) << k.method << " " << k.topic;
        ++id;
    }
}

TEST_F(ServiceTest, UnreadableMetadataIsAnsweredWithoutAnotherCallsId) {
    Connection c = connect(1);
    call(c, 77, "Echo", "first");
    // An envelope without a request: EmptyRequest, and no id of its own.
    RpcMessage env;
    // The envelope holds only a response, so there is no request to read an id from. The reply
    // must carry 0, not the 77 of the previous call.
    env.mutable_response()->set_id(5);
    send(c, env.SerializeAsString());
    // A request naming another service: its own id is known.
    send(c, request_frame(78, "other.service", "Echo", "x"));
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1].response().error().code(), kel::rpc::EmptyRequest);
    EXPECT_EQ(replies[1].response().id(), 0u);
    EXPECT_EQ(replies[2].response().error().code(), kel::rpc::NoSuchService);
    EXPECT_EQ(replies[2].response().id(), 78u);
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, TracingKeyIsClearedAfterTheCall) {
    Connection c = connect(1);
    // The sixth argument of request_frame sets the tracing key; once the call is done, the
    // service's tracing span must be empty again.
    send(c, request_frame(1, kName, "Echo", "x", "", "x-b3-traceid:1"));
    EXPECT_TRUE(echo->get_tracing_span().empty());
    EXPECT_EQ(kel::rpc::s_ctx_id, 1u);
}

TEST_F(ServiceTest, CodecWithoutRelayClosesARelayedCall) {
    Connection c = connect(1, true);
    // "forward" asks for a relayed call, which this codec does not provide. The call is answered
    // with code 9 and the connection is closed 1000 ms later, as in the row for 9 in the
    // error-code table.
    call(c, 30, "Echo", "x", "forward");
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response().error().code(), 9);
    EXPECT_EQ(c.record->closes(), std::vector<int>{1000});
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, CompletionAfterTheConnectionClosedSendsNothing) {
    Connection c = connect(1);
    call(c, 50, "Hold", "late");
    // The channel is gone and the session dropped before the held closure is released, so its late
    // completion finds no connection. Nothing is sent, a warning names call id 50, and the count
    // still comes back.
    service->on_disconnect(c.session.get());
    std::shared_ptr<SessionRecord> record = c.record;
    c.session.reset();
    echo->release_held();
    EXPECT_TRUE(record->replies().empty());
    EXPECT_FALSE(capture->find(kel::util::logger::kWarning, "on_serv_done this id:50 has losed").empty());
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, UnverifiedChannelGoesToTheProviderUncounted) {
    make_service("tcp://127.0.0.1:5000", std::make_shared<PasswordProvider>());
    Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000");
    ep.set_required_auth(true);
    service->set_endpoint(ep);
    // Threshold 1 plus one increment fill the gate before the connection exists. Frames of an
    // unverified channel go to the provider without being counted: Echo is answered Unverified and
    // closed after 1000 ms, and both logins pass. The count stays at 1 throughout.
    echo->set_overload_threshold(1);
    echo->increment_overload();  // the gate is full, yet unverified frames pass
    Connection c = connect(1);
    ASSERT_FALSE(c.channel()->is_verified());

    call(c, 1, "Echo", "before");
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response().error().code(), kel::rpc::Unverified);
    EXPECT_EQ(c.record->closes(), std::vector<int>{1000});

    send(c, login_frame(2, "wrong"));
    EXPECT_EQ(c.record->replies().back().response().error().code(), kel::rpc::AuthFail);
    EXPECT_FALSE(c.channel()->is_verified());

    send(c, login_frame(3, "secret"));
    EXPECT_TRUE(c.channel()->is_verified());
    EXPECT_EQ(echo->overload_count(), 1);
    // The test frees the gate itself so that the verified Echo can pass it.
    echo->decrement_overload();
    call(c, 4, "Echo", "after");
    EXPECT_EQ(reply_content(c.record->replies().back()), "echo:after");
    EXPECT_EQ(echo->overload_count(), 0);
}

// A method learns whether its channel was verified by the provider; the
// authentication data a request carries does not make it so.
TEST_F(ServiceTest, ClosureTellsWhetherTheProviderVerifiedTheChannel) {
    make_service();
    Connection open = connect(1);
    // "forged" only fills the request's authentication data. This endpoint requires no
    // authentication and has no provider, so the channel is not verified.
    call(open, 1, "Closure", "a", "forged");
    ASSERT_TRUE(echo->last_kept() != nullptr);
    EXPECT_EQ(echo->last_kept()->authentication_data(), "forged");
    EXPECT_FALSE(echo->last_kept()->channel_verified());
    // A kept closure holds its channel, and so the service that keeps it.
    echo->release_held();

    make_service("tcp://127.0.0.1:5000", std::make_shared<PasswordProvider>());
    Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000");
    ep.set_required_auth(true);
    service->set_endpoint(ep);
    Connection c = connect(2);
    send(c, login_frame(1, "secret"));
    ASSERT_TRUE(c.channel()->is_verified());
    // On an endpoint with a provider, a successful login before the call makes the kept closure
    // report a verified channel.
    call(c, 2, "Closure", "b");
    ASSERT_TRUE(echo->last_kept() != nullptr);
    EXPECT_TRUE(echo->last_kept()->channel_verified());
    echo->release_held();
}

TEST_F(ServiceTest, EachChannelGetsItsOwnProviderInstance) {
    make_service("tcp://127.0.0.1:5000", std::make_shared<PasswordProvider>());
    Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000");
    ep.set_required_auth(true);
    service->set_endpoint(ep);
    Connection a = connect(1);
    Connection b = connect(2);
    // Only a's provider instance saw the login, so b stays unverified.
    send(a, login_frame(1, "secret"));
    EXPECT_TRUE(a.channel()->is_verified());
    EXPECT_FALSE(b.channel()->is_verified());
}

TEST_F(ServiceTest, EndpointRequiringAuthWithoutProviderRefusesToStart) {
    make_service();
    Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:0");
    ep.set_required_auth(true);
    service->set_endpoint(ep);
    auto pump = std::make_shared<kel::net::service_pump>();
    // The pump is never started: start refuses because the endpoint requires authentication and
    // the service has no provider.
    EXPECT_FALSE(service->start(pump));
    EXPECT_FALSE(capture->find(kel::util::logger::kError, "requires authentication").empty());
}

TEST_F(ServiceTest, DisconnectAndChannelMap) {
    Connection a = connect(3);
    Connection b = connect(4);
    EXPECT_EQ(service->channel_count(), 2u);
    // Disconnecting 99, an id with no channel, has no visible effect. Id 4 gets its delay of 250
    // passed to wrap_disconnect unchanged.
    service->disconnect(4, 250);
    service->disconnect(99, 250);
    EXPECT_EQ(b.record->closes(), std::vector<int>{250});
    EXPECT_TRUE(a.record->closes().empty());

    service->on_disconnect(a.session.get());
    EXPECT_EQ(service->channel_count(), 1u);
    EXPECT_EQ(echo->disconnected(), std::vector<uint64_t>{3});
    // A second on_disconnect of the same session finds no channel. It logs that id 3 is lost and
    // does not call the service's disconnect handler again.
    service->on_disconnect(a.session.get());
    EXPECT_FALSE(capture->find(kel::util::logger::kWarning, "session id: (3) is lost.").empty());
    EXPECT_EQ(echo->disconnected().size(), 1u);
}

TEST_F(ServiceTest, SecondConnectWithTheSameIdKeepsTheFirstEntry) {
    Connection a = connect(7);
    // A second connect with id 7 leaves the map holding the first session, so the disconnect by id
    // reaches a and not b.
    Connection b = connect(7);
    EXPECT_EQ(service->channel_count(), 1u);
    service->disconnect(7, 5);
    EXPECT_EQ(a.record->closes(), std::vector<int>{5});
    EXPECT_TRUE(b.record->closes().empty());
}

TEST_F(ServiceTest, BroadcastReachesEveryChannel) {
    Connection a = connect(1);
    Connection b = connect(2);
    auto message = std::make_shared<kel::rpc::SubscribeRsp>();
    message->set_content("all");
    echo->broadcast("topic.all", message, "");
    for (Connection* c : {&a, &b}) {
        auto replies = c->record->replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].push_topic_name(), "topic.all");
        EXPECT_EQ(reply_content(replies[0]), "all");
    }
}

TEST_F(ServiceTest, StreamModeDispatchesEveryFrameOfARead) {
    make_service();
    echo->set_overload_threshold(2);
    Connection c = connect(1);
    // The stream codec is installed and stream mode turned on after connect, so one on_receive may
    // carry several frames.
    c.channel()->get_codec() = std::make_shared<StreamCodec>(c.channel());
    c.channel()->set_stream_mode(true);
    // Two held calls fill the gate; the third frame of the same read is
    // refused; the fourth frame is cut across two reads.
    std::string bytes = StreamCodec::frame(request_frame(1, kName, "Hold", "a")) +
                        StreamCodec::frame(request_frame(2, kName, "Hold", "b")) +
                        StreamCodec::frame(request_frame(3, kName, "Echo", "refused"));
    const std::string last = StreamCodec::frame(request_frame(4, kName, "Echo", "late"));
    // The fourth frame's first 5 bytes are its length and one byte of envelope, too few for b2f.
    // They wait in the codec until the rest arrives.
    bytes += last.substr(0, 5);
    send(c, bytes);
    auto replies = c.record->replies();
    // After the first read, only the refusal of frame 3 is sent. The held calls answer on release,
    // then the completed fourth frame, so it is the fourth reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response().id(), 3u);
    EXPECT_EQ(replies[0].response().error().code(), kel::rpc::Limit);
    echo->release_held();
    send(c, last.substr(5));
    replies = c.record->replies();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3].response().id(), 4u);
    EXPECT_EQ(reply_content(replies[3]), "echo:late");
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, WorkerPoolAnswersAsynchronously) {
    make_service("tcp://127.0.0.1:5000", nullptr, 2);
    Connection c = connect(1);
    for (int i = 0; i < 20; ++i) {
        // All 20 calls come from one thread. The pool answers them in any order, so the ids are
        // sorted before the check.
        call(c, 100 + i, "Echo", std::to_string(i));
    }
    ASSERT_TRUE(c.record->wait_sent(20));
    std::vector<uint64_t> ids;
    for (const auto& reply : c.record->replies()) {
        ids.push_back(reply.response().id());
    }
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ids[i], 100u + i);
    }
    // The count may come back after the reply was sent, so it is polled for up to 200 × 2 ms.
    for (int i = 0; i < 200 && echo->overload_count() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(echo->overload_count(), 0);
}

TEST_F(ServiceTest, WorkerDecodingFailureClosesAndGivesTheCountBack) {
    make_service("tcp://127.0.0.1:5000", nullptr, 1);
    Connection c = connect(1);
    const std::string garbage = "\x0a\xff\xff\xff";
    send(c, garbage);
    // The frame is decoded on the worker, so the close is polled for up to 500 × 2 ms.
    for (int i = 0; i < 500 && c.record->closes().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(c.record->closes(), std::vector<int>{0});
    EXPECT_EQ(echo->overload_count(), 0);
}

// A large snappy request (a frame of some 200 KiB whose body decodes to
// 4 MiB) refused at the overload gate, for another service or for a method
// the service lacks costs the parse of its envelope: its body is never
// decoded. A served one is decoded once, after its method is found. Inline
// and on a worker pool.
TEST_F(ServiceTest, LargeRequestIsDecodedOnlyOnceItsMethodTakesIt) {
    // Snappy shortens a 4 MiB run of 'a' to a frame of at least kMinBlock yet under 4 MiB / 8 =
    // 512 KiB, as the asserts below check.
    const std::string topic(std::size_t(4) << 20, 'a');
    struct Case {
        const char* what;
        const char* service;
        const char* method;
        int code;  // 0: served
    };
    const Case cases[] = {
        {"overload", kName, "Echo", kel::rpc::Limit},
        {"other service", "other.service", "Echo", kel::rpc::NoSuchService},
        {"unknown method", kName, "Missing", kel::rpc::NoSuchMethod},
        {"served", kName, "Echo", 0},
    };
    for (int threads : {0, 2}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << k.what << ", " << threads << " threads");
            make_service("tcp://127.0.0.1:5000", nullptr, threads);
            // In the overload case, threshold 1 and one increment fill the gate before the frame
            // arrives; the increment is taken back after the checks.
            if (k.code == kel::rpc::Limit) {
                echo->set_overload_threshold(1);
                echo->increment_overload();
            }
            Connection c = connect(1);
            auto codec = std::make_shared<DecodeWatchingCodec>(c.channel());
            c.channel()->get_codec() = codec;
            const std::string frame = snappy_request_frame(7, k.service, k.method, topic);
            ASSERT_GE(frame.size(), kel::util::BlockCache::kMinBlock);
            ASSERT_LT(frame.size(), topic.size() / 8);
            send(c, frame);
            ASSERT_TRUE(c.record->wait_sent(1));
            auto replies = c.record->replies();
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].response().id(), 7u);
            // In no case did b2f decode the body: the envelope alone decides the refusals, and a
            // served call decodes through f2m exactly once.
            EXPECT_EQ(codec->decoded_by_b2f.load(), 0);
            if (k.code != 0) {
                EXPECT_EQ(replies[0].response().error().code(), k.code);
                EXPECT_EQ(codec->f2m_calls.load(), 0);
            } else {
                ASSERT_FALSE(replies[0].response().has_error()) << replies[0].response().error().message();
                kel::rpc::SubscribeRsp rsp;
                // The reply to a 4 MiB echo is expected to come snappy compressed, so it is
                // uncompressed before parsing.
                ASSERT_TRUE(rsp.ParseFromString(kel::util::Compress::uncompress(
                    replies[0].response().serialized_response(), kel::util::Compress::kCompressSnappy)));
                EXPECT_TRUE(rsp.content() == "echo:" + topic);
                EXPECT_EQ(codec->f2m_calls.load(), 1);
            }
            if (k.code == kel::rpc::Limit) {
                echo->decrement_overload();
            }
            service.reset();
        }
    }
}

// The same on a channel that has not logged in: refused without decoding.
TEST_F(ServiceTest, LargeRequestOfAnUnverifiedChannelIsNotDecoded) {
    make_service("tcp://127.0.0.1:5000", std::make_shared<PasswordProvider>());
    Endpoint ep = kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000");
    ep.set_required_auth(true);
    service->set_endpoint(ep);
    Connection c = connect(1);
    ASSERT_FALSE(c.channel()->is_verified());
    auto codec = std::make_shared<DecodeWatchingCodec>(c.channel());
    c.channel()->get_codec() = codec;
    // The same 4 MiB of 'a' is refused as Unverified before either b2f or f2m decodes its body.
    const std::string frame = snappy_request_frame(3, kName, "Echo", std::string(std::size_t(4) << 20, 'a'));
    ASSERT_GE(frame.size(), kel::util::BlockCache::kMinBlock);
    send(c, frame);
    auto replies = c.record->replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response().id(), 3u);
    EXPECT_EQ(replies[0].response().error().code(), kel::rpc::Unverified);
    EXPECT_EQ(codec->decoded_by_b2f.load(), 0);
    EXPECT_EQ(codec->f2m_calls.load(), 0);
}

// A large snappy request that a stream codec cut into a buffer of its own
// is answered with its own body, whatever the codec does with that buffer
// once b2f returned. Inline, and on one worker busy with an earlier call,
// so that both frames of the read wait for it.
TEST_F(ServiceTest, LargeRequestOfAStreamCodecKeepsNothingOfTheCodecsBuffer) {
    // 90000 random letters and digits, which snappy cannot shorten, keep each frame at least
    // kMinBlock. Two seeds give two different bodies, so a reply that carries the other frame's
    // body is caught.
    const std::string first = random_text(90000, 1);
    const std::string second = random_text(90000, 2);
    for (CutInto into : {CutInto::kLocalCopy, CutInto::kReusedMember, CutInto::kOverwrittenMember}) {
        for (int threads : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "cut into " << static_cast<int>(into) << ", " << threads
                                            << " threads");
            make_service("tcp://127.0.0.1:5000", nullptr, threads);
            auto busy = std::make_shared<kel_test::Gate>();
            Connection c = connect(1);
            c.channel()->get_codec() = std::make_shared<StreamCodec>(c.channel(), into);
            c.channel()->set_stream_mode(true);
            if (threads != 0) {
                // With one worker, the first Echo blocks in before_echo until the gate opens. Both
                // large frames are therefore cut by the codec, and its buffer reused or
                // overwritten, before either is served. Inline, no hook is set, and open()
                // releases nothing.
                echo->before_echo = [busy] { busy->pass(); };
                send(c, StreamCodec::frame(request_frame(1, kName, "Echo", "busy")));
            }
            const std::string frame = snappy_request_frame(2, kName, "Echo", first);
            ASSERT_GE(frame.size(), kel::util::BlockCache::kMinBlock);
            send(c, StreamCodec::frame(frame) + StreamCodec::frame(snappy_request_frame(3, kName, "Echo", second)));
            busy->open();
            // With a worker there are three replies, the busy call included; inline there are two.
            ASSERT_TRUE(c.record->wait_sent(threads != 0 ? 3 : 2));
            std::map<uint64_t, std::string> answers;
            // Replies are keyed by call id because the worker may answer in any order; every reply
            // must be free of errors.
            for (const RpcMessage& reply : c.record->replies()) {
                EXPECT_FALSE(reply.response().has_error()) << reply.response().error().message();
                answers[reply.response().id()] = large_reply_content(reply);
            }
            EXPECT_TRUE(answers[2] == "echo:" + first);
            EXPECT_TRUE(answers[3] == "echo:" + second);
            EXPECT_TRUE(c.record->closes().empty());
            service.reset();
        }
    }
}

// A large snappy request handed over whole is taken by its frame, which
// keeps its body in the received string's own storage until it is decoded:
// inline as on a worker, and it is answered with its own body.
TEST_F(ServiceTest, LargeSnappyFrameHandedOverIsTakenByItsFrame) {
    const std::string topic = random_text(90000, 4);
    for (int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        make_service("tcp://127.0.0.1:5000", nullptr, threads);
        Connection c = connect(1);
        auto codec = std::make_shared<HandOverWatchingCodec>(c.channel()->codec_context());
        c.channel()->get_codec() = codec;
        std::string given = "HEAD" + snappy_request_frame(4, kName, "Echo", topic);
        ASSERT_GE(given.size(), kel::util::BlockCache::kMinBlock);
        // The data pointer is taken before the hand-over, so it names the storage the frame must
        // keep its body in.
        const char* storage = given.data();
        service->on_receive_frame(c.session.get(), given, 4);
        // The string is emptied inline as well as with workers. This frame is taken in both cases,
        // unlike the small frame above, which an inline call leaves alone.
        EXPECT_TRUE(given.empty());
        ASSERT_TRUE(c.record->wait_sent(1));
        const auto replies = c.record->replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].response().id(), 4u);
        EXPECT_TRUE(large_reply_content(replies[0]) == "echo:" + topic);
        EXPECT_EQ(codec->handed.load(), 1);
        EXPECT_EQ(static_cast<const void*>(codec->kept_in.load()), static_cast<const void*>(storage))
            << "the frame does not keep its body in the handed string";
        service.reset();
    }
}

// On a worker, a large request holds no more memory during its handler
// sent snappy than sent plain: the received bytes go once the body is
// decoded, not after the handler.
TEST_F(ServiceTest, LargeSnappyRequestHoldsNoMoreDuringItsHandlerThanAPlainOne) {
    // 8 MiB of random text, which snappy cannot shorten, keeps the plain and snappy frames about
    // the same size, so the memory they hold during the handler can be compared.
    const std::string topic = random_text(std::size_t(8) << 20, 3);
    std::map<bool, long long> held;
    for (bool snappy : {false, true}) {
        SCOPED_TRACE(snappy);
        make_service("tcp://127.0.0.1:5000", nullptr, 1);
        Connection c = connect(1);
        std::atomic<long long> in_handler{0};
        // The hook runs on the worker just before the echo, measuring what is in use while the
        // handler has its decoded request.
        echo->before_echo = [&in_handler] { in_handler = bytes_in_use(); };
        std::string frame = snappy ? snappy_request_frame(5, kName, "Echo", topic)
                                   : request_frame(5, kName, "Echo", topic);
        const long long before = bytes_in_use();
        // Offset 0: this frame has no header in front of the envelope.
        service->on_receive_frame(c.session.get(), frame, 0);
        // The large call may take long, so the wait is raised to 20 s.
        ASSERT_TRUE(c.record->wait_sent(1, 20000));
        const auto replies = c.record->replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(large_reply_content(replies[0]) == "echo:" + topic);
        held[snappy] = in_handler.load() - before;
        service.reset();
    }
    // Snappy may hold at most 1 MiB more than plain, a small margin against requests of 8 MiB.
    EXPECT_LE(held[true], held[false] + (1 << 20)) << "plain " << held[false] << ", snappy " << held[true];
}

TEST_F(ServiceTest, SettingTheProtocolTwiceKeepsTheFirstCodec) {
    Connection c = connect(1);
    auto first = c.channel()->get_codec();
    c.channel()->set_protocol(kel::rpc::kProtocolDefaultJson, 10, false, false,
                              kel::rpc::kEncryptionUndefined);
    EXPECT_EQ(c.channel()->get_codec(), first);
}

TEST_F(ServiceTest, DynamicProtocolLeavesTheCodecForTheFirstBytes) {
    make_service("tcp://127.0.0.1:5000|dynamic");
    Connection c = connect(1);
    // With the dynamic protocol, no codec exists until the first bytes arrive, and not making one
    // is not logged as a failure.
    EXPECT_FALSE(c.channel()->get_codec());
    EXPECT_TRUE(c.channel()->is_dynamic());
    EXPECT_TRUE(capture->find(kel::util::logger::kError, "generate_service_codec failed").empty());
}

TEST_F(ServiceTest, AdvertisedAddressInheritsTheListeningPort) {
    make_service();
    // An advertised port of 0 keeps the listening port 5000, and a port of its own, 6000,
    // overrides it. set_endpoint without an address goes back to the listening ip.
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000"), "10.1.2.3", 0);
    Endpoint ep = service->get_endpoint();
    EXPECT_EQ(ep.ip(), "10.1.2.3");
    EXPECT_EQ(ep.port(), 5000u);
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000"), "10.1.2.3", 6000);
    EXPECT_EQ(service->get_endpoint().port(), 6000u);
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000"));
    EXPECT_EQ(service->get_endpoint().ip(), "127.0.0.1");
}

}  // namespace

namespace {

TEST(ServiceMetrics, CallsAndDelaysAreCountedPerMethodUnderConcurrentLoad) {
    const std::string name = "kel.test.MetricsEcho";
    auto echo = std::make_shared<EchoService>(name);
    // Four workers serve 8 threads of 100 calls each, half to Echo and half to Fail, so each
    // method expects 400 calls.
    Service service(echo, false, nullptr, 4);
    auto runtime = std::make_shared<kel::rpc::RuntimeContext>();
    service.set_runtime(runtime);
    service.set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:5000"));
    const int kThreads = 8;
    const int kCalls = 100;
    std::vector<Connection> connections(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        connections[t].session = std::make_shared<FakeSession>(t + 1, connections[t].record);
        service.on_connect(connections[t].session.get());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string method = i % 2 == 0 ? "Echo" : "Fail";
                // Both methods get the topic "2|x": Echo echoes it, and Fail answers code 2.
                const std::string bytes = request_frame(i + 1, name, method, "2|x");
                service.on_receive(connections[t].session.get(), bytes.data(),
                                   static_cast<unsigned>(bytes.size()));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& c : connections) {
        // Each connection must get all 100 of its replies before the metrics are read.
        ASSERT_TRUE(c.record->wait_sent(kCalls));
    }
    const auto& registry = runtime->metrics();
    auto echo_record = registry->find_metrics(name, "Echo", true);
    auto fail_record = registry->find_metrics(name, "Fail", true);
    ASSERT_TRUE(echo_record && fail_record);
    // Delay records may lag behind the replies, so the total delay count is polled for up to 200 ×
    // 5 ms until it reaches 400, all of them from Echo.
    for (int i = 0; i < 200 && echo_record->m_delay_count.load() + fail_record->m_delay_count.load() <
                                   static_cast<uint64_t>(kThreads * kCalls / 2);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(echo_record->m_grand_total_num.load(), static_cast<uint64_t>(kThreads * kCalls / 2));
    EXPECT_EQ(fail_record->m_grand_total_num.load(), static_cast<uint64_t>(kThreads * kCalls / 2));
    // A call whose handler throws records no delay.
    EXPECT_EQ(echo_record->m_delay_count.load(), static_cast<uint64_t>(kThreads * kCalls / 2));
    EXPECT_EQ(fail_record->m_delay_count.load(), 0u);
    EXPECT_TRUE(registry->find_metrics(name, "Echo", false) == nullptr);
}

}  // namespace
