#pragma once

// The process-wide set-up of the gRPC and inner HTTP tests, made once on
// first use (ctest runs every test in a process of its own): a test CA, and
// a started server hosting the echo service as kel.test.grpc.Echo on a
// cleartext gRPC endpoint, as kel.test.grpc.EchoTls on a TLS gRPC endpoint
// and as kel.test.grpc.InnerEcho on an inner HTTP endpoint, with framework clients of the
// gRPC and inner HTTP protocols.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "grpc_test.pb.h"
#include "rpc/client/client.h"
#include "rpc/closure.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "rpc/server/e2e_support.h"
#include "rpc/service/service.h"

namespace kel_test {

using kel::test::grpc::EchoReq;
using kel::test::grpc::EchoRsp;

// "Call" echoes the text and the blob's size and answers reply_size bytes
// of 'k' (or the request's blob itself when echo_blob is set); "Fail" raises the request's code; "Slow" waits sleep_ms first;
// "Stream" answers `count` replies, text + "-" + index, the last final.
class GrpcEchoService : public kel::rpc::ServiceBase {
public:
    explicit GrpcEchoService(const std::string& name) {
        set_service_name(name, "");
        register_cb<EchoReq, EchoRsp>("Call", &GrpcEchoService::call, this);
        register_cb<EchoReq, EchoRsp>("Fail", &GrpcEchoService::fail, this);
        register_cb<EchoReq, EchoRsp>("Slow", &GrpcEchoService::slow, this);
        register_cb_multi<EchoReq, EchoRsp>("Stream", &GrpcEchoService::stream, this);
    }

    void call(std::shared_ptr<EchoReq> req, std::shared_ptr<EchoRsp> rsp, std::shared_ptr<kel::rpc::Error>,
              std::shared_ptr<kel::rpc::Closure> closure) {
        rsp->set_text(req->text());
        rsp->set_blob_size(static_cast<int>(req->blob().size()));
        if (req->echo_blob()) {
            rsp->set_blob(req->blob());
        } else if (req->reply_size() > 0) {
            rsp->set_blob(std::string(static_cast<size_t>(req->reply_size()), 'k'));
        }
        closure->run();
    }
    void fail(std::shared_ptr<EchoReq> req, std::shared_ptr<EchoRsp>, std::shared_ptr<kel::rpc::Error>,
              std::shared_ptr<kel::rpc::Closure>) {
        throw kel::rpc::kel_exception(static_cast<kel::rpc::ErrorCode>(req->code()), "kel failed on purpose");
    }
    void stream(std::shared_ptr<EchoReq> req, std::shared_ptr<EchoRsp> rsp, std::shared_ptr<kel::rpc::Error>,
                std::shared_ptr<bool> last, std::shared_ptr<kel::rpc::Closure> closure) {
        for (int i = 0; i < req->count(); ++i) {
            rsp->set_text(req->text() + "-" + std::to_string(i));
            *last = i + 1 == req->count();
            closure->run();
        }
    }
    void slow(std::shared_ptr<EchoReq> req, std::shared_ptr<EchoRsp> rsp, std::shared_ptr<kel::rpc::Error>,
              std::shared_ptr<kel::rpc::Closure> closure) {
        std::this_thread::sleep_for(std::chrono::milliseconds(req->sleep_ms()));
        rsp->set_text(req->text());
        closure->run();
    }
};

struct GrpcWorld {
    TempDir dir;
    TestCa ca;
    bool ca_made = false;
    bool started = false;
    kel::rpc::Endpoint grpc_endpoint;        // tcp, protocol grpc
    kel::rpc::Endpoint grpc_tls_endpoint;    // ssl, protocol grpc
    kel::rpc::Endpoint inner_http_endpoint;  // tcp, protocol inner_http
    kel::rpc::Client* grpc_client = nullptr;        // kel.test.grpc.Echo over grpc
    kel::rpc::Client* inner_http_client = nullptr;  // kel.test.grpc.Echo over inner_http
};

inline GrpcWorld& grpc_world() {
    static GrpcWorld* world = [] {
        auto* w = new GrpcWorld();
        w->ca_made = w->ca.make(w->dir.path);
        kel::rpc::Server* server = kel::rpc::Server::instance("grpc_codec_test");
        auto add = [&](const std::string& name, const std::string& text, bool tls) -> kel::rpc::Service* {
            auto service = std::make_unique<kel::rpc::Service>(std::make_shared<GrpcEchoService>(name), false);
            service->set_endpoint(kel::rpc::endpoint_from_string(text));
            service->set_packet_max_length(8 << 20);
            if (tls) {
                service->set_ssl_conf(w->ca.server_cert, w->ca.server_key, "", "");
            }
            kel::rpc::Service* raw = service.get();
            return server->add_service(std::move(service)) ? raw : nullptr;
        };
        kel::rpc::Service* plain = add("kel.test.grpc.Echo", "tcp://127.0.0.1:0|grpc", false);
        kel::rpc::Service* tls = add("kel.test.grpc.EchoTls", "ssl://127.0.0.1:0|grpc", true);
        kel::rpc::Service* inner = add("kel.test.grpc.InnerEcho", "tcp://127.0.0.1:0|inner_http", false);
        w->grpc_client = new kel::rpc::Client("kel.test.grpc.Echo", false, 1, 0, kel::rpc::kLoadBalanceRoundRobin,
                                              nullptr, 0);
        server->add_client(w->grpc_client, false);
        w->inner_http_client = new kel::rpc::Client("kel.test.grpc.InnerEcho", false, 1, 0,
                                                    kel::rpc::kLoadBalanceRoundRobin, nullptr, 0);
        server->add_client(w->inner_http_client, false);
        w->started = server->start(w->dir.path + "/missing.ini") && plain != nullptr && tls != nullptr &&
                     inner != nullptr;
        if (w->started) {
            w->grpc_endpoint = plain->get_endpoint();
            w->grpc_tls_endpoint = tls->get_endpoint();
            w->inner_http_endpoint = inner->get_endpoint();
        }
        return w;
    }();
    return *world;
}

}  // namespace kel_test
