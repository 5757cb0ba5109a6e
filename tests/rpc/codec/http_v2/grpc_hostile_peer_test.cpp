// gRPC connections whose peer misbehaves, over real loopback sockets: a
// client that floods PING or SETTINGS frames and never reads its
// acknowledgements, a server that does the same to the framework's client,
// and a client that opens more streams than the advertised limit and
// finishes none. The flooding connection is ended; every other call goes
// on, and a call on the flooded client connection ends by its time-out or
// an error. Beside them, a server that plays by the rules at the edge of
// them: the largest windows, credit for every byte as it arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_world.h"
#include "http/v2/h2_context.h"
#include "http/v2/h2_frame.h"
#include "http/v2/hpack/hpacker.h"

namespace {

using kel_test::EchoReq;
using kel_test::EchoRsp;
using kel_test::grpc_world;
using kel_test::wait_call;

constexpr uint8_t kData = 0;
constexpr uint8_t kHeaders = 1;
constexpr uint8_t kRstStream = 3;
constexpr uint8_t kSettings = 4;
constexpr uint8_t kPing = 6;
constexpr uint8_t kGoAway = 7;
constexpr uint8_t kWindowUpdate = 8;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string out(9, '\0');
    kel::http::serialize_frame_head(&out[0], static_cast<uint32_t>(payload.size()),
                                    static_cast<kel::http::H2FrameType>(type), flags, stream);
    return out + payload;
}

std::string be32(uint32_t v) {
    std::string out(4, '\0');
    kel::http::save_uint32(&out[0], v);
    return out;
}

std::string grpc_message(const std::string& text) {
    EchoReq req;
    req.set_text(text);
    const std::string payload = req.SerializeAsString();
    return std::string(1, '\0') + be32(static_cast<uint32_t>(payload.size())) + payload;
}

// The frame a flood repeats.
std::string flood_frame(uint8_t type) {
    return type == kPing ? frame(kPing, 0, 0, "12345678") : frame(kSettings, 0, 0, "");
}

struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream = 0;
    std::string payload;
};

// One end of a raw loopback TCP connection, owned by the test thread (the
// flooding sender may run on a thread of its own).
class RawPeer {
public:
    explicit RawPeer(int fd = -1) : m_fd(fd) {}
    ~RawPeer() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // A small receive buffer, so that a peer that does not read backs up soon.
    bool connect_to(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    bool send_all(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends `frame` repeated until `total` bytes went out, the connection
    // fails, or the peer has taken nothing for a second. Returns the bytes sent.
    std::size_t flood(const std::string& one, std::size_t total) {
        timeval timeout{0, 200 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        std::string chunk;
        while (chunk.size() < 16 * 1024) {
            chunk += one;
        }
        std::size_t sent = 0;
        int stalls = 0;
        std::size_t at = 0;
        while (sent < total && stalls < 5) {
            const ssize_t n = ::send(m_fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % chunk.size();
                stalls = 0;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                ++stalls;
            } else {
                break;
            }
        }
        return sent;
    }

    // The next frame, waiting at most `ms`; false on time-out or end.
    bool read_frame(Frame& out, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (m_in.size() >= 9) {
                const auto* b = reinterpret_cast<const unsigned char*>(m_in.data());
                const std::size_t length = (static_cast<std::size_t>(b[0]) << 16) | (b[1] << 8) | b[2];
                if (m_in.size() >= 9 + length) {
                    out.type = b[3];
                    out.flags = b[4];
                    out.stream = ((static_cast<uint32_t>(b[5]) << 24) | (b[6] << 16) | (b[7] << 8) | b[8]) &
                                 0x7FFFFFFFu;
                    out.payload = m_in.substr(9, length);
                    m_in.erase(0, 9 + length);
                    return true;
                }
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0 || !read_some(left)) {
                return false;
            }
        }
    }

    // Reads and drops until the peer closes; false when it has not within `ms`.
    bool closed_by_peer_within(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) {
                return false;
            }
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return true;
            }
        }
    }

    int fd() const { return m_fd; }

private:
    bool read_some(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) {
            return false;
        }
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return false;
        }
        m_in.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd;
    std::string m_in;
};

const std::string kPreface(kel::http::H2_CONNECTION_PREFACE_PREFIX, kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE);

