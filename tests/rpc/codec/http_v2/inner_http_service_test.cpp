// The inner HTTP protocol against real peers: curl and python3 http.client
// call the echo service over HTTP/1.1 with JSON bodies or query parameters,
// on kept-alive connections and with chunked uploads, and read the
// {code, message} reply of every outcome; the framework's own inner HTTP
// client makes typed calls and JSON (relay) calls to the same service.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpc_world.h"
#include "rpc/json_call.h"
#include "support/output_of.h"

namespace {

using kel_test::EchoReq;
using kel_test::EchoRsp;
using kel_test::grpc_world;
using kel_test::wait_call;

std::string run_output(const std::string& command) {
    // Merges stderr into stdout so curl errors show up in failure messages and curl -v trace lines
    // can be searched.
    return kel_test::output_of(command + " 2>&1");
}

std::string base_url() {
    return "http://127.0.0.1:" + std::to_string(grpc_world().inner_http_endpoint.port());
}

// The {code, message} of a reply body, and the response JSON inside it.
struct Inner {
    // Stays -1 when the body is not JSON or lacks code or message, so a garbled reply fails every
    // code check.
    int code = -1;
    std::string message;
    nlohmann::json response;
};

// Parses without exceptions; a bad body leaves `inner` at its defaults instead of throwing out of
// the test.
Inner inner_of(const std::string& body) {
    Inner inner;
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.contains("code") || !reply.contains("message")) {
        return inner;
    }
    inner.code = reply["code"].get<int>();
    inner.message = reply["message"].get<std::string>();
    // The message field carries the response as JSON text; for error replies it is plain text, so
    // `response` ends up discarded and `value` lookups fall back to their defaults.
    inner.response = nlohmann::json::parse(inner.message, nullptr, false);
    return inner;
}

class InnerHttp : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test body from running when the shared server failed to start.
    void SetUp() override { ASSERT_TRUE(grpc_world().started) << "server did not start"; }
};

TEST_F(InnerHttp, CurlCallsWithQueryParametersOrAJsonBody) {
    struct Case {
        const char* what;
        std::string args;
        std::string text;
        int blob_size;
    };
    // In the query case reply_size=3 is sent without a blob, so blob_size stays 0; in the body
    // case the JSON text replaces the query's "ignored" and the 3-byte blob gives blob_size 3.
    const Case cases[] = {
        {"query", "'" + base_url() + "/Call?text=from%20query&reply_size=3'", "from query", 0},
        {"json body wins over the query",
         "-H 'Content-Type: application/json' -d '{\"text\":\"from body\",\"blob\":\"xyz\"}' '" + base_url() +
             "/Call?text=ignored'",
         "from body", 3},
    };
    for (const auto& c : cases) {
        const std::string body = run_output("curl -sS --max-time 10 " + c.args);
        const Inner inner = inner_of(body);
        EXPECT_EQ(inner.code, 0) << c.what << ": " << body;
        EXPECT_EQ(inner.response.value("text", ""), c.text) << c.what << ": " << body;
        EXPECT_EQ(inner.response.value("blob_size", 0), c.blob_size) << c.what << ": " << body;
    }
}

TEST_F(InnerHttp, ErrorsAreStatus200WithTheCodeInTheBody) {
    struct Case {
        const char* path;
        int code;
        const char* text;
    };
    // The last path closes the shell quote, so curl also gets -d 'not json' and POSTs a body that
    // is not JSON, which the service rejects with code 5.
    const Case cases[] = {
        {"/Fail?code=102", 102, "kel failed on purpose"},
        {"/Fail?code=204", 204, "kel failed on purpose"},
        {"/NoSuchMethod", 2, "NoSuchMethod"},
        {"/Call' -d 'not json", 5, "http f2m body failed"},
    };
    for (const auto& c : cases) {
        // -w appends a newline and the HTTP status after the body, so the last line is the status
        // and everything before it is the reply body.
        const std::string out =
            run_output("curl -sS --max-time 10 -o - -w '\\n%{http_code}' '" + base_url() + c.path + "'");
        const std::size_t cut = out.rfind('\n');
        ASSERT_NE(cut, std::string::npos) << out;
        EXPECT_EQ(out.substr(cut + 1), "200") << c.path << ": " << out;
        const Inner inner = inner_of(out.substr(0, cut));
        EXPECT_EQ(inner.code, c.code) << c.path << ": " << out;
        EXPECT_NE(inner.message.find(c.text), std::string::npos) << c.path << ": " << out;
    }
}

TEST_F(InnerHttp, CurlKeepsTheConnectionAliveAndSendsChunkedBodies) {
    const std::string file = grpc_world().dir.path + "/inner_body.json";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("{\"text\":\"chunked\",\"blob\":\"0123456789\"}", f);
    std::fclose(f);
    // One curl run with two URLs: the first is a plain GET, the second sends the file chunked, and
    // -v shows whether the second reused the first's connection.
    const std::string out = run_output("curl -sS -v --max-time 10 '" + base_url() + "/Call?text=first' " +
                                       "-H 'Transfer-Encoding: chunked' --data-binary @" + file + " '" +
                                       base_url() + "/Call?text=second'");
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    // The reply's message is JSON inside a JSON string, so its quotes arrive escaped as \" in the
    // body text.
    EXPECT_NE(out.find("\\\"text\\\":\\\"chunked\\\""), std::string::npos) << out;
    // The blob "0123456789" is 10 bytes, so blob_size 10 shows that the whole chunked body was
    // read.
    EXPECT_NE(out.find("\\\"blob_size\\\":10"), std::string::npos) << out;
}

