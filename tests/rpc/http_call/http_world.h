#pragma once

// The process-wide set-up of the HTTP tests, made once on first use (ctest
// runs every test in a process of its own): a test CA made by openssl,
// python3 http.server peers over TCP and TLS, and a started server offering
// an HTTP service over TCP and TLS, with the on-demand HTTP client "rpc.http"
// trusting the test CA and a framework client per peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/client/client.h"
#include "rpc/closure.h"
#include "rpc/codec/peer_support.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/http_call.h"
#include "rpc/protocol/http.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/service.h"
#include "rpc/service/service_channel.h"

namespace kel_test {

// An HTTP service: "Echo" answers a JSON record of the request, "Fail"
// throws the coded error of its "code" parameter, "Big" answers 4000 bytes,
// "Index" is the default method of the path "/", "Typed" takes a protobuf
// type that no HTTP request is (it must never run from an HTTP channel).
class HttpEchoService : public kel::rpc::ServiceBase {
public:
    using Req = kel::rpc::http::HttpRequest;
    using Rsp = kel::rpc::http::HttpResponse;

    explicit HttpEchoService(const std::string& name) {
        set_service_name(name, "");
        register_cb<Req, Rsp>("Echo", &HttpEchoService::echo, this);
        register_cb<Req, Rsp>("Fail", &HttpEchoService::fail, this);
        register_cb<Req, Rsp>("Big", &HttpEchoService::big, this);
        register_cb<Req, Rsp>("Index", &HttpEchoService::index, this);
        register_cb<kel::rpc::SubscribeReq, kel::rpc::SubscribeRsp>("Typed", &HttpEchoService::typed, this);
    }

    void typed(std::shared_ptr<kel::rpc::SubscribeReq> req, std::shared_ptr<kel::rpc::SubscribeRsp> rsp,
               std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        ++typed_calls;
        rsp->set_topic(req->topic());
        closure->run();
    }
    std::atomic<int> typed_calls{0};

    void echo(std::shared_ptr<Req> req, std::shared_ptr<Rsp> rsp, std::shared_ptr<kel::rpc::Error>,
              std::shared_ptr<kel::rpc::Closure> closure) {
        nlohmann::json seen;
        seen["method"] = req->method();
        seen["path"] = req->path();
        seen["body"] = req->body();
        seen["id"] = req->id();
        for (const auto& p : req->params()) {
            seen["params"][p.first] = p.second;
        }
        for (const auto& h : req->headers()) {
            seen["headers"][h.first] = h.second;
        }
        rsp->set_body(seen.dump());
        (*rsp->mutable_headers())["Content-Type"] = "application/json";
        closure->run();
    }

    void fail(std::shared_ptr<Req> req, std::shared_ptr<Rsp>, std::shared_ptr<kel::rpc::Error>,
              std::shared_ptr<kel::rpc::Closure>) {
        const int code = std::atoi(req->params().count("code") ? req->params().at("code").c_str() : "2");
        throw kel::rpc::kel_exception(static_cast<kel::rpc::ErrorCode>(code), "failed on purpose");
    }

    void big(std::shared_ptr<Req>, std::shared_ptr<Rsp> rsp, std::shared_ptr<kel::rpc::Error>,
             std::shared_ptr<kel::rpc::Closure> closure) {
        rsp->set_body(std::string(4000, 'k'));
        closure->run();
    }

    void index(std::shared_ptr<Req>, std::shared_ptr<Rsp> rsp, std::shared_ptr<kel::rpc::Error>,
               std::shared_ptr<kel::rpc::Closure> closure) {
        rsp->set_body("index page");
        (*rsp->mutable_headers())["Content-Type"] = "text/html";
        closure->run();
    }
};

// A python3 http.server peer; the port it printed, 0 when it did not start.
class HttpPeer {
public:
    HttpPeer(const std::string& output, const std::string& cert = std::string(),
             const std::string& key = std::string()) {
        std::vector<std::string> argv = {KEL_PEER_PYTHON, std::string(KEL_SOURCE_DIR) + "/tests/rpc/http_call/peers/http_peer.py"};
        if (!cert.empty()) {
            argv.insert(argv.end(), {"--cert", cert, "--key", key});
        }
        m_process = std::make_unique<kel::rpc::test::PeerProcess>(argv, output);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_process->started() && std::chrono::steady_clock::now() < deadline) {
            const std::string text = m_process->output();
            const std::size_t at = text.find("port ");
            const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos) {
                port = std::atoi(text.c_str() + at + 5);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string output() const { return m_process->output(); }

    int port = 0;

private:
    std::unique_ptr<kel::rpc::test::PeerProcess> m_process;
};

struct HttpWorld {
    TempDir dir;
    bool ca_made = false;
    std::unique_ptr<HttpPeer> plain_peer;
    std::unique_ptr<HttpPeer> tls_peer;
    kel::rpc::Client* peer_client = nullptr;   // http to the plain python peer
    kel::rpc::Client* service_client = nullptr;  // http to our own service
    kel::rpc::Endpoint peer_endpoint;
    kel::rpc::Endpoint service_endpoint;      // tcp, protocol http
    kel::rpc::Endpoint tls_service_endpoint;  // ssl, protocol http
    kel::rpc::Endpoint small_service_endpoint;  // tcp, protocol http, 512-byte messages
    bool started = false;

