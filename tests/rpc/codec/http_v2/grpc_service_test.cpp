// gRPC over HTTP/2 against real peers: python3-grpcio (cleartext and TLS) and
// the gRPC C++ client call a framework service on a grpc endpoint; the
// framework's own gRPC client calls a gRPC C++ server and a python3-grpcio
// server (unary and server-streaming methods); h2load and nghttp drive the
// endpoint with POST bodies of gRPC messages.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_world.h"
#include "support/peer_process.h"
#include "support/output_of.h"

namespace {

using kel_test::EchoReq;
using kel_test::EchoRsp;
using kel_test::grpc_world;
using kel_test::wait_call;

// Folds stderr into the captured text, so a peer's error output also lands in the assertion
// messages that print `output`.
std::string run_output(const std::string& command) {
    return kel_test::output_of(command + " 2>&1");
}

// Every "CASE" line of a peer's output passed, and it got to "DONE".
void expect_cases(const std::string& output, const std::vector<std::string>& names) {
    // A peer that crashed or hung before its last case never prints "DONE", so this catches runs
    // whose finished cases all passed.
    EXPECT_NE(output.find("DONE"), std::string::npos) << output;
    // The spaces around FAIL keep this from matching a case name or message that merely contains
    // those letters.
    EXPECT_EQ(output.find(" FAIL "), std::string::npos) << output;
    // Each expected name must appear as its own "CASE <name> ok" line; a case the peer skipped
    // fails here even if nothing printed FAIL.
    for (const auto& name : names) {
        EXPECT_NE(output.find("CASE " + name + " ok"), std::string::npos) << name << "\n" << output;
    }
}

std::string port_of(const kel::rpc::Endpoint& endpoint) {
    return std::to_string(endpoint.port());
}

// One gRPC message of a serialized EchoReq, as a file for h2load and nghttp.
std::string grpc_body_file(const std::string& text) {
    // Builds one length-prefixed gRPC message by hand: byte 0 is the compressed flag, left 0 by
    // the zero-filled string, and bytes 1 to 4 hold the payload length big-endian. A 300-byte
    // payload gives the prefix 00 00 00 01 2C.
    EchoReq req;
    req.set_text(text);
    const std::string payload = req.SerializeAsString();
    std::string body(5, '\0');
    body[1] = static_cast<char>((payload.size() >> 24) & 0xFF);
    body[2] = static_cast<char>((payload.size() >> 16) & 0xFF);
    body[3] = static_cast<char>((payload.size() >> 8) & 0xFF);
    body[4] = static_cast<char>(payload.size() & 0xFF);
    body += payload;
    // Every call writes the same file name in the shared test directory, so each test must use the
    // path before another test rewrites it.
    const std::string path = grpc_world().dir.path + "/grpc_body.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    return path;
}

// What a call of a server-streaming method delivered: every reply's text
// (or "error <code>") in order, once `expected` arrived or `ms` passed.
std::vector<std::string> collect_stream(kel::Future<kel::Try<EchoRsp>>&& future, std::size_t expected, int ms) {
    // The state lives behind a shared_ptr captured by the callback, so replies that arrive after
    // this function has returned still write into live memory.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cond;
        std::vector<std::string> texts;
    };
    auto shared = std::make_shared<Shared>();
    // The callback runs once per delivered result, so a server stream appends one entry per
    // message and a failed call appends "error <code>".
    future.then([shared](kel::Try<EchoRsp>&& result) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (result.has_value()) {
            shared->texts.push_back(result.value().text());
        } else {
            std::string code = "?";
            try {
                // Rethrows the stored failure so its error code can be read; a failure that is not
                // a std::system_error leaves the code as "?".
                result.check();
            } catch (const std::system_error& e) {
                code = std::to_string(e.code().value());
            } catch (const std::exception&) {
            }
            shared->texts.push_back("error " + code);
        }
        shared->cond.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    // Waits until at least `expected` entries arrived or `ms` passed; the predicate also guards
    // against spurious wakeups.
    shared->cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shared->texts.size() >= expected; });
    // A little longer: a reply past the expected ones would show here.
    shared->cond.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared->texts.size() > expected; });
    // The copy is made while the lock is held, so a late callback cannot change the vector during
    // the copy.
    return shared->texts;
}

// The texts a stream of `count` replies should carry, for example ("cpp3", 3) gives cpp3-0,
// cpp3-1, cpp3-2.
std::vector<std::string> stream_texts(const std::string& text, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(text + "-" + std::to_string(i));
    }
    return texts;
}