TEST_F(InnerHttp, PythonHttpClientKeepsOneConnectionForSeveralCalls) {
    // Three POSTs each carry Kel-ID 70, 71 and 72, and the script checks that each comes back; a
    // fourth chunked POST then checks that the socket is still the same object.
    const std::string script =
        "import http.client, json, sys\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(grpc_world().inner_http_endpoint.port()) +
        ", timeout=10)\n"
        "seen = []\n"
        "for i in range(3):\n"
        "    c.request('POST', '/Call', body=json.dumps({'text': 'py%d' % i}), headers={'Kel-ID': str(70 + i)})\n"
        "    r = c.getresponse(); body = json.loads(r.read())\n"
        "    seen.append((r.status, r.getheader('Kel-ID'), body['code'], json.loads(body['message'])['text']))\n"
        "sock = c.sock\n"
        "c.request('POST', '/Call', body=iter([b'{\"text\":', b'\"in chunks\"}']), encode_chunked=True,\n"
        "          headers={'Transfer-Encoding': 'chunked'})\n"
        "r = c.getresponse(); body = json.loads(r.read())\n"
        "seen.append((r.status, c.sock is sock, body['code'], json.loads(body['message'])['text']))\n"
        "print(repr(seen))\n";
    const std::string path = grpc_world().dir.path + "/inner_http_client.py";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    // KEL_PEER_PYTHON is a build-time macro naming the interpreter.
    const std::string out = run_output(std::string(KEL_PEER_PYTHON) + " " + path);
    EXPECT_NE(out.find("(200, '70', 0, 'py0'), (200, '71', 0, 'py1'), (200, '72', 0, 'py2'), "
                       "(200, True, 0, 'in chunks')"),
              std::string::npos)
        << out;
}

TEST_F(InnerHttp, OwnClientMakesTypedCalls) {
    kel::rpc::Option option;
    option.set_timeout_interval(5000);
    auto req = std::make_shared<EchoReq>();
    req->set_text("typed");
    req->set_reply_size(5);
    // Waits 7000 ms, longer than the 5000 ms call timeout, so a timeout is reported as the call's
    // own error rather than as the wait running out.
    auto r = wait_call(
        grpc_world().inner_http_client->call<EchoRsp>("Call", req, grpc_world().inner_http_endpoint, option), 7000);
    ASSERT_TRUE(r.ok) << r.code << " " << r.text;
    EXPECT_EQ(r.rsp.text(), "typed");
    // reply_size 5 comes back as five 'k' bytes.
    EXPECT_EQ(r.rsp.blob(), "kkkkk");

    auto fail = std::make_shared<EchoReq>();
    fail->set_code(102);
    auto e = wait_call(
        grpc_world().inner_http_client->call<EchoRsp>("Fail", fail, grpc_world().inner_http_endpoint, option), 7000);
    ASSERT_FALSE(e.ok);
    EXPECT_EQ(e.code, 102);
    EXPECT_NE(e.text.find("kel failed on purpose"), std::string::npos) << e.text;
}

TEST_F(InnerHttp, JsonCallsRelayTheirTextBothWays) {
    kel::rpc::Option option;
    option.set_timeout_interval(5000);
    // The non-ASCII UTF-8 bytes check that text passes through unchanged both ways.
    const nlohmann::json request = {{"text", "relayed \xE4\xBD\xA0\xE5\xA5\xBD"}, {"reply_size", 2}};
    auto reply = kel::rpc::call("kel.test.grpc.InnerEcho", "Call", request, option,
                                grpc_world().inner_http_endpoint)
                     .wait(std::chrono::milliseconds(7000));
    // check() rethrows the stored exception, so its text can be shown when no value arrived.
    ASSERT_TRUE(reply.has_value()) << [&] {
        try {
            reply.check();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    }();
    EXPECT_EQ(reply.value(),
              (nlohmann::json{{"text", "relayed \xE4\xBD\xA0\xE5\xA5\xBD"}, {"blob", "kk"}, {"blob_size", 0}}));

    // A remote error arrives with its code and the service's text.
    auto failed = kel::rpc::call("kel.test.grpc.InnerEcho", "Fail", nlohmann::json{{"code", 204}}, option,
                                 grpc_world().inner_http_endpoint)
                      .wait(std::chrono::milliseconds(7000));
    ASSERT_TRUE(failed.has_exception());
    try {
        failed.check();
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 204);
        EXPECT_NE(std::string(e.what()).find("kel failed on purpose"), std::string::npos) << e.what();
    }
}

}  // namespace
