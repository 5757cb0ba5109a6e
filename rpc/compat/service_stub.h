#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include "core/future/future.h"
#include "core/future/promise.h"
#include "core/timer/event_loop.h"
#include "mq/zmq/ext/distribute.h"
#include "rpc/compat/message_format.h"
#include "rpc/ext/service_base_ex.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/tracing/consumer.h"
#include "rpc/tracing/provider.h"

namespace kel {
namespace rpc {

using VerboseLogType = int;

namespace compat {

// Serves one JSON-capable service over the bus with JSON documents and sends
// requests, pushes and broadcasts to other stubs. The stub's topic is the
// service's full name. Held by the server for the life of the process.
// Received documents are handled on the bus worker threads (concurrently
// with several workers); replies are written on whatever thread completes
// the method; the sweep runs on one server event loop. m_requests and
// m_responses each have their own recursive mutex, never held together.
// The bus must be a trusted network: the stub checks no sender, but it
// replies only to the "from" topic of a request it received.
class ServiceStub {
public:
    using Value = rapidjson::Value;
    using ValuePtr = std::shared_ptr<Value>;
    using JsonPtr = std::shared_ptr<nlohmann::json>;
    using clock = std::chrono::steady_clock;

    enum FinishType { kFinishSuccess = 0, kFinishFailure = 1, kFinishTimeout = 2 };

    // A pending outbound call. Times are on the steady clock.
    struct RequestContext {
        explicit RequestContext(int timeout_s);
        RequestContext(kel::Promise<ValuePtr>&& promise, int timeout_s);
        virtual ~RequestContext() = default;
        virtual bool is_ready() const { return delivered; }

        bool waiting_first = true;
        kel::Promise<ValuePtr> promise;
        int timeout;
        clock::time_point start;
        clock::time_point last_reply;
        std::string method;
        std::string service;
        std::string id;
        // Set once something was delivered to the caller's future.
        bool delivered = false;
    };

    // A pending call of a multi-reply method: each part is (result, final).
    struct RequestContextMT : public RequestContext {
        explicit RequestContextMT(int timeout_s) : RequestContext(timeout_s) {}
        kel::Promise<std::tuple<ValuePtr, bool>> promise_mt;
    };

    // A received request awaiting its reply.
    struct ResponseContext {
        std::string id;
        clock::time_point start;
        std::string action;
        kel::mq::MsgProperty property;
    };

    explicit ServiceStub(std::shared_ptr<ServiceBaseEx> service);
    virtual ~ServiceStub();
    ServiceStub(const ServiceStub&) = delete;
    ServiceStub& operator=(const ServiceStub&) = delete;

    void set_distribute(std::shared_ptr<kel::mq::Distribute> bus) { m_distribute = std::move(bus); }
    // Period of the time-out sweep (1000 ms unless a test sets it before start).
    void set_sweep_interval(std::chrono::milliseconds interval) { m_sweep_interval = interval; }
    // Subscribes the own topic on the private subscriber and starts the sweep.
    bool start(VerboseLogType verbose);
    void subscribe(const std::string& topic, bool flag);
    // Blocks until the bus context is interrupted.
    void wait();
    // Event-loop thread: fails overdue calls with Timeout.
    void check_timeout();
    void set_timeout(std::shared_ptr<RequestContext> context, const std::string& text);
    const std::string& topic() const { return m_topic; }

    // --- outbound ---------------------------------------------------------------------
    // A request (non-empty id) or a push. False when there are no params.
    virtual bool rpc_call(const std::string& id, const std::string& topic, const std::string& method,
                          std::shared_ptr<google::protobuf::Message> params, bool quiet);
    virtual bool rpc_call(const std::string& id, const std::string& topic, int method,
                          std::shared_ptr<google::protobuf::Message> params, bool quiet);
    // Writes "action"/"FunID" into *params and moves it into the document.
    virtual bool rpc_call(const std::string& id, const std::string& topic, const std::string& method,
                          JsonPtr params, bool quiet);
    virtual bool rpc_call(const std::string& id, const std::string& topic, int method,
                          JsonPtr params, bool quiet);
    bool rpc_broadcast(const std::string& topic, std::shared_ptr<google::protobuf::Message> params,
                       bool quiet);
    bool rpc_broadcast(const std::string& topic, JsonPtr params, bool quiet);
    void rpc_request(const std::string& topic, const std::string& text, bool pub);

    // One part of a multi reply: the result and whether it is the final one.
    using MultiValue = std::tuple<ValuePtr, bool>;

    // Registers a call that expects its reply within `timeout_s` seconds,
    // sends it and returns the future of its result (or error). A call that
    // cannot be sent (no params) fails with EncodeFail. The continuation of
    // the future runs on the bus worker that handles the reply, or on the
    // sweep's loop for a time-out.
    kel::Future<ValuePtr> call(const std::string& topic, const std::string& method, JsonPtr params,
                               int timeout_s);
    kel::Future<ValuePtr> call(const std::string& topic, const std::string& method,
                               std::shared_ptr<google::protobuf::Message> params, int timeout_s);
    // The same for a multi-reply method: the future delivers every part in
    // order, each with its final flag, the last one flagged final; an error
    // ends it. `timeout_s` bounds the wait for the first part; later parts
    // may come up to 24 hours after the one before.
    kel::Future<MultiValue> call_multi(const std::string& topic, const std::string& method,
                                       JsonPtr params, int timeout_s);
    kel::Future<MultiValue> call_multi(const std::string& topic, const std::string& method,
                                       std::shared_ptr<google::protobuf::Message> params,
                                       int timeout_s);