// Every test below shares one world of CA, service and client; SetUp stops a test at once when
// that world failed to build, rather than letting it time out.
class Grpc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(grpc_world().ca_made) << "openssl could not make the test CA";
        ASSERT_TRUE(grpc_world().started) << "server did not start";
    }
};

// The case names the grpcio client peer reports; both the cleartext and TLS runs must pass all of
// them.
const std::vector<std::string> kGrpcioCases = {"success",    "service_error",       "unknown_method",
                                               "deadline",   "after_deadline",      "large",
                                               "concurrent", "threads",             "echo_1_to_4_mib",
                                               "many_large_524288", "many_large_1048576"};

TEST_F(Grpc, GrpcioClientCallsTheServiceOverCleartext) {
    // The peer gets the service port, the directory of generated gRPC code and the service name;
    // the TLS variant adds the test CA certificate as a fifth argument.
    const std::string output = run_output(std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
                                          "/tests/rpc/codec/http_v2/peers/grpcio_client_peer.py " +
                                          port_of(grpc_world().grpc_endpoint) + " " + KEL_GRPC_TEST_OUT +
                                          " kel.test.grpc.Echo");
    expect_cases(output, kGrpcioCases);
}

TEST_F(Grpc, GrpcioClientCallsTheServiceOverTlsWithATestCa) {
    const std::string output = run_output(std::string(KEL_PEER_PYTHON) + " " + KEL_SOURCE_DIR +
                                          "/tests/rpc/codec/http_v2/peers/grpcio_client_peer.py " +
                                          port_of(grpc_world().grpc_tls_endpoint) + " " + KEL_GRPC_TEST_OUT +
                                          " kel.test.grpc.EchoTls " +
                                          grpc_world().ca.ca_cert);
    expect_cases(output, kGrpcioCases);
}

TEST_F(Grpc, GrpcCppClientCallsTheService) {
    const std::string output =
        run_output(std::string(KEL_GRPC_CPP_PEER) + " client " + port_of(grpc_world().grpc_endpoint));
    expect_cases(output, {"success", "error", "large"});
}

