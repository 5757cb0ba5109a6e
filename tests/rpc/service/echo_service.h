#pragma once

// A test service offering one method of every kind, with SubscribeReq as the
// request (its topic carries the argument) and SubscribeRsp as the reply:
//
//   Echo         request/response: content "echo:" + topic
//   Multi        several replies: topic n gives n pieces "part-<i>", the last final
//   Flux         stream without response type: topic n gives n messages in one done
//   Oneway       one-way: counted, no reply
//   Closure      closure only: kept; topic "close" closes the connection at once
//   Sub          request/response with push: answered, then a push of topic
//                "pushed" carrying content "push:" + topic
//   Fail         throws the coded error of topic "<code>|<text>"
//   Throw        throws std::runtime_error(topic)
//   Hold         request/response kept until release_held() answers it
//   OnewayFail   one-way that throws the coded error 106
//
// Handlers run on the service's worker or I/O threads; the counters are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/closure.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/rpc_exception.h"

namespace kel_test {

class EchoService : public kel::rpc::ServiceBase {
public:
    using Req = kel::rpc::SubscribeReq;
    using Rsp = kel::rpc::SubscribeRsp;
    using ReqPtr = std::shared_ptr<Req>;
    using RspPtr = std::shared_ptr<Rsp>;
    using ErrorPtr = std::shared_ptr<kel::rpc::Error>;
    using ClosurePtr = std::shared_ptr<kel::rpc::Closure>;

    explicit EchoService(const std::string& name = "kel.test.EchoService") {
        set_service_name(name, "");
        register_cb<Req, Rsp>("Echo", &EchoService::echo, this);
        register_cb_multi<Req, Rsp>("Multi", &EchoService::multi, this);
        register_cb_flux<Req>("Flux", &EchoService::flux, this);
        register_cb_fire_forget<Req>("Oneway", &EchoService::oneway, this);
        register_cb_closure<Req>("Closure", &EchoService::closure_only, this);
        register_cb_sub<Req, Rsp>("Sub", &EchoService::sub, this);
        register_cb<Req, Rsp>("Fail", &EchoService::fail, this);
        register_cb<Req, Rsp>("Throw", &EchoService::throw_std, this);
        register_cb<Req, Rsp>("Hold", &EchoService::hold, this);
        register_cb_fire_forget<Req>("OnewayFail", &EchoService::oneway_fail, this);
    }

    void on_pre_disconnect(uint64_t session_id, const std::string& service_name,
                           const kel::rpc::Endpoint& endpoint, const std::string& remote_ip,
                           int remote_port) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disconnected.push_back(session_id);
        }
        ServiceBase::on_pre_disconnect(session_id, service_name, endpoint, remote_ip, remote_port);
    }

    std::vector<uint64_t> disconnected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnected;
    }

    void echo(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        if (before_echo) {
            before_echo();
        }
        rsp->set_topic(req->topic());
        rsp->set_content("echo:" + req->topic());
        closure->run();
    }

    void multi(ReqPtr req, RspPtr rsp, ErrorPtr, std::shared_ptr<bool> last, ClosurePtr closure) {
        const int n = std::atoi(req->topic().c_str());
        for (int i = 0; i < n; ++i) {
            rsp->set_topic(req->topic());
            rsp->set_content("part-" + std::to_string(i));
            *last = i + 1 == n;
            closure->run();
        }
    }

    void flux(ReqPtr req, FluxPtr flux, ErrorPtr, ClosurePtr closure) {
        const int n = std::atoi(req->topic().c_str());
        for (int i = 0; i < n; ++i) {
            auto rsp = std::make_shared<Rsp>();
            rsp->set_topic(req->topic());
            rsp->set_content("item-" + std::to_string(i));
            flux->push_back(rsp);
        }
        flux->set_last(true);
        closure->run();
    }

    void oneway(ReqPtr req) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_oneway_topics.push_back(req->topic());
        }
        ++oneway_count;
    }

    void oneway_fail(ReqPtr) {
        throw kel::rpc::kel_exception(kel::rpc::ThrowInMethodClosure, "one-way failed");
    }

    void closure_only(ReqPtr req, ClosurePtr closure) {
        ++closure_count;
        if (req->topic() == "close") {
            closure->disconnect(0);
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.push_back(closure);
    }

    void sub(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        rsp->set_topic(req->topic());
        rsp->set_content("subscribed:" + req->topic());
        closure->run();
        auto push = std::make_shared<Rsp>();
        push->set_topic(req->topic());
        push->set_content("push:" + req->topic());
        // Pushed a moment later from another thread, through the closure.
        std::thread([closure, push] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            closure->run("pushed", "", push);
        }).detach();
    }

    void fail(ReqPtr req, RspPtr, ErrorPtr, ClosurePtr) {
        const std::string& topic = req->topic();
        const auto bar = topic.find('|');
        const int code = std::atoi(topic.substr(0, bar).c_str());
        throw kel::rpc::kel_exception(static_cast<kel::rpc::ErrorCode>(code),
                                      bar == std::string::npos ? "failed" : topic.substr(bar + 1));
    }

    void throw_std(ReqPtr req, RspPtr, ErrorPtr, ClosurePtr) {
        throw std::runtime_error(req->topic());
    }

    void hold(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        rsp->set_topic(req->topic());
        rsp->set_content("held:" + req->topic());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.push_back(closure);
        ++held_count;
    }

    // Answers every held call and drops the kept closures.
    void release_held() {
        std::vector<ClosurePtr> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
            m_kept.clear();
        }
        for (auto& closure : held) {
            closure->run();
        }
    }

    // The closure the last "Closure" call kept, or null.
    ClosurePtr last_kept() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept.empty() ? nullptr : m_kept.back();
    }

    std::vector<std::string> oneway_topics() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_oneway_topics;
    }

    std::atomic<int> oneway_count{0};
    std::atomic<int> closure_count{0};
    std::atomic<int> held_count{0};
    // Run by every Echo call before it answers; set before the calls.
    std::function<void()> before_echo;

private:
    std::mutex m_mutex;
    std::vector<ClosurePtr> m_held;
    std::vector<ClosurePtr> m_kept;
    std::vector<std::string> m_oneway_topics;
    std::vector<uint64_t> m_disconnected;
};

}  // namespace kel_test