    // Bus worker thread: completion of pending calls.
    int handle_rpc_result(ValuePtr result, const std::string& id, bool final_part);
    int handle_rpc_error(ValuePtr error, const std::string& id);
    int on_response(const std::string& id, ValuePtr result, bool final_part);
    int on_error(const std::string& id, int code, const std::string& text);
    void consumer_start_tracing(std::shared_ptr<RequestContext> context);
    void consumer_finish_tracing(std::shared_ptr<RequestContext> context, FinishType type, int code,
                                 const std::string& text);
    std::string get_tracing_key(const std::string& id);
    std::string get_tracing_id(const std::string& id);

    // Calls a method that answers: builds the closure (several replies when
    // the method is a multi method) whose done function sends the reply of
    // `id`; a throwing method or one registered without a callback gets an
    // error reply. Returns 0.
    template <typename Request, typename Response, typename ErrorPtr, typename Done, typename DoneMulti>
    int call_with_reply(const MethodDescriptor& descriptor, const std::string& method,
                        const std::string& id, const std::string& token, Request request,
                        Response response, ErrorPtr error, Done done, DoneMulti done_multi);

    // --- replies (any thread that completes a method) -----------------------------------
    void on_server_done(const std::string& id, std::shared_ptr<google::protobuf::Message> response,
                        std::shared_ptr<Error> error);
    void on_server_done_multi(const std::string& id,
                              std::shared_ptr<google::protobuf::Message> response,
                              std::shared_ptr<Error> error, std::shared_ptr<bool> final_part);
    void on_json_server_done(const std::string& id, JsonPtr response, JsonPtr error);
    void on_json_server_done_multi(const std::string& id, JsonPtr response, JsonPtr error,
                                   std::shared_ptr<bool> final_part);
    int response_error(const std::string& id, int code, const std::string& text);
    int response_error(std::shared_ptr<ResponseContext> context, const std::string& reply_topic,
                       int code, const std::string& text);
    // Sends a ready reply text; only to the "from" topic of `property`.
    void rpc_response(const std::string& reply_topic, const std::string& text,
                      const kel::mq::MsgProperty& property);
    void provider_finish_tracing(std::shared_ptr<ResponseContext> context, int code,
                                 const std::string& text);

    // --- inbound (bus worker thread) ------------------------------------------------------
    // The bus's order key of a received message (subscriber thread): the
    // sender and the request id of a result or error reply, so the parts of
    // one multi reply reach `on_response` in the order they were sent; empty
    // for requests, pushes and anything else, which the workers run as they
    // come. `start` hands it to the bus.
    static std::string reply_order_key(const kel::mq::MsgProperty& property, const char* body,
                                       int length);
    virtual int handle_asyn_message(const std::string& topic, kel::mq::MsgProperty&& property,
                                    const char* body, int length);
    int handle_rpc_request(ValuePtr params, const std::string& id, const std::string& tracing_key,
                           kel::mq::MsgProperty&& property);
    virtual int handle_request(ValuePtr params, const std::string& id, const std::string& method,
                               const std::string& reply_topic);
    void provider_start_tracing(const std::string& id, const std::string& method);

private:
    std::shared_ptr<ResponseContext> take_response(const std::string& id, bool remove);
    void send_reply(const std::string& text, const ResponseContext& context);
    void send_call(const std::string& id, const std::string& topic, const std::string& json,
                   const std::string& trace_id, bool quiet);
    void deliver(RequestContext& context, ValuePtr value, bool final_part);
    void deliver_error(RequestContext& context, const std::system_error& error);
    std::string build_call(const std::string& id, const std::string& topic, Value& params,
                           rapidjson::Document& doc, std::string& trace_id);
    // Enters `context` into m_requests (before anything is sent) and starts
    // its tracing.
    void register_call(const std::shared_ptr<RequestContext>& context, const std::string& topic,
                       const std::string& method);
    // Sends the registered call; when nothing can be sent, removes it and
    // fails it with EncodeFail.
    template <typename Params>
    void send_registered(const std::shared_ptr<RequestContext>& context, const std::string& topic,
                         const std::string& method, Params params);

    std::shared_ptr<ServiceBaseEx> m_service;
    std::recursive_mutex m_request_mutex;
    std::map<std::string, std::shared_ptr<RequestContext>> m_requests;
    std::recursive_mutex m_response_mutex;
    std::map<std::string, std::shared_ptr<ResponseContext>> m_responses;
    std::shared_ptr<kel::mq::Distribute> m_distribute;
    std::weak_ptr<kel::util::EventLoop> m_loop;
    kel::util::TimerId m_timer_id;
    std::string m_topic;
    std::shared_ptr<tracing::provider> m_provider;
    std::shared_ptr<tracing::consumer> m_consumer;
    VerboseLogType m_verbose = 0;
    std::chrono::milliseconds m_sweep_interval{1000};
};

}  // namespace compat
}  // namespace rpc
}  // namespace kel