    std::string ca() const { return dir.path + "/ca.pem"; }
};

inline HttpWorld& http_world() {
    static HttpWorld* world = [] {
        auto* w = new HttpWorld();
        w->ca_made = run_command("sh " + std::string(KEL_SOURCE_DIR) + "/tests/net/ssl/peers/make_test_ca.sh " +
                                 w->dir.path) == 0;
        w->plain_peer = std::make_unique<HttpPeer>(w->dir.path + "/plain_peer.out");
        if (w->ca_made) {
            w->tls_peer = std::make_unique<HttpPeer>(w->dir.path + "/tls_peer.out", w->dir.path + "/server.pem",
                                                     w->dir.path + "/server.key");
        }

        kel::rpc::Server* server = kel::rpc::Server::instance("http_call_test");
        auto add_service = [&](const std::string& name, const std::string& text, bool tls, uint64_t limit = 0) {
            auto service = std::make_unique<kel::rpc::Service>(std::make_shared<HttpEchoService>(name), false);
            if (limit != 0) {
                service->set_packet_max_length(limit);
            }
            service->set_endpoint(kel::rpc::endpoint_from_string(text));
            if (tls) {
                service->set_ssl_conf(w->dir.path + "/server.pem", w->dir.path + "/server.key", "", "");
            }
            // The page of "/" is the default method.
            service->set_on_create_channel([](kel::rpc::ServiceChannel* channel) {
                auto behavior = std::make_shared<kel::rpc::http::HttpBehavior>();
                behavior->set_method_name("Index");
                if (channel->get_codec()) {
                    channel->get_codec()->set_custom_behavior(behavior);
                }
            });
            kel::rpc::Service* raw = service.get();
            return server->add_service(std::move(service)) ? raw : nullptr;
        };
        kel::rpc::Service* plain = add_service("kel.test.HttpEcho", "tcp://127.0.0.1:0|http", false);
        kel::rpc::Service* tls = add_service("kel.test.HttpEchoTls", "ssl://127.0.0.1:0|http", true);
        kel::rpc::Service* small = add_service("kel.test.HttpEchoSmall", "tcp://127.0.0.1:0|http", false, 512);

        // The on-demand client of http_call, made here so that it trusts the test CA.
        auto* http_client = new kel::rpc::Client(kel::rpc::kHttpServiceName, false, 1, 0,
                                                 kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        http_client->set_ssl_conf("", "", "", "", w->ca());
        server->add_client(http_client, false);

        w->started = server->start(w->dir.path + "/missing.ini") && plain != nullptr && tls != nullptr &&
                     small != nullptr;
        if (w->started) {
            w->service_endpoint = plain->get_endpoint();
            w->tls_service_endpoint = tls->get_endpoint();
            w->small_service_endpoint = small->get_endpoint();
        }

        w->peer_endpoint =
            kel::rpc::endpoint_from_string("tcp://127.0.0.1:" + std::to_string(w->plain_peer->port) + "|http");
        w->peer_client = new kel::rpc::Client("kel.test.HttpPeer", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin,
                                              nullptr, 0);
        server->add_client(w->peer_client, false);
        w->service_client = new kel::rpc::Client("kel.test.HttpOwn", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin,
                                                 nullptr, 0);
        server->add_client(w->service_client, false);
        return w;
    }();
    return *world;
}

// A loopback port nothing listens on (bound, then closed again).
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// The JSON an echo route answered; null for a body that is not JSON.
inline nlohmann::json json_of(const kel::rpc::http::HttpResponse& response) {
    return nlohmann::json::parse(response.body(), nullptr, false);
}

// The value of the first header of that name (any case) in the peer's
// record, or "<absent>".
inline std::string peer_header(const nlohmann::json& seen, const std::string& name) {
    if (!seen.contains("headers")) {
        return "<absent>";
    }
    for (const auto& pair : seen["headers"]) {
        std::string key = pair[0].get<std::string>();
        if (key.size() == name.size() && strncasecmp(key.c_str(), name.c_str(), key.size()) == 0) {
            return pair[1].get<std::string>();
        }
    }
    return "<absent>";
}

}  // namespace kel_test