TEST_F(Grpc, H2loadDrivesTheEndpointWithGrpcBodies) {
    const std::string body = grpc_body_file("from h2load");
    // 400 requests over 4 connections with up to 16 concurrent streams each, all posting the same
    // body file; the gRPC content-type and te headers are required on every request.
    const std::string output = run_output("h2load -n 400 -c 4 -m 16 -d " + body +
                                          " -H 'content-type: application/grpc' -H 'te: trailers' "
                                          "http://127.0.0.1:" + port_of(grpc_world().grpc_endpoint) +
                                          "/kel.test.grpc.Echo/Call");
    // h2load's summary counts must show every request succeeded with a 2xx status; one failed
    // stream breaks either match.
    EXPECT_NE(output.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << output;
    EXPECT_NE(output.find("400 2xx"), std::string::npos) << output;
}

TEST_F(Grpc, NghttpShowsTheExchange) {
    const std::string body = grpc_body_file("from nghttp");
    // Both URLs go to the same connection, so the Call and Slow replies are interleaved on one
    // socket.
    const std::string url = "http://127.0.0.1:" + port_of(grpc_world().grpc_endpoint) + "/kel.test.grpc.Echo/";
    // Two streams on one connection: each reply starts with its own headers.
    const std::string output = run_output("nghttp -v -d " + body +
                                          " -H 'content-type: application/grpc' -H 'te: trailers' " + url + "Call " +
                                          url + "Slow");
    EXPECT_NE(output.find("recv SETTINGS frame"), std::string::npos) << output;
    EXPECT_NE(output.find("recv DATA frame"), std::string::npos) << output;
    // A GOAWAY would mean the service closed the connection instead of answering both streams.
    EXPECT_EQ(output.find("recv GOAWAY"), std::string::npos) << output;
    // The checks rely on nghttp printing the two requests as streams 13 and 15, and each must show
    // its own status, content-type and grpc-status, as printed in nghttp's verbose output.
    for (const char* stream : {"stream_id=13", "stream_id=15"}) {
        for (const char* field : {":status: 200", "content-type: application/grpc", "grpc-status: 0"}) {
            EXPECT_NE(output.find(std::string("recv (") + stream + ", sensitive) " + field), std::string::npos)
                << stream << " " << field << "\n" << output;
        }
    }
    EXPECT_NE(output.find("from nghttp"), std::string::npos) << output;
}

TEST_F(Grpc, NghttpBadLengthPrefixIsADecodeFailure) {
    const std::string path = grpc_world().dir.path + "/bad_prefix.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    // Sending fewer bytes than the prefix claims makes the service fail to strip the gRPC prefix,
    // which must come back as a grpc-status in the trailers.
    const char bad[] = {0, 0, 0, 0, 9, 0x0a, 0x01, 'x'};  // says 9 bytes, carries 3
    std::fwrite(bad, 1, sizeof(bad), f);
    std::fclose(f);
    const std::string output = run_output("nghttp -v -d " + path +
                                          " -H 'content-type: application/grpc' -H 'te: trailers' "
                                          "http://127.0.0.1:" + port_of(grpc_world().grpc_endpoint) +
                                          "/kel.test.grpc.Echo/Call");
    EXPECT_NE(output.find("grpc-status: 5"), std::string::npos) << output;
    EXPECT_NE(output.find("remove_grpc_prefix failed"), std::string::npos) << output;
}

TEST_F(Grpc, NghttpUnknownServiceGetsAGrpcErrorNotAClosedConnection) {
    const std::string body = grpc_body_file("nobody");
    const std::string output = run_output("nghttp -v -d " + body +
                                          " -H 'content-type: application/grpc' -H 'te: trailers' "
                                          "http://127.0.0.1:" + port_of(grpc_world().grpc_endpoint) +
                                          "/other.Svc/Call");
    // An unknown service path must be answered with a gRPC error status and a message naming the
    // path, while the connection stays open.
    EXPECT_NE(output.find("grpc-status: 100"), std::string::npos) << output;
    EXPECT_NE(output.find("grpc-message: path service_name [other.Svc] not exist"), std::string::npos) << output;
}

// ---- the framework's own gRPC client against gRPC C++ --------------------------------

class GrpcCppServer : public Grpc {
protected:
    void SetUp() override {
        Grpc::SetUp();
        // Starts the gRPC C++ peer in server mode with its output captured to a file, then polls
        // that output for the port it chose.
        m_peer = std::make_unique<kel_test::PeerProcess>(
            std::vector<std::string>{KEL_GRPC_CPP_PEER, "server"}, grpc_world().dir.path + "/grpc_cpp_server.out");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = m_peer->output();
            const size_t at = text.find("listening ");
            // Requiring a newline after "listening " ensures the port number has been written in
            // full before it is parsed.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                m_endpoint = kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(std::atoi(
                                                                text.c_str() + at + 10)) + "|grpc");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached only after 10 seconds without the line; FAIL in SetUp marks the test failed and
        // skips its body.
        FAIL() << "gRPC C++ server did not start: " << m_peer->output();
    }

    // The RPC timeout is `ms`, while the wait allows 2000 ms more, so a slow peer ends in the
    // framework's own timeout rather than the wait giving up first.
    kel_test::CallResult<EchoRsp> call(const std::string& method, const EchoReq& req, int ms = 10000) {
        kel::rpc::Option option;
        option.set_timeout_interval(ms);
        return wait_call(grpc_world().grpc_client->call<EchoRsp>(method, std::make_shared<EchoReq>(req), m_endpoint,
                                                                 option),
                         ms + 2000);
    }

    std::unique_ptr<kel_test::PeerProcess> m_peer;
    kel::rpc::Endpoint m_endpoint;
};

TEST_F(GrpcCppServer, OwnClientCallsIt) {
    EchoReq req;
    req.set_text("from kel");
    auto r = call("Call", req);
    ASSERT_TRUE(r.ok) << r.code << " " << r.text;
    EXPECT_EQ(r.rsp.text(), "from kel");
}

TEST_F(GrpcCppServer, OwnClientRaisesTheStatusOfTheTrailers) {
    EchoReq req;
    req.set_code(9);  // FAILED_PRECONDITION
    auto r = call("Fail", req);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.code, 9);
    EXPECT_NE(r.text.find("grpc cpp failed on purpose"), std::string::npos) << r.text;
}

TEST_F(GrpcCppServer, OwnClientSendsAndReceivesAMebibytePastTheWindow) {
    EchoReq req;
    req.set_blob(std::string(1 << 20, 'm'));
    // The reply_size field asks the peer for a 1 MiB reply blob; the checks expect it filled with
    // 'g', while blob_size reports the request blob's length.
    req.set_reply_size(1 << 20);
    auto r = call("Call", req, 20000);
    ASSERT_TRUE(r.ok) << r.code << " " << r.text;
    EXPECT_EQ(r.rsp.blob_size(), 1 << 20);
    EXPECT_EQ(r.rsp.blob(), std::string(1 << 20, 'g'));
}