// A client of kel.test.grpc.Echo of its own (its own connections).
std::unique_ptr<kel::rpc::Client> own_client() {
    auto client = std::make_unique<kel::rpc::Client>("kel.test.grpc.Echo", false, 1, 0,
                                                     kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
    client->start(3000, 3000);
    return client;
}

kel_test::CallResult<EchoRsp> echo(kel::rpc::Client& client, const kel::rpc::Endpoint& endpoint,
                                   const std::string& text, int ms) {
    auto req = std::make_shared<EchoReq>();
    req->set_text(text);
    kel::rpc::Option option;
    option.set_timeout_interval(ms);
    return wait_call(client.call<EchoRsp>("Call", req, endpoint, option), ms + 2000);
}

class GrpcHostilePeer : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(grpc_world().ca_made) << "openssl could not make the test CA";
        ASSERT_TRUE(grpc_world().started) << "server did not start";
    }
};

INSTANTIATE_TEST_SUITE_P(PingAndSettings, GrpcHostilePeer, ::testing::Values(kPing, kSettings),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return std::string(info.param == kPing ? "Ping" : "Settings");
                         });

TEST_P(GrpcHostilePeer, AFloodingClientThatNeverReadsIsCutOffAndOtherCallsAreServed) {
    const kel::rpc::Endpoint endpoint = grpc_world().grpc_endpoint;
    RawPeer attacker;
    ASSERT_TRUE(attacker.connect_to(endpoint.port()));
    ASSERT_TRUE(attacker.send_all(kPreface + frame(kSettings, 0, 0, "")));
    std::atomic<bool> flooding{true};
    std::size_t sent = 0;
    std::thread flood([&] {
        sent = attacker.flood(flood_frame(GetParam()), 16 << 20);
        flooding = false;
    });

    auto client = own_client();
    int during = 0;
    int calls = 0;
    do {
        auto r = echo(*client, endpoint, "during " + std::to_string(calls), 3000);
        EXPECT_TRUE(r.ok) << "call " << calls << " during the flood: " << r.code << " " << r.text;
        during += r.ok ? 1 : 0;
        ++calls;
    } while (flooding.load() && calls < 20);
    flood.join();
    // The flooding connection was ended by the server.
    EXPECT_TRUE(attacker.closed_by_peer_within(5000)) << sent << " bytes of flood sent";
    for (int i = 0; i < 3; ++i) {
        auto r = echo(*client, endpoint, "after " + std::to_string(i), 3000);
        ASSERT_TRUE(r.ok) << "call " << i << " after the flood: " << r.code << " " << r.text;
        EXPECT_EQ(r.rsp.text(), "after " + std::to_string(i));
    }
    // New connections are served as well, whichever I/O thread takes them.
    for (int i = 0; i < 12; ++i) {
        auto fresh = own_client();
        auto r = echo(*fresh, endpoint, "fresh", 3000);
        EXPECT_TRUE(r.ok) << "new connection " << i << ": " << r.code << " " << r.text;
    }
    EXPECT_EQ(during, calls);
}

