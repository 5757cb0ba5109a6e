#pragma once

// The two services of the example server. A server keys its services by
// name and protocol, so a service offered on several transports with the
// same protocol takes a name per transport: the plain name on TCP, the name
// with ".uds" or ".ssl" appended on the other two.
//
// kel.example.EchoService
//   Echo   answers with the request's text
//   Fail   fails with the request's code and text
//   Slow   answers after delay_ms milliseconds (without holding a worker)
//
// kel.example.KindsService, one method of each kind
//   Unary      request/response: "unary:" + text
//   Multi      several replies: `count` pieces "multi:<i>", the last final
//   Stream     a stream without response type: `count` messages in one go
//   Notify     one-way: remembered, no reply
//   Watch      closure only: remembered, the closure dropped at once
//   Subscribe  request/response with push: answered, then `count` pushes of
//              topic "kel.example.tick" to the caller's connection
//   Seen       request/response: the texts Notify and Watch remembered,
//              joined by ","
//
// Handlers run on the server's worker threads.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/timer/event_loop.h"
#include "echo.pb.h"
#include "rpc/closure.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"

namespace kel_example {

using Req = kel::example::EchoRequest;
using Rsp = kel::example::EchoResponse;
using ReqPtr = std::shared_ptr<Req>;
using RspPtr = std::shared_ptr<Rsp>;
using ErrorPtr = std::shared_ptr<kel::rpc::Error>;
using ClosurePtr = std::shared_ptr<kel::rpc::Closure>;

// The name of a service on a transport ("tcp", "uds" or "ssl").
inline std::string service_name(const std::string& base, const std::string& transport) {
    return transport == "tcp" ? base : base + "." + transport;
}

class EchoService : public kel::rpc::ServiceBase {
public:
    explicit EchoService(const std::string& name = "kel.example.EchoService") {
        set_service_name(name, "1.0");
        register_cb<Req, Rsp>("Echo", &EchoService::echo, this);
        register_cb<Req, Rsp>("Fail", &EchoService::fail, this);
        register_cb<Req, Rsp>("Slow", &EchoService::slow, this);
    }

    void echo(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        rsp->set_text(req->text());
        closure->run();
    }

    void fail(ReqPtr req, RspPtr, ErrorPtr error, ClosurePtr closure) {
        error->set_code(req->code() == 0 ? kel::rpc::InvalidParameter : req->code());
        error->set_message(req->text().empty() ? "failed on request" : req->text());
        closure->run();
    }

    void slow(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        rsp->set_text(req->text());
        kel::util::EventLoop* loop = kel::rpc::Server::get_instance()->next();
        if (loop == nullptr) {
            closure->run();
            return;
        }
        // Runs on the server's event loop once the delay is over.
        loop->schedule_after(std::chrono::milliseconds(req->delay_ms()),
                             [closure] { closure->run(); });
    }
};

class KindsService : public kel::rpc::ServiceBase {
public:
    explicit KindsService(const std::string& name = "kel.example.KindsService") {
        set_service_name(name, "1.0");
        register_cb<Req, Rsp>("Unary", &KindsService::unary, this);
        register_cb_multi<Req, Rsp>("Multi", &KindsService::multi, this);
        register_cb_flux<Req>("Stream", &KindsService::stream, this);
        register_cb_fire_forget<Req>("Notify", &KindsService::notify, this);
        register_cb_closure<Req>("Watch", &KindsService::watch, this);
        register_cb_sub<Req, Rsp>("Subscribe", &KindsService::subscribe_ticks, this);
        register_cb<Req, Rsp>("Seen", &KindsService::seen, this);
    }

    void unary(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        rsp->set_text("unary:" + req->text());
        closure->run();
    }

    void multi(ReqPtr req, RspPtr rsp, ErrorPtr, std::shared_ptr<bool> last, ClosurePtr closure) {
        const int n = req->count() < 1 ? 1 : req->count();
        for (int i = 0; i < n; ++i) {
            rsp->set_text("multi:" + std::to_string(i));
            rsp->set_index(i);
            *last = i + 1 == n;
            closure->run();
        }
    }

    void stream(ReqPtr req, FluxPtr flux, ErrorPtr, ClosurePtr closure) {
        const int n = req->count() < 1 ? 1 : req->count();
        for (int i = 0; i < n; ++i) {
            auto rsp = std::make_shared<Rsp>();
            rsp->set_text("stream:" + std::to_string(i));
            rsp->set_index(i);
            flux->push_back(rsp);
        }
        flux->set_last(true);
        closure->run();
    }

    void notify(ReqPtr req) { remember("notify:" + req->text()); }

    void watch(ReqPtr req, ClosurePtr) { remember("watch:" + req->text()); }

    void subscribe_ticks(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        rsp->set_text("subscribed:" + req->text());
        closure->run();
        const int n = req->count() < 1 ? 1 : req->count();
        for (int i = 0; i < n; ++i) {
            auto tick = std::make_shared<Rsp>();
            tick->set_text("tick:" + req->text());
            tick->set_index(i);
            closure->run("kel.example.tick", "", tick);
        }
    }

    void seen(ReqPtr, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& item : m_seen) {
                text += text.empty() ? item : "," + item;
            }
        }
        rsp->set_text(text);
        closure->run();
    }

private:
    void remember(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(text);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

}  // namespace kel_example