TEST_F(GrpcCppServer, OwnClientRunsManyCallsOnOneConnection) {
    std::vector<kel::Future<kel::Try<EchoRsp>>> futures;
    // All 100 calls are issued before any is awaited, so they run as concurrent streams with
    // request blobs from 0 to 99,000 bytes.
    for (int i = 0; i < 100; ++i) {
        auto req = std::make_shared<EchoReq>();
        req->set_text("n" + std::to_string(i));
        req->set_blob(std::string(static_cast<size_t>(i) * 1000, 'c'));
        kel::rpc::Option option;
        option.set_timeout_interval(20000);
        futures.push_back(grpc_world().grpc_client->call<EchoRsp>("Call", req, m_endpoint, option));
    }
    for (int i = 0; i < 100; ++i) {
        auto r = wait_call(std::move(futures[static_cast<size_t>(i)]), 22000);
        ASSERT_TRUE(r.ok) << i << ": " << r.code << " " << r.text;
        // Matching each reply's text to its index shows that replies were not mixed up between
        // streams.
        EXPECT_EQ(r.rsp.text(), "n" + std::to_string(i));
        EXPECT_EQ(r.rsp.blob_size(), i * 1000);
    }
}

// Many large calls at once on one connection, each request and reply past
// the 64 KiB initial window and the 16 KiB frame: every reply comes whole.
TEST_F(GrpcCppServer, OwnClientRunsManyLargeCallsAtOnce) {
    // The connection is up before the burst.
    EchoReq hello;
    hello.set_text("hello");
    // The single warm-up call makes sure the connection is open before the burst, so the 32 calls
    // share it.
    auto first = call("Call", hello);
    ASSERT_TRUE(first.ok) << first.code << " " << first.text;
    // Rounds of 32 calls at once, each round started when the last ended.
    for (const int size : {512 << 10, 1 << 20}) {
        constexpr int kAtOnce = 32;
        std::vector<kel::Future<kel::Try<EchoRsp>>> futures;
        for (int i = 0; i < kAtOnce; ++i) {
            auto req = std::make_shared<EchoReq>();
            req->set_text("L" + std::to_string(i));
            req->set_blob(std::string(static_cast<size_t>(size), static_cast<char>('A' + i % 26)));
            req->set_reply_size(size);
            kel::rpc::Option option;
            option.set_timeout_interval(30000);
            futures.push_back(grpc_world().grpc_client->call<EchoRsp>("Call", req, m_endpoint, option));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            auto r = wait_call(std::move(futures[static_cast<size_t>(i)]), 32000);
            ASSERT_TRUE(r.ok) << size << " #" << i << ": " << r.code << " " << r.text;
            EXPECT_EQ(r.rsp.text(), "L" + std::to_string(i));
            EXPECT_EQ(r.rsp.blob_size(), size);
            EXPECT_EQ(r.rsp.blob(), std::string(static_cast<size_t>(size), 'g'));
        }
    }
}

TEST_F(GrpcCppServer, OwnClientReceivesEveryMessageOfAServerStream) {
    // Counts of 1, 3 and 40 messages; collect_stream waits briefly past the expected count, so an
    // extra or repeated message makes the vectors differ.
    for (int count : {1, 3, 40}) {
        auto req = std::make_shared<EchoReq>();
        req->set_text("cpp" + std::to_string(count));
        req->set_count(count);
        kel::rpc::Option option;
        option.set_timeout_interval(10000);
        const auto texts = collect_stream(
            grpc_world().grpc_client->call<EchoRsp>("Stream", req, m_endpoint, option), static_cast<size_t>(count),
            10000);
        EXPECT_EQ(texts, stream_texts(req->text(), count)) << count;
    }
    // Unary calls on the same connection still work afterwards.
    EchoReq req;
    req.set_text("after the stream");
    auto r = call("Call", req);
    ASSERT_TRUE(r.ok) << r.code << " " << r.text;
    EXPECT_EQ(r.rsp.text(), "after the stream");
}

TEST_F(GrpcCppServer, OwnClientDeadlineEndsTheCallAndTheConnectionGoesOn) {
    EchoReq slow;
    slow.set_sleep_ms(1500);
    // The server sleeps 1500 ms against a 300 ms timeout, so the call must end with the
    // framework's Timeout code.
    auto r = call("Slow", slow, 300);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.code, kel::rpc::Timeout) << r.text;
    // The follow-up call reuses the same connection, showing a timed-out stream does not break it.
    EchoReq req;
    req.set_text("again");
    auto again = call("Call", req);
    ASSERT_TRUE(again.ok) << again.code << " " << again.text;
    EXPECT_EQ(again.rsp.text(), "again");
}