// A listening socket on a free loopback port (its port in `port`); a
// `receive_buffer` other than 0 is the accepted connections' SO_RCVBUF.
int listen_on_loopback(int& port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Reads the client's connection preface; false when the connection ended first.
bool read_preface(RawPeer& peer) {
    std::string preface(kPreface.size(), '\0');
    std::size_t got = 0;
    while (got < preface.size()) {
        const ssize_t n = ::recv(peer.fd(), &preface[got], preface.size() - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A fake gRPC server on a loopback port: takes the client's connection
// start and first request, then floods and never reads again.
class FloodingServer {
public:
    explicit FloodingServer(uint8_t type) {
        m_listen = listen_on_loopback(m_port, 4096);
        m_thread = std::thread([this, type] { run(type); });
    }
    ~FloodingServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }

    int port() const { return m_port; }
    bool flooded() const { return m_flooded.load(); }

private:
    void run(uint8_t type) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || m_stop) {
            return;
        }
        RawPeer peer(::accept(m_listen, nullptr, nullptr));
        if (peer.fd() < 0) {
            return;
        }
        // The client's preface, SETTINGS and the first request's HEADERS.
        Frame f;
        if (!read_preface(peer)) {
            return;
        }
        while (peer.read_frame(f, 2000) && f.type != kHeaders) {
        }
        peer.send_all(frame(kSettings, 0, 0, ""));
        peer.flood(flood_frame(type), 3 << 20);
        m_flooded = true;
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_flooded{false};
    std::thread m_thread;
};

TEST_P(GrpcHostilePeer, AFloodingServerThatNeverReadsLetsEveryCallEndByItsTimeOutOrAnError) {
    FloodingServer server(GetParam());
    const kel::rpc::Endpoint endpoint =
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(server.port()) + "|grpc");
    // Kept alive past a failed test: a call that never returns still uses it.
    auto* client = own_client().release();
    // The first call opens the connection; the server never answers it.
    auto first = echo(*client, endpoint, "first", 1000);
    EXPECT_FALSE(first.ok);
    for (int i = 0; i < 50 && !server.flooded(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Later calls end by their time-out or an error, never hang.
    for (int i = 0; i < 3; ++i) {
        auto done = std::make_shared<std::promise<kel_test::CallResult<EchoRsp>>>();
        std::future<kel_test::CallResult<EchoRsp>> result = done->get_future();
        std::thread caller([client, endpoint, done] { done->set_value(echo(*client, endpoint, "later", 1000)); });
        if (result.wait_for(std::chrono::seconds(6)) != std::future_status::ready) {
            caller.detach();
            FAIL() << "Client::call did not return by its time-out";
        }
        caller.join();
        EXPECT_FALSE(result.get().ok);
    }
    delete client;
}

// ---- a server that opens its windows as far as they go --------------------------------

// A gRPC server of its own on a loopback port that plays by the rules: its
// SETTINGS advertise the largest initial stream window (2^31 - 1), it gives
// back stream and connection credit for every DATA frame as it arrives, and
// it answers each request with the number of request DATA bytes it received
// as the reply's text.
class CreditingServer {
public:
    CreditingServer() {
        m_listen = listen_on_loopback(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~CreditingServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }

    int port() const { return m_port; }
    // The error code of the client's GOAWAY; -1 while it sent none.
    int go_away_error() const { return m_go_away_error.load(); }
    int connections() const { return m_connections.load(); }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            if (m_stop) {
                return;
            }
            RawPeer peer(::accept(m_listen, nullptr, nullptr));
            if (peer.fd() < 0) {
                return;
            }
            ++m_connections;
            serve(peer);
        }
    }

    void serve(RawPeer& peer) {
        if (!read_preface(peer)) {
            return;
        }
        const std::string largest_initial_window = std::string("\0\4", 2) + be32(2147483647u);
        peer.send_all(frame(kSettings, 0, 0, largest_initial_window));
        std::map<uint32_t, std::size_t> received;
        Frame f;
        while (!m_stop) {
            if (!peer.read_frame(f, 100)) {
                // Nothing came, or the client closed: wait for the end of the test.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (f.type == kSettings && !(f.flags & 1)) {
                peer.send_all(frame(kSettings, 1, 0, ""));
            } else if (f.type == kGoAway && f.payload.size() >= 8) {
                m_go_away_error = static_cast<int>(static_cast<unsigned char>(f.payload[7]));
            } else if (f.type == kData) {
                received[f.stream] += f.payload.size();
                if (!f.payload.empty()) {
                    const std::string credit = be32(static_cast<uint32_t>(f.payload.size()));
                    peer.send_all(frame(kWindowUpdate, 0, f.stream, credit) + frame(kWindowUpdate, 0, 0, credit));
                }
            }
            if ((f.type == kData || f.type == kHeaders) && (f.flags & 1)) {
                reply(peer, f.stream, received[f.stream]);
                received.erase(f.stream);
            }
        }
    }

    void reply(RawPeer& peer, uint32_t stream, std::size_t received) {
        // Never-indexed literals keep the encoder without state.
        kel::http::HPacker packer;
        packer.init(4096);
        kel::http::HPackOptions never;
        never.indexing = 2;
        kel::util::Buffer headers;
        packer.encode(&headers, kel::http::HPackHeader(":status", "200"), never);
        packer.encode(&headers, kel::http::HPackHeader("content-type", "application/grpc"), never);
        kel::util::Buffer trailers;
        packer.encode(&trailers, kel::http::HPackHeader("grpc-status", "0"), never);
        EchoRsp rsp;
        rsp.set_text(std::to_string(received));
        const std::string payload = rsp.SerializeAsString();
        const std::string message = std::string(1, '\0') + be32(static_cast<uint32_t>(payload.size())) + payload;
        peer.send_all(frame(kHeaders, 0x4, stream, headers.to_string()) + frame(kData, 0, stream, message) +
                      frame(kHeaders, 0x5, stream, trailers.to_string()));
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_go_away_error{-1};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// Large requests on one connection to that server: the client spends what
// it sends from the stream's window, so the server's credits bring it back
// to at most the largest window (before, the first credit for a request past
// the first window ended the connection with GOAWAY FLOW_CONTROL_ERROR and
// every call on it failed).
TEST(GrpcLargestWindow, LargeRequestsSucceedWhileTheServerGivesBackEveryByteAsItArrives) {
    ASSERT_TRUE(grpc_world().started) << "server did not start";
    CreditingServer server;
    const kel::rpc::Endpoint endpoint =
        kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(server.port()) + "|grpc");
    auto client = own_client();
    for (const std::size_t size : {100000, 100000, 1000000, 3000000, 100000}) {
        auto req = std::make_shared<EchoReq>();
        req->set_text("large");
        req->set_blob(std::string(size, 'b'));
        const std::size_t sent = 5 + req->ByteSizeLong();
        kel::rpc::Option option;
        option.set_timeout_interval(10000);
        auto r = wait_call(client->call<EchoRsp>("Call", req, endpoint, option), 12000);
        ASSERT_TRUE(r.ok) << "request of " << size << " bytes: " << r.code << " " << r.text
                          << "; client GOAWAY error " << server.go_away_error();
        EXPECT_EQ(std::to_string(sent), r.rsp.text());
    }
    EXPECT_EQ(-1, server.go_away_error());
    EXPECT_EQ(1, server.connections());
}

// ---- concurrent stream limit ----------------------------------------------------------

TEST(GrpcStreamLimit, StreamsPastTheLimitAreRefusedAndTheConnectionGoesOn) {
    ASSERT_TRUE(grpc_world().started) << "server did not start";
    const kel::rpc::Endpoint endpoint = grpc_world().grpc_endpoint;
    RawPeer peer;
    ASSERT_TRUE(peer.connect_to(endpoint.port()));
    ASSERT_TRUE(peer.send_all(kPreface + frame(kSettings, 0, 0, "")));

    // The server advertises its limit.
    Frame f;
    uint32_t advertised = 0;
    bool settings = false;
    while (!settings && peer.read_frame(f, 3000)) {
        if (f.type == kSettings && !(f.flags & 1)) {
            settings = true;
            for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
                const auto* e = reinterpret_cast<const unsigned char*>(f.payload.data() + at);
                if (((e[0] << 8) | e[1]) == 3) {
                    advertised = (static_cast<uint32_t>(e[2]) << 24) | (e[3] << 16) | (e[4] << 8) | e[5];
                }
            }
        }
    }
    ASSERT_TRUE(settings);
    ASSERT_EQ(advertised, kel::http::kH2DefaultMaxConcurrentStreams);
    ASSERT_TRUE(peer.send_all(frame(kSettings, 1, 0, "")));

    // Never-indexed literals keep the encoder without state: one block for all.
    kel::http::HPacker packer;
    ASSERT_EQ(packer.init(4096), 0);
    kel::util::Buffer block;
    kel::http::HPackOptions never;
    never.indexing = 2;
    for (const auto& field : std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"},
             {":scheme", "http"},
             {":path", "/kel.test.grpc.Echo/Call"},
             {":authority", "127.0.0.1:" + std::to_string(endpoint.port())},
             {"content-type", "application/grpc"},
             {"te", "trailers"}}) {
        packer.encode(&block, kel::http::HPackHeader(field.first, field.second), never);
    }
    const std::string headers = block.to_string();

    const uint32_t limit = advertised;
    const uint32_t opened = limit + 50;
    std::string burst;
    for (uint32_t i = 0; i < opened; ++i) {
        burst += frame(kHeaders, 0x4, 2 * i + 1, headers);
    }
    ASSERT_TRUE(peer.send_all(burst));

    std::vector<uint32_t> refused;
    bool goaway = false;
    while (refused.size() < opened - limit && peer.read_frame(f, 3000)) {
        if (f.type == kRstStream && f.payload.size() == 4) {
            EXPECT_EQ(static_cast<unsigned char>(f.payload[3]), kel::http::H2_REFUSED_STREAM) << f.stream;
            refused.push_back(f.stream);
        }
        goaway = goaway || f.type == kGoAway;
    }
    ASSERT_EQ(refused.size(), opened - limit);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(refused[i], 2 * (limit + i) + 1);
    }
    EXPECT_FALSE(goaway);

    // A stream that was let in is served when the peer finishes it.
    auto served = [&](uint32_t stream, const std::string& text) {
        std::string data;
        while (peer.read_frame(f, 3000)) {
            EXPECT_NE(f.type, kGoAway);
            if (f.stream != stream) {
                continue;
            }
            if (f.type == kData) {
                data += f.payload;
            }
            if (f.type == kHeaders && (f.flags & 1)) {
                return data.find(text) != std::string::npos && f.payload.find("grpc-status") != std::string::npos;
            }
        }
        return false;
    };
    ASSERT_TRUE(peer.send_all(frame(kData, 1, 1, grpc_message("finished"))));
    EXPECT_TRUE(served(1, "finished"));
    // A slot the peer frees by RST_STREAM takes a new stream.
    ASSERT_TRUE(peer.send_all(frame(kRstStream, 0, 3, be32(kel::http::H2_CANCEL))));
    const uint32_t next = 2 * opened + 1;
    ASSERT_TRUE(peer.send_all(frame(kHeaders, 0x4, next, headers) + frame(kData, 1, next, grpc_message("next"))));
    EXPECT_TRUE(served(next, "next"));
}

}  // namespace
