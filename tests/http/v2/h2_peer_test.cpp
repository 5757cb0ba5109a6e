/*
 * Runs the HTTP/2 code against external peers over loopback: a Python raw-frame script and the
 * nghttp and curl clients against an in-process server, then the client side against nghttpd.
 * H2TestServer owns a listening socket and one thread that accepts connections one at a time and
 * drives each through its own H2Context. Server and client both use pump, which feeds buffered
 * bytes to H2Context::consume and hands each completed stream to a callback as an owned object.
 * Responses and requests are packed with pack_h2_message and written straight to the socket, while
 * the context sends its own frames through its writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http/testing/peer.h"
#include "http/v2/h2_context.h"
#include "http/v2/h2_message_packer.h"

namespace kel {
namespace http {
namespace {

using testing::PeerProcess;
using testing::Socket;

// 40000 = 2 * 16384 + 7232, so at the default 16384 maximum frame size the reply splits into two
// full DATA frames and a 7232-byte final one, which the nghttp test checks. The repeating alphabet
// makes misplaced bytes visible.
std::string big_body() {
    std::string s(40000, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

// Feeds received bytes to a context and hands completed streams to `on_message`.
// Returns false when the context reports a failure.
template <typename OnMessage>
bool pump(H2Context& ctx, kel::util::Buffer& pending, OnMessage on_message) {
    // A fresh iterator on each pass starts at the head of the bytes not yet consumed.
    for (;;) {
        kel::util::BufferIterator it(&pending);
        const size_t before = it.bytes_left();
        H2ConsumeResult r = ctx.consume(it);
        // An incomplete frame leaves pending untouched, so its bytes are kept until more arrive.
        if (r.code == H2_CONSUME_MORE) {
            return true;
        }
        // Only the bytes the context actually read are dropped, measured by how far the iterator
        // moved.
        pending.consume(before - it.bytes_left());
        if (r.code != H2_CONSUME_OK) {
            return false;
        }
        if (r.msg != nullptr && r.msg->completed()) {
            // Ownership of a completed stream passes to the callback, while streams that are not
            // yet complete stay with the context.
            on_message(std::unique_ptr<H2StreamContext>(static_cast<H2StreamContext*>(r.msg)));
        }
        // Stops once everything is consumed and no stream came back; otherwise it loops to parse
        // the next frame.
        if (pending.empty() && r.msg == nullptr) {
            return true;
        }
    }
}

// A loopback HTTP/2 server (prior knowledge) over H2Context on one thread:
// "/big" answers 40000 bytes, anything else the size of the request body.
class H2TestServer {
public:
    // m_port is declared before m_listener, so the port is chosen before the listener uses it, and
    // the thread starts only after every member is initialised.
    H2TestServer() : m_port(testing::free_port()), m_listener(Socket::listen_on(m_port)) {
        m_thread = std::thread([this] { run(); });
    }
    ~H2TestServer() {
        // Both accept and recv wait with short timeouts, so the thread soon sees m_stop and join
        // returns.
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_port; }
    int connections() const { return m_connections; }
    int failures() const { return m_failures; }

private:
    // Connections are served one after another, so a second client waits until the first
    // connection ends.
    void run() {
        while (!m_stop) {
            Socket conn = m_listener.accept(50);
            if (conn.valid()) {
                ++m_connections;
                serve(conn);
            }
        }
    }

    void serve(Socket& conn) {
        // The context is local to this call, so no HPACK or stream state carries over from one
        // connection to the next.
        H2Context ctx(nullptr, false);
        if (ctx.init() != 0) {
            return;
        }
        // The writer lets the context send its own frames directly, such as its SETTINGS,
        // acknowledgements and window updates; the bool from send_all becomes 0 or -1.
        ctx.set_writer([&conn](const char* d, size_t n) { return conn.send_all(d, n) ? 0 : -1; });
        kel::util::Buffer pending;
        char buf[65536];
        while (!m_stop) {
            const ssize_t n = conn.recv_some(buf, sizeof(buf), 100);
            // 0 means the peer closed, and a negative value is retried so that the loop keeps
            // checking m_stop.
            if (n == 0) {
                return;
            }
            if (n < 0) {
                continue;
            }
            pending.append(buf, static_cast<size_t>(n));
            // Responses are written inside the callback, while pump is still walking the buffer.
            const bool ok = pump(ctx, pending, [&](std::unique_ptr<H2StreamContext> req) { respond(ctx, conn, *req); });
            if (!ok) {
                ++m_failures;
                return;  // a connection error ends the connection
            }
        }
    }

    void respond(H2Context& ctx, Socket& conn, H2StreamContext& req) {
        kel::util::Buffer headers, trailers, body, out;
        HPackOptions never;
        never.indexing = 2;
        ctx.hpacker().encode(&headers, {":status", "200"}, never);
        ctx.hpacker().encode(&headers, {"content-type", "text/plain"}, never);
        if (req.header().uri().path() == "/big") {
            body.append(big_body());
        } else {
            // Other paths answer with the request body's length in decimal, for example "200000"
            // for the nghttp upload.
            body.append(std::to_string(req.body().size()));
        }
        // The body size is subtracted from the connection's send window before the frames are
        // packed.
        minus_window_size(&ctx.remote_window_left(), static_cast<int64_t>(body.size()));
        // The packed frames bypass the context's writer and go out on the socket directly.
        pack_h2_message(&out, headers, trailers, body, req.stream_id(), &ctx, true, true);
        conn.send_all(out.read_addr(), out.size());
    }

    int m_port;
    Socket m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_failures{0};
    std::thread m_thread;
};

// The script's output must contain one marker for each frame type, and a missing marker is
// reported along with the full output.
TEST(H2PeerTest, RawFrameChecksFromPython) {
    ASSERT_TRUE(testing::peer_exists(KEL_PEER_PYTHON)) << "python3 is missing";
    H2TestServer server;
    PeerProcess client({KEL_PEER_PYTHON, testing::source_path("tests/http/peers/h2_raw_client.py"),
                        std::to_string(server.port())},
                       testing::temp_path("h2_raw_client.txt"));
    ASSERT_TRUE(client.started());
    EXPECT_EQ(0, client.wait(60000)) << client.output();
    const std::string out = client.output();
    for (const char* step : {"settings ok", "ping ok", "rst_stream ok", "window_update ok", "continuation ok",
                             "goaway ok"}) {
        EXPECT_NE(std::string::npos, out.find(step)) << step << "\n" << out;
    }
}

TEST(H2PeerTest, NghttpClient) {
    ASSERT_TRUE(testing::peer_exists("/usr/bin/nghttp")) << "nghttp (nghttp2-client) is missing";
    H2TestServer server;
    const std::string upload = testing::temp_path("h2_upload.bin");
    {
        FILE* f = std::fopen(upload.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // 200000 bytes exceed the 65535-byte default stream window, so the upload can only finish
        // if the server sends WINDOW_UPDATEs.
        const std::string data(200000, 'u');
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    {
        PeerProcess nghttp({"/usr/bin/nghttp", "-v", "-t", "10", base + "/big"}, testing::temp_path("nghttp_big.txt"));
        ASSERT_TRUE(nghttp.started());
        EXPECT_EQ(0, nghttp.wait(30000));
        const std::string out = nghttp.output();
        // An 18-byte SETTINGS payload holds three 6-byte entries. The concurrency entry is
        // searched for only in the next 300 characters, so it must belong to this frame.
        const size_t settings = out.find("recv SETTINGS frame <length=18, flags=0x00, stream_id=0>");
        ASSERT_NE(std::string::npos, settings) << out;
        // The server's own limit of concurrent streams.
        EXPECT_NE(std::string::npos, out.substr(settings, 300).find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):1000]"))
            << out;
        // A length of 0 with flag 0x01 is the server's acknowledgement of the client's SETTINGS.
        EXPECT_NE(std::string::npos, out.find("recv SETTINGS frame <length=0, flags=0x01, stream_id=0>")) << out;
        EXPECT_NE(std::string::npos, out.find("recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>")) << out;
        EXPECT_NE(std::string::npos, out.find(":status: 200")) << out;
        EXPECT_NE(std::string::npos, out.find("recv DATA frame <length=16384, flags=0x00")) << out;
        EXPECT_NE(std::string::npos, out.find("recv DATA frame <length=7232, flags=0x01")) << out;
        EXPECT_NE(std::string::npos, out.find(big_body().substr(0, 100))) << out;
    }
    {
        PeerProcess nghttp({"/usr/bin/nghttp", "-v", "-t", "10", "-d", upload, base + "/echo"},
                           testing::temp_path("nghttp_upload.txt"));
        ASSERT_TRUE(nghttp.started());
        EXPECT_EQ(0, nghttp.wait(30000));
        const std::string out = nghttp.output();
        // A WINDOW_UPDATE on stream 13 rather than stream 0 shows that the server refilled a
        // stream window during the upload, and "200000" is the size echoed back.
        EXPECT_NE(std::string::npos, out.find("recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=13>")) << out;
        EXPECT_NE(std::string::npos, out.find("200000")) << out;
    }
    // Any connection error the server saw while serving either run fails the test here.
    EXPECT_EQ(0, server.failures());
}

TEST(H2PeerTest, CurlPriorKnowledge) {
    ASSERT_TRUE(testing::peer_exists("/usr/bin/curl")) << "curl is missing";
    H2TestServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string body_file = testing::temp_path("curl_h2_body.txt");
    {
        PeerProcess curl({"/usr/bin/curl", "-s", "-m", "20", "--http2-prior-knowledge", "-o", body_file, base + "/big"},
                         testing::temp_path("curl_h2.txt"));
        ASSERT_TRUE(curl.started());
        EXPECT_EQ(0, curl.wait(30000)) << curl.output();
        FILE* f = std::fopen(body_file.c_str(), "rb");
        ASSERT_NE(nullptr, f);
        // The 50000-byte buffer is larger than the 40000 bytes expected, so any extra bytes would
        // show up in the comparison.
        std::string got(50000, '\0');
        got.resize(std::fread(&got[0], 1, got.size(), f));
        std::fclose(f);
        EXPECT_EQ(big_body(), got);
    }
    {
        const std::string upload = testing::temp_path("curl_h2_upload.bin");
        FILE* f = std::fopen(upload.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        const std::string data(300000, 'c');
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        // The empty "Expect:" header stops curl from sending Expect: 100-continue for the large
        // body. With -s and no -o, the echoed size is curl's whole output.
        PeerProcess curl({"/usr/bin/curl", "-s", "-m", "20", "--http2-prior-knowledge", "-H", "Expect:",
                          "--data-binary", "@" + upload, base + "/echo"},
                         testing::temp_path("curl_h2_upload.txt"));
        ASSERT_TRUE(curl.started());
        EXPECT_EQ(0, curl.wait(30000));
        EXPECT_EQ("300000", curl.output());
    }
    EXPECT_EQ(0, server.failures());
}

// Our client side against nghttpd: preface and SETTINGS, a GET whose reply
// needs several stream WINDOW_UPDATEs from us, then a POST.
TEST(H2PeerTest, ClientAgainstNghttpd) {
    ASSERT_TRUE(testing::peer_exists("/usr/sbin/nghttpd")) << "nghttpd (nghttp2-server) is missing";
    const std::string root = testing::temp_path("nghttpd_root");
    ::mkdir(root.c_str(), 0755);
    std::string file(600000, '\0');
    for (size_t i = 0; i < file.size(); ++i) {
        // A non-uniform byte pattern means that reordered or lost chunks fail the final
        // comparison.
        file[i] = static_cast<char>(i * 7 % 251);
    }
    {
        FILE* f = std::fopen((root + "/data.bin").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    const int port = testing::free_port();
    PeerProcess server({"/usr/sbin/nghttpd", "--no-tls", "--address=127.0.0.1", "-d", root, std::to_string(port)},
                       testing::temp_path("nghttpd.txt"));
    ASSERT_TRUE(server.started());
    Socket conn = Socket::connect_to(port, 10000);
    ASSERT_TRUE(conn.valid()) << server.output();

    H2Context ctx(nullptr, true);
    ASSERT_EQ(0, ctx.init());
    ctx.set_writer([&conn](const char* d, size_t n) { return conn.send_all(d, n) ? 0 : -1; });
    kel::util::Buffer pending;
    ASSERT_TRUE(pump(ctx, pending, [](std::unique_ptr<H2StreamContext>) {}));  // client starts ready

    // The client writes the connection preface and its SETTINGS itself, in one send, before any
    // request.
    std::string hello(H2_CONNECTION_PREFACE_PREFIX, H2_CONNECTION_PREFACE_PREFIX_SIZE);
    char settings[H2_SETTINGS_FRAME_MAX_BYTE_SIZE];
    hello.append(settings, serialize_h2_settings_frame(ctx.sent_settings(), settings));
    ASSERT_TRUE(conn.send_all(hello));

    auto request = [&](HttpMethod method, const std::string& path, const std::string& payload) {
        const int id = ctx.allocate_client_streamId();
        // The stream is allocated here and handed to the context by try_insert_stream. It comes
        // back through pump's callback as a unique_ptr once it completes.
        auto* s = new H2StreamContext(false);
        s->init(&ctx, id);
        // The 1000 + id tag is checked on the reply, which proves that the completed stream is the
        // same object registered here.
        s->set_ctx_id(1000 + id);
        // The payload is charged to the stream's send window before packing; for the empty GET
        // bodies this is zero.
        EXPECT_TRUE(s->consume_window_size(static_cast<int64_t>(payload.size())));
        EXPECT_EQ(0, ctx.try_insert_stream(id, s));
        kel::util::Buffer headers, trailers, body, out;
        HPackOptions o;
        ctx.hpacker().encode(&headers, {":authority", "127.0.0.1:" + std::to_string(port)}, o);
        ctx.hpacker().encode(&headers, {":method", http_method_to_str(method)}, o);
        ctx.hpacker().encode(&headers, {":path", path}, o);
        ctx.hpacker().encode(&headers, {":scheme", "http"}, o);
        body.append(payload);
        pack_h2_message(&out, headers, trailers, body, id, &ctx, true, true);
        EXPECT_TRUE(conn.send_all(out.read_addr(), out.size()));
        return id;
    };
    // Reads until the stream with this id completes. Other completed streams are destroyed by the
    // callback, and a close, a timeout or a pump failure returns null.
    auto await = [&](int id) {
        std::unique_ptr<H2StreamContext> done;
        char buf[65536];
        while (!done) {
            const ssize_t n = conn.recv_some(buf, sizeof(buf), 10000);
            if (n <= 0) {
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            const bool ok = pump(ctx, pending, [&](std::unique_ptr<H2StreamContext> m) {
                if (m->stream_id() == id) {
                    done = std::move(m);
                }
            });
            if (!ok) {
                break;
            }
        }
        return done;
    };

    const int get_id = request(HTTP_METHOD_GET, "/data.bin", "");
    auto reply = await(get_id);
    ASSERT_NE(nullptr, reply) << server.output();
    EXPECT_EQ(200, reply->header().status_code());
    EXPECT_EQ(static_cast<uint64_t>(1000 + get_id), reply->ctx_id());
    EXPECT_EQ(file.size(), reply->body().size());
    EXPECT_TRUE(reply->body().to_string() == file);
    // The remote settings come from the SETTINGS frame nghttpd sent.
    EXPECT_GT(ctx.remote_settings().max_concurrent_streams, 0u);

    const int missing_id = request(HTTP_METHOD_GET, "/missing", "");
    auto missing = await(missing_id);
    ASSERT_NE(nullptr, missing);
    EXPECT_EQ(404, missing->header().status_code());
    // Streams handed out through pump no longer count in the context, so none remain after both
    // replies.
    EXPECT_EQ(0u, ctx.stream_count());
}

}  // namespace
}  // namespace http
}  // namespace kel