TEST_F(Grpc, OwnClientReceivesEveryReplyOfOwnServicesMultiMethod) {
    auto req = std::make_shared<EchoReq>();
    req->set_text("own");
    req->set_count(3);
    kel::rpc::Option option;
    option.set_timeout_interval(10000);
    // The framework's own service answers the Stream method with three messages, and the own
    // client must receive all three in order.
    const auto texts = collect_stream(
        grpc_world().grpc_client->call<EchoRsp>("Stream", req, grpc_world().grpc_endpoint, option), 3, 10000);
    EXPECT_EQ(texts, stream_texts("own", 3));
}

// ---- the framework's own gRPC client against python3-grpcio ----------------------------

class GrpcioServer : public Grpc {
protected:
    void SetUp() override {
        Grpc::SetUp();
        m_peer = std::make_unique<kel_test::PeerProcess>(
            std::vector<std::string>{KEL_PEER_PYTHON, std::string(KEL_SOURCE_DIR) +
                                                          "/tests/rpc/codec/http_v2/peers/grpcio_server_peer.py",
                                     KEL_GRPC_TEST_OUT},
            grpc_world().dir.path + "/grpcio_server.out");
        // The python peer is given 20 seconds to start, twice the C++ peer's limit; the parsing of
        // the listening line is the same.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = m_peer->output();
            const size_t at = text.find("listening ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                m_endpoint = kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(std::atoi(
                                                                text.c_str() + at + 10)) + "|grpc");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "python3-grpcio server did not start: " << m_peer->output();
    }

    std::unique_ptr<kel_test::PeerProcess> m_peer;
    kel::rpc::Endpoint m_endpoint;
};

TEST_F(GrpcioServer, OwnClientReceivesEveryMessageOfAServerStream) {
    for (int count : {1, 3, 25}) {
        auto req = std::make_shared<EchoReq>();
        req->set_text("py" + std::to_string(count));
        req->set_count(count);
        kel::rpc::Option option;
        option.set_timeout_interval(10000);
        const auto texts = collect_stream(
            grpc_world().grpc_client->call<EchoRsp>("Stream", req, m_endpoint, option), static_cast<size_t>(count),
            10000);
        EXPECT_EQ(texts, stream_texts(req->text(), count)) << count;
    }
    // A unary call on the same endpoint after the streams must still succeed.
    EchoReq req;
    req.set_text("unary");
    kel::rpc::Option option;
    option.set_timeout_interval(10000);
    auto r = wait_call(grpc_world().grpc_client->call<EchoRsp>("Call", std::make_shared<EchoReq>(req), m_endpoint,
                                                               option),
                       12000);
    ASSERT_TRUE(r.ok) << r.code << " " << r.text;
    EXPECT_EQ(r.rsp.text(), "unary");
}

TEST_F(Grpc, OwnClientCallsOwnService) {
    EchoReq req;
    req.set_text("to ourselves");
    // A 300,000-byte request with reply_size 200,000: the reply reports the request blob's size in
    // blob_size and carries a 200,000-byte blob.
    req.set_blob(std::string(300000, 'o'));
    req.set_reply_size(200000);
    kel::rpc::Option option;
    option.set_timeout_interval(10000);
    auto r = wait_call(grpc_world().grpc_client->call<EchoRsp>("Call", std::make_shared<EchoReq>(req),
                                                               grpc_world().grpc_endpoint, option),
                       12000);
    ASSERT_TRUE(r.ok) << r.code << " " << r.text;
    EXPECT_EQ(r.rsp.text(), "to ourselves");
    EXPECT_EQ(r.rsp.blob_size(), 300000);
    EXPECT_EQ(r.rsp.blob().size(), 200000u);

    EchoReq fail;
    // The Fail method is expected to return the requested code 102 to the client as the call's
    // error code, along with its message text.
    fail.set_code(102);
    auto e = wait_call(grpc_world().grpc_client->call<EchoRsp>("Fail", std::make_shared<EchoReq>(fail),
                                                               grpc_world().grpc_endpoint, option),
                       12000);
    ASSERT_FALSE(e.ok);
    EXPECT_EQ(e.code, 102);
    EXPECT_NE(e.text.find("kel failed on purpose"), std::string::npos) << e.text;
}

}  // namespace
