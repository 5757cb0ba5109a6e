/*
 * Connects a service object to a message distribution layer. It sends calls, pushes and broadcasts
 * as JSON converted to GBK, and it answers calls received for the service. Outbound calls register
 * a RequestContext in m_requests under m_request_mutex before they are sent. A context ends when
 * on_response or on_error matches its id, or when check_timeout expires it on the event-loop timer
 * that start schedules. Inbound text enters through handle_asyn_message, which parses and
 * classifies it. A request with an id gets a ResponseContext in m_responses until on_server_done*,
 * on_json_server_done* or response_error takes it out and replies to the sender. Metrics and
 * tracing run only while a Server instance with metrics exists, and every send is dropped when
 * m_distribute is unset.
 */
#include "rpc/compat/service_stub.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json/pbjson/pbjson.h"
#include "core/log/log.h"
#include "core/string/string_util.h"
#include "rpc/closure.h"
#include "rpc/metrics/metrics.h"
#include "rpc/rpc_exception.h"
#include "rpc/server.h"
#include "rpc/tracing/local_storage.h"
#include "rpc/tracing/tracing_key.h"
#include "util/hash.h"
#include "util/uuid.h"

namespace kel {
namespace rpc {
namespace compat {

using kel::util::unified_out;

namespace {

// Serializes without whitespace; the string is built from GetSize so the result has the writer's
// exact length.
std::string write_compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Maps a call id to the 32-bit key used by the tracing consumer and provider, with a fixed seed.
// The same id always yields the same key, so the start, lookup and finish of one call's trace
// agree.
unsigned long long id_hash(const std::string& id) { return kel::util::hash_str_32(id, 42); }

// Milliseconds since the clock's own epoch; used only to print comparable times in timeout logs.
long long steady_ms(ServiceStub::clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Elapsed microseconds since t, reported as the delay of a call in metrics.
long long micros_since(ServiceStub::clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(ServiceStub::clock::now() - t)
        .count();
}

// The server when it exists; never creates one.
Server* server_object() { return Server::get_instance(); }

// Null when there is no server, and callers then skip both metrics and the tracing that goes with
// them.
metrics::Metrics* server_metrics() {
    Server* server = server_object();
    return server != nullptr ? server->metrics().get() : nullptr;
}

// Null, {} and [] count as empty, while scalars such as 0 or "" do not, so a call with params 0 is
// still sent.
bool empty_json(const nlohmann::json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// A shared value that keeps its parsed document alive.
ServiceStub::ValuePtr share_member(const std::shared_ptr<rapidjson::Document>& doc,
                                   const char* name) {
    // Uses the aliasing shared_ptr constructor: the result points at the member but owns the whole
    // document, so the value stays valid after the local doc pointer goes away. The member must
    // exist, because operator[] does not add missing names.
    return ServiceStub::ValuePtr(doc, &(*doc)[name]);
}

}  // namespace

// A fresh UUID is the call id that replies are matched by; last_reply starts equal to start until
// a partial reply arrives.
ServiceStub::RequestContext::RequestContext(int timeout_s)
    : timeout(timeout_s),
      start(clock::now()),
      last_reply(start),
      id(kel::util::generate_uuid_string()) {}

// Same as above, but takes over a promise the caller already made.
ServiceStub::RequestContext::RequestContext(kel::Promise<ValuePtr>&& p, int timeout_s)
    : promise(std::move(p)),
      timeout(timeout_s),
      start(clock::now()),
      last_reply(start),
      id(kel::util::generate_uuid_string()) {}

// The provider traces calls this stub serves, and the consumer traces calls it makes.
ServiceStub::ServiceStub(std::shared_ptr<ServiceBaseEx> service)
    : m_service(std::move(service)),
      m_provider(tracing::generate_provider()),
      m_consumer(tracing::generate_consumer()) {}

// The sweep lambda captures this, so the timer is cancelled if its loop still exists and a timer
// was scheduled; m_loop is weak so a loop destroyed first is simply skipped.
ServiceStub::~ServiceStub() {
    if (std::shared_ptr<kel::util::EventLoop> loop = m_loop.lock()) {
        if (m_timer_id) {
            loop->cancel(m_timer_id);
        }
    }
}

// Always returns true. The order key is installed before subscribing, so messages on m_topic are
// keyed from the first one. Without a server or loop no sweep timer is scheduled, and pending
// calls then end only by reply or error.
bool ServiceStub::start(VerboseLogType verbose) {
    m_verbose = verbose;
    m_topic = m_service->full_name();
    if (m_distribute) {
        m_distribute->set_order_key(&ServiceStub::reply_order_key);
        m_distribute->subscribe(m_topic, true);
    }
    Server* server = server_object();
    kel::util::EventLoop* loop = server != nullptr ? server->next() : nullptr;
    if (loop == nullptr) {
        return true;
    }
    m_loop = loop->shared_from_this();
    // Repeats every m_sweep_interval on the chosen loop; the id is kept for cancelling in the
    // destructor.
    m_timer_id = loop->schedule_after_with_repeat<-1>(m_sweep_interval, [this] { check_timeout(); });
    return true;
}

void ServiceStub::subscribe(const std::string& topic, bool flag) {
    if (m_distribute) {
        m_distribute->subscribe(topic, flag);
    }
}

// Blocks on the distribution layer's condition variable until it is notified; returns at once when
// there is no distribution layer.
void ServiceStub::wait() {
    if (!m_distribute) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_distribute->wait_mutex());
    m_distribute->wait_cond().wait(lock);
}

// Before any reply, a call expires timeout seconds after start; after a partial reply it expires
// 24 hours after the latest part. Example: timeout 5 and start at t=100s means a sweep at 104s
// keeps it and one at 105s ends it. The mutex is recursive because delivering the error may run
// continuations that call back into this stub.
void ServiceStub::check_timeout() {
    std::lock_guard<std::recursive_mutex> lock(m_request_mutex);
    const clock::time_point now = clock::now();
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        std::shared_ptr<RequestContext> context = it->second;
        const bool overdue = context->waiting_first
                                 ? now >= context->start + std::chrono::seconds(context->timeout)
                                 : now >= context->last_reply + std::chrono::hours(24);
        if (!overdue) {
            ++it;
            continue;
        }
        // The log text depends on whether the context is already ready, which tells an
        // already-answered entry apart from a real timeout.
        unified_out::warning_out(context->is_ready()
                                     ? "checkout for erase pending call id: %s, %lld, %lld, %lld"
                                     : "timeout, checkout for pending call id: %s, %lld, %lld, %lld",
                                 context->id.c_str(), steady_ms(now), steady_ms(context->start),
                                 steady_ms(context->last_reply));
        // The caller's future gets a Timeout error before the entry is erased, so no caller is
        // left waiting.
        set_timeout(context, "check");
        it = m_requests.erase(it);
    }
}

// Counts the timeout and finishes the consumer trace only when server metrics exist; the error is
// delivered either way.
void ServiceStub::set_timeout(std::shared_ptr<RequestContext> context, const std::string& text) {
    deliver_error(*context, kel_exception(ErrorCode::Timeout, text, true));
    if (metrics::Metrics* m = server_metrics()) {
        m->increment_timeout_num(context->service, context->method, false);
        m_consumer->finish_tracing(id_hash(context->id), 7, text);
    }
}

// Passes !final_part as the repeatable flag, so the promise may be set again for each further
// part. Multi-part contexts receive (value, final_part) tuples, letting the receiver see which
// part ends the call. Example: parts a, b, c arrive as (a,false), (b,false), (c,true).
void ServiceStub::deliver(RequestContext& context, ValuePtr value, bool final_part) {
    context.delivered = true;
    if (auto* mt = dynamic_cast<RequestContextMT*>(&context)) {
        mt->promise_mt.set_value_repeatable(!final_part, std::make_tuple(std::move(value), final_part));
    } else {
        context.promise.set_value_repeatable(!final_part, std::move(value));
    }
}

// The error reaches the caller as an exception_ptr in the same promise that carries values;
// delivered is set as for a value.
void ServiceStub::deliver_error(RequestContext& context, const std::system_error& error) {
    context.delivered = true;
    std::exception_ptr e = std::make_exception_ptr(error);
    if (auto* mt = dynamic_cast<RequestContextMT*>(&context)) {
        mt->promise_mt.set_value_repeatable(true, e);
    } else {
        context.promise.set_value_repeatable(true, e);
    }
}

// --- outbound ------------------------------------------------------------------------------

std::string ServiceStub::build_call(const std::string& id, const std::string& topic,
                                    Value& params, rapidjson::Document& doc,
                                    std::string& trace_id) {
    // AddMember moves params into doc, so the caller's params value is null afterwards. A push
    // (empty id) carries neither id nor tracing fields. A request also carries trace, span and
    // parent ids when the thread has a tracing key, and trace_id is filled for the send log.
    auto& alloc = doc.GetAllocator();
    doc.AddMember(rapidjson::StringRef(MESSAGE_PARAMS), params, alloc);
    doc.AddMember(rapidjson::StringRef(MESSAGE_METHOD), Value(topic.c_str(), alloc), alloc);
    if (!id.empty()) {
        doc.AddMember(rapidjson::StringRef(MESSAGE_ID), Value(id.c_str(), alloc), alloc);
        const std::string& key = local_thread::tls.tracing_key;
        if (!key.empty()) {
            std::string span_id;
            std::string parent_id;
            tracing::extract_tracing_key(key, trace_id, span_id, parent_id);
            doc.AddMember(rapidjson::StringRef(MESSAGE_TRACING_ID), Value(trace_id.c_str(), alloc), alloc);
            doc.AddMember(rapidjson::StringRef(MESSAGE_SPAN_ID), Value(span_id.c_str(), alloc), alloc);
            doc.AddMember(rapidjson::StringRef(MESSAGE_PARENT_ID), Value(parent_id.c_str(), alloc), alloc);
        }
    }
    return write_compact(doc);
}

// Logs at verbose 1 or more unless quiet, masking tokens, and labels it a push when id is empty.
// The body is converted to GBK, the encoding handle_asyn_message reads back. Without a
// distribution layer the call is silently dropped.
void ServiceStub::send_call(const std::string& id, const std::string& topic,
                            const std::string& json, const std::string& trace_id, bool quiet) {
    if (!quiet && m_verbose >= 1) {
        unified_out::info_out("[%s] [%s] [%s] %s", m_service->full_name().c_str(),
                              id.empty() ? "push" : "request", trace_id.c_str(),
                              mask_token(json).c_str());
    }
    const std::string body = kel::util::string_util::utf8_to_gbk(json);
    if (m_distribute) {
        m_distribute->broadcast(topic, body.data(), static_cast<int>(body.size()), false, m_topic);
    }
}

// Returns false for null params or a message that cannot become a JSON object; otherwise it sends
// and returns true. The method name goes into params under MESSAGE_ACTION.
bool ServiceStub::rpc_call(const std::string& id, const std::string& topic,
                           const std::string& method,
                           std::shared_ptr<google::protobuf::Message> params, bool quiet) {
    if (!params) {
        return false;
    }
    rapidjson::Document doc(rapidjson::kObjectType);
    std::unique_ptr<Value> object(
        kel::util::pbjson::pb2jsonobject(params.get(), doc.GetAllocator(), true, true));
    if (!object) {
        return false;
    }
    object->AddMember(rapidjson::StringRef(MESSAGE_ACTION), Value(method.c_str(), doc.GetAllocator()),
                      doc.GetAllocator());
    std::string trace_id;
    const std::string json = build_call(id, topic, *object, doc, trace_id);
    send_call(id, topic, json, trace_id, quiet);
    return true;
}

// Same as the string overload, but the method travels as a number under MESSAGE_FUNID.
bool ServiceStub::rpc_call(const std::string& id, const std::string& topic, int method,
                           std::shared_ptr<google::protobuf::Message> params, bool quiet) {
    if (!params) {
        return false;
    }
    rapidjson::Document doc(rapidjson::kObjectType);
    std::unique_ptr<Value> object(
        kel::util::pbjson::pb2jsonobject(params.get(), doc.GetAllocator(), true, true));
    if (!object) {
        return false;
    }
    object->AddMember(rapidjson::StringRef(MESSAGE_FUNID), Value(method), doc.GetAllocator());
    std::string trace_id;
    const std::string json = build_call(id, topic, *object, doc, trace_id);
    send_call(id, topic, json, trace_id, quiet);
    return true;
}

namespace {

// The request document of JSON params (moved out of *params).
nlohmann::json json_call_document(const std::string& id, const std::string& topic,
                                  std::string& trace_id) {
    // Builds the envelope without params: id and tracing fields only for requests with an id,
    // method always, with trace_id filled for logging.
    nlohmann::json doc = nlohmann::json::object();
    if (!id.empty()) {
        doc[MESSAGE_ID] = id;
        const std::string& key = local_thread::tls.tracing_key;
        if (!key.empty()) {
            std::string span_id;
            std::string parent_id;
            tracing::extract_tracing_key(key, trace_id, span_id, parent_id);
            doc[MESSAGE_TRACING_ID] = trace_id;
            doc[MESSAGE_SPAN_ID] = span_id;
            doc[MESSAGE_PARENT_ID] = parent_id;
        }
    }
    doc[MESSAGE_METHOD] = topic;
    return doc;
}

}  // namespace

// params must be non-null. An empty params is refused. Otherwise the action is added, the json is
// moved into the envelope and *params is reset to null, so the caller's object is consumed.
bool ServiceStub::rpc_call(const std::string& id, const std::string& topic,
                           const std::string& method, JsonPtr params, bool quiet) {
    if (empty_json(*params)) {
        return false;
    }
    std::string trace_id;
    nlohmann::json doc = json_call_document(id, topic, trace_id);
    (*params)[MESSAGE_ACTION] = method;
    doc[MESSAGE_PARAMS] = std::move(*params);
    *params = nullptr;
    // The replace handler writes invalid UTF-8 as replacement characters instead of throwing.
    send_call(id, topic, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              trace_id, quiet);
    return true;
}

// Numeric-method form of the JSON call; the method id goes under MESSAGE_FUNID.
bool ServiceStub::rpc_call(const std::string& id, const std::string& topic, int method,
                           JsonPtr params, bool quiet) {
    if (empty_json(*params)) {
        return false;
    }
    std::string trace_id;
    nlohmann::json doc = json_call_document(id, topic, trace_id);
    (*params)[MESSAGE_FUNID] = method;
    doc[MESSAGE_PARAMS] = std::move(*params);
    *params = nullptr;
    send_call(id, topic, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              trace_id, quiet);
    return true;
}

// Broadcasts carry no id or tracing, are logged only at verbose 2, and are sent with the publish
// flag set to true, unlike calls.
bool ServiceStub::rpc_broadcast(const std::string& topic,
                                std::shared_ptr<google::protobuf::Message> params, bool quiet) {
    if (!params) {
        return false;
    }
    rapidjson::Document doc(rapidjson::kObjectType);
    std::unique_ptr<Value> object(
        kel::util::pbjson::pb2jsonobject(params.get(), doc.GetAllocator(), true, true));
    if (!object) {
        return false;
    }
    doc.AddMember(rapidjson::StringRef(MESSAGE_PARAMS), *object, doc.GetAllocator());
    doc.AddMember(rapidjson::StringRef(MESSAGE_METHOD), Value(topic.c_str(), doc.GetAllocator()),
                  doc.GetAllocator());
    const std::string json = write_compact(doc);
    if (!quiet && m_verbose == 2) {
        unified_out::info_out("[%s] [broadcast] [] %s", m_service->full_name().c_str(),
                              mask_token(json).c_str());
    }
    const std::string body = kel::util::string_util::utf8_to_gbk(json);
    if (m_distribute) {
        m_distribute->broadcast(topic, body.data(), static_cast<int>(body.size()), true, m_topic);
    }
    return true;
}

// Always returns true; null params send a document whose params are null, and a non-null params is
// consumed and reset to null.
bool ServiceStub::rpc_broadcast(const std::string& topic, JsonPtr params, bool quiet) {
    nlohmann::json doc = nlohmann::json::object();
    doc[MESSAGE_PARAMS] = params ? std::move(*params) : nlohmann::json();
    if (params) {
        *params = nullptr;
    }
    doc[MESSAGE_METHOD] = topic;
    const std::string json = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!quiet && m_verbose == 2) {
        unified_out::info_out("[%s] [broadcast] [] %s", m_service->full_name().c_str(),
                              mask_token(json).c_str());
    }
    const std::string body = kel::util::string_util::utf8_to_gbk(json);
    if (m_distribute) {
        m_distribute->broadcast(topic, body.data(), static_cast<int>(body.size()), true, m_topic);
    }
    return true;
}

// Sends text as given, apart from GBK conversion; the caller chooses the publish flag.
void ServiceStub::rpc_request(const std::string& topic, const std::string& text, bool pub) {
    const std::string body = kel::util::string_util::utf8_to_gbk(text);
    if (m_distribute) {
        m_distribute->broadcast(topic, body.data(), static_cast<int>(body.size()), pub, m_topic);
    }
}

// The context is stored before anything is sent, so a reply that arrives at once still finds it.
// Tracing starts after the lock is released.
void ServiceStub::register_call(const std::shared_ptr<RequestContext>& context,
                                const std::string& topic, const std::string& method) {
    context->method = method;
    context->service = topic;
    {
        std::lock_guard<std::recursive_mutex> lock(m_request_mutex);
        m_requests[context->id] = context;
    }
    consumer_start_tracing(context);
}

template <typename Params>
void ServiceStub::send_registered(const std::shared_ptr<RequestContext>& context,
                                  const std::string& topic, const std::string& method,
                                  Params params) {
    // A call that is not sent is counted and traced as a failure here: no
    // reply, error or sweep will end it.
    const auto unregister = [this, &context](const std::string& text) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_request_mutex);
            m_requests.erase(context->id);
        }
        consumer_finish_tracing(context, kFinishFailure, static_cast<int>(ErrorCode::EncodeFail), text);
    };
    // False means rpc_call refused the params: null, empty or not convertible.
    bool sent = false;
    try {
        sent = rpc_call(context->id, topic, method, std::move(params), false);
    } catch (const std::exception& e) {
        // Params that cannot be written: the caller gets the error, and no
        // entry stays behind for the sweep.
        unregister(e.what());
        // The exception reaches the caller of call/call_multi after the entry is removed and the
        // trace is closed.
        throw;
    } catch (...) {
        unregister("params not written");
        throw;
    }
    // The future gets an EncodeFail error at once instead of waiting for a timeout that can no
    // longer happen, because the entry is already gone.
    if (!sent) {
        unregister("no params to send");
        deliver_error(*context, kel_exception(ErrorCode::EncodeFail, "no params to send", true));
    }
}

// The future is taken before the call is registered and sent, since a reply or error may set the
// promise before send_registered returns.
kel::Future<ServiceStub::ValuePtr> ServiceStub::call(const std::string& topic,
                                                     const std::string& method, JsonPtr params,
                                                     int timeout_s) {
    auto context = std::make_shared<RequestContext>(timeout_s);
    kel::Future<ValuePtr> future = context->promise.get_future();
    register_call(context, topic, method);
    send_registered(context, topic, method, std::move(params));
    return future;
}

kel::Future<ServiceStub::ValuePtr> ServiceStub::call(
    const std::string& topic, const std::string& method,
    std::shared_ptr<google::protobuf::Message> params, int timeout_s) {
    auto context = std::make_shared<RequestContext>(timeout_s);
    kel::Future<ValuePtr> future = context->promise.get_future();
    register_call(context, topic, method);
    send_registered(context, topic, method, std::move(params));
    return future;
}

// Every part of a multi-part reply reaches this future as a (value, final_part) tuple.
kel::Future<ServiceStub::MultiValue> ServiceStub::call_multi(const std::string& topic,
                                                             const std::string& method,
                                                             JsonPtr params, int timeout_s) {
    auto context = std::make_shared<RequestContextMT>(timeout_s);
    kel::Future<MultiValue> future = context->promise_mt.get_future();
    register_call(context, topic, method);
    send_registered(context, topic, method, std::move(params));
    return future;
}

kel::Future<ServiceStub::MultiValue> ServiceStub::call_multi(
    const std::string& topic, const std::string& method,
    std::shared_ptr<google::protobuf::Message> params, int timeout_s) {
    auto context = std::make_shared<RequestContextMT>(timeout_s);
    kel::Future<MultiValue> future = context->promise_mt.get_future();
    register_call(context, topic, method);
    send_registered(context, topic, method, std::move(params));
    return future;
}

// A boolean MESSAGE_ISLAST inside an object result overrides the document-level flag; other
// results keep final_part as given.
int ServiceStub::handle_rpc_result(ValuePtr result, const std::string& id, bool final_part) {
    if (result->IsObject()) {
        auto it = result->FindMember(MESSAGE_ISLAST);
        if (it != result->MemberEnd() && it->value.IsBool()) {
            final_part = it->value.GetBool();
        }
    }
    return on_response(id, std::move(result), final_part);
}

// Returns -1 unless error is an object with an integer code and a string message; in that case no
// pending call is ended, so it stays until swept.
int ServiceStub::handle_rpc_error(ValuePtr error, const std::string& id) {
    if (!error->IsObject()) {
        return -1;
    }
    auto code = error->FindMember(MESSAGE_CODE);
    auto message = error->FindMember(MESSAGE_MESSAGE);
    if (code == error->MemberEnd() || !code->value.IsInt() || message == error->MemberEnd() ||
        !message->value.IsString()) {
        return -1;
    }
    return on_error(id, code->value.GetInt(),
                    std::string(message->value.GetString(), message->value.GetStringLength()));
}

// Returns -1 for an unknown id, for example one the sweep already ended. A final part removes the
// entry. A partial one keeps it, switching it to the 24-hour rule and refreshing last_reply.
int ServiceStub::on_response(const std::string& id, ValuePtr result, bool final_part) {
    std::lock_guard<std::recursive_mutex> lock(m_request_mutex);
    auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        unified_out::error_out("[%p]ServiceStub::on_response can not find %s, maybe timeout already.",
                               static_cast<void*>(this), id.c_str());
        return -1;
    }
    std::shared_ptr<RequestContext> context = it->second;
    if (final_part) {
        m_requests.erase(it);
    } else {
        context->waiting_first = false;
        context->last_reply = clock::now();
    }
    // The call's tracing key is set on this thread only while the value is delivered, so
    // continuations run inside the call's trace.
    local_thread::tls.tracing_key = m_consumer->get_tracing_key(id_hash(id));
    deliver(*context, std::move(result), final_part);
    local_thread::tls.tracing_key.clear();
    // Delay is recorded and the trace finished only once, on the final part.
    if (final_part && server_metrics() != nullptr) {
        server_metrics()->increment_delay_time(context->service, context->method,
                                               static_cast<unsigned long long>(micros_since(context->start)),
                                               false);
        m_consumer->finish_tracing(id_hash(id), 0, std::string());
    }
    return 0;
}

// Any error ends the call: the entry is removed and the remote code becomes the ErrorCode of the
// delivered exception. Returns -1 for an unknown id.
int ServiceStub::on_error(const std::string& id, int code, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_request_mutex);
    auto it = m_requests.find(id);
    if (it == m_requests.end()) {
        unified_out::error_out("[%p]ServiceStub::on_response can not find %s, maybe timeout already.",
                               static_cast<void*>(this), id.c_str());
        return -1;
    }
    std::shared_ptr<RequestContext> context = it->second;
    m_requests.erase(it);
    local_thread::tls.tracing_key = m_consumer->get_tracing_key(id_hash(id));
    deliver_error(*context, kel_exception(static_cast<ErrorCode>(code), text, true));
    local_thread::tls.tracing_key.clear();
    consumer_finish_tracing(context, kFinishFailure, code, text);
    return 0;
}

// Counts the call and opens a consumer span whose parent is the thread's current tracing key;
// skipped entirely without server metrics.
void ServiceStub::consumer_start_tracing(std::shared_ptr<RequestContext> context) {
    metrics::Metrics* m = server_metrics();
    if (m == nullptr) {
        return;
    }
    m->increment_total_num(context->service, context->method, false);
    m_consumer->start_tracing(local_thread::tls.tracing_key, true, context->service,
                              context->method, id_hash(context->id), Endpoint());
}

// Success and failure both record delay, failure also counts a failure, and timeout only counts a
// timeout. The trace is finished in every case when metrics exist.
void ServiceStub::consumer_finish_tracing(std::shared_ptr<RequestContext> context, FinishType type,
                                          int code, const std::string& text) {
    metrics::Metrics* m = server_metrics();
    if (m == nullptr) {
        return;
    }
    const auto delay = static_cast<unsigned long long>(micros_since(context->start));
    switch (type) {
        case kFinishSuccess:
            m->increment_delay_time(context->service, context->method, delay, false);
            break;
        case kFinishFailure:
            m->increment_failed_num(context->service, context->method, false);
            m->increment_delay_time(context->service, context->method, delay, false);
            break;
        case kFinishTimeout:
            m->increment_timeout_num(context->service, context->method, false);
            break;
    }
    m_consumer->finish_tracing(id_hash(context->id), code, text);
}

// Key of the consumer span of an outgoing call, found by the hash of its id.
std::string ServiceStub::get_tracing_key(const std::string& id) {
    return m_consumer->get_tracing_key(id_hash(id));
}

std::string ServiceStub::get_tracing_id(const std::string& id) {
    return tracing::extract_tracing_id(get_tracing_key(id));
}

// --- replies -------------------------------------------------------------------------------

std::shared_ptr<ServiceStub::ResponseContext> ServiceStub::take_response(const std::string& id,
                                                                         bool remove) {
    std::lock_guard<std::recursive_mutex> lock(m_response_mutex);
    auto it = m_responses.find(id);
    if (it == m_responses.end()) {
        return nullptr;
    }
    std::shared_ptr<ResponseContext> context = it->second;
    if (remove) {
        m_responses.erase(it);
    }
    return context;
}

// Logs at verbose 1 or 2, converts to GBK and sends to the request's sender, reusing the request's
// message property.
void ServiceStub::send_reply(const std::string& text, const ResponseContext& context) {
    if (m_verbose == 1 || m_verbose == 2) {
        unified_out::info_out("[%s] [response] [%s] %s", m_service->full_name().c_str(),
                              get_tracing_id(context.id).c_str(), mask_token(text).c_str());
    }
    const std::string body = kel::util::string_util::utf8_to_gbk(text);
    if (m_distribute) {
        m_distribute->broadcast(context.property.from, body.data(), static_cast<int>(body.size()),
                                context.property, m_topic);
    }
}

// A single reply is a multi-part reply whose only part is final.
void ServiceStub::on_server_done(const std::string& id,
                                 std::shared_ptr<google::protobuf::Message> response,
                                 std::shared_ptr<Error> error) {
    on_server_done_multi(id, std::move(response), std::move(error), std::make_shared<bool>(true));
}

void ServiceStub::on_json_server_done(const std::string& id, JsonPtr response, JsonPtr error) {
    on_json_server_done_multi(id, std::move(response), std::move(error), std::make_shared<bool>(true));
}

// An empty id throws logic_error. An error with a non-zero code is answered through
// response_error, which ends the call whatever final_part says.
void ServiceStub::on_server_done_multi(const std::string& id,
                                       std::shared_ptr<google::protobuf::Message> response,
                                       std::shared_ptr<Error> error,
                                       std::shared_ptr<bool> final_part) {
    if (id.empty()) {
        throw std::logic_error("ServiceStub::on_server_done ctx_id is empty");
    }
    if (error && error->code() != 0) {
        response_error(id, error->code(), error->message());
        return;
    }
    // A null final_part counts as not last, so the context is kept.
    const bool last = final_part && *final_part;
    std::shared_ptr<ResponseContext> context = take_response(id, last);
    if (!context) {
        unified_out::error_out("消息回复时，上下文已丢失:%s", id.c_str());
        return;
    }
    try {
        rapidjson::Document doc(rapidjson::kObjectType);
        auto& alloc = doc.GetAllocator();
        std::unique_ptr<Value> result(
            response ? kel::util::pbjson::pb2jsonobject(response.get(), alloc, true, true) : nullptr);
        // A method without a response message answers with an empty result.
        Value result_value(rapidjson::kObjectType);
        if (result) {
            result_value = std::move(*result);
        }
        // The final part marks the result with ISLAST true. Earlier parts get GROUP 1 and ISLAST
        // false inside the result; both are added only when the result is an object.
        if (last) {
            if (result_value.IsObject()) {
                result_value.AddMember(rapidjson::StringRef(MESSAGE_ISLAST), Value(true), alloc);
            }
        } else if (result_value.IsObject()) {
            result_value.AddMember(rapidjson::StringRef(MESSAGE_GROUP), Value(1), alloc);
            result_value.AddMember(rapidjson::StringRef(MESSAGE_ISLAST), Value(false), alloc);
        }
        doc.AddMember(rapidjson::StringRef(MESSAGE_RESULT), result_value, alloc);
        doc.AddMember(rapidjson::StringRef(MESSAGE_METHOD), Value(context->property.from.c_str(), alloc),
                      alloc);
        doc.AddMember(rapidjson::StringRef(MESSAGE_ID), Value(id.c_str(), alloc), alloc);
        send_reply(write_compact(doc), *context);
        provider_finish_tracing(context, 0, std::string());
    } catch (const std::exception& e) {
        unified_out::error_out("消息回复时,数据打包或发送异常:%s", e.what());
        response_error(context, context->property.from, static_cast<int>(ErrorCode::EncodeFail),
                       std::string("消息回复失败:") + e.what());
    }
}

// Handles three cases: a non-empty error always ends the call; a non-null response sends one part;
// anything else ends the call with an error reply. An empty id throws logic_error.
void ServiceStub::on_json_server_done_multi(const std::string& id, JsonPtr response, JsonPtr error,
                                            std::shared_ptr<bool> final_part) {
    if (id.empty()) {
        throw std::logic_error("ServiceStub::on_json_server_done_multi ctx_id is empty");
    }
    const bool last = final_part && *final_part;
    // A usable error is an object with an integer code and a string message; anything else is
    // replaced by an EncodeFail reply.
    if (error && !empty_json(*error)) {
        const auto code = error->is_object() ? error->find(MESSAGE_CODE) : error->end();
        const auto message = error->is_object() ? error->find(MESSAGE_MESSAGE) : error->end();
        if (!error->is_object() || code == error->end() || !code->is_number_integer() ||
            message == error->end() || !message->is_string()) {
            unified_out::error_out("消息回复时，error 格式不合法:%s", id.c_str());
            // The call cannot be answered as the method asked: answer it
            // with an error of our own so the caller does not wait for its
            // time-out.
            if (std::shared_ptr<ResponseContext> context = take_response(id, true)) {
                response_error(context, context->property.from, static_cast<int>(ErrorCode::EncodeFail),
                               "消息回复失败:error 格式不合法");
            }
            return;
        }
        // An error reply always removes the context, even when final_part says more parts follow.
        std::shared_ptr<ResponseContext> context = take_response(id, true);
        if (!context) {
            unified_out::error_out("消息回复时，上下文已丢失:%s", id.c_str());
            return;
        }
        try {
            nlohmann::json doc = nlohmann::json::object();
            doc[MESSAGE_ID] = id;
            doc[MESSAGE_METHOD] = context->property.from;
            doc[MESSAGE_ERROR] = *error;
            send_reply(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *context);
            // Tracing runs in its own try, so a failure after the reply was sent is only logged
            // and does not send a second, error reply.
            try {
                provider_finish_tracing(context, (*error)[MESSAGE_CODE].get<int>(),
                                        (*error)[MESSAGE_MESSAGE].get<std::string>());
            } catch (const std::exception& e) {
                unified_out::error_out("消息回复后做链路分析异常:%s", e.what());
            }
        } catch (const std::exception& e) {
            unified_out::error_out("消息回复时,数据打包或发送异常:%s", e.what());
            response_error(context, context->property.from, static_cast<int>(ErrorCode::EncodeFail),
                           std::string("消息回复失败:") + e.what());
        }
    } else if (response && !response->is_null()) {
        std::shared_ptr<ResponseContext> context = take_response(id, last);
        if (!context) {
            unified_out::error_out("消息回复时，上下文已丢失:%s", id.c_str());
            return;
        }
        try {
            nlohmann::json doc = nlohmann::json::object();
            // Unlike the protobuf path, GROUP is placed on the envelope, while ISLAST goes into an
            // object response.
            if (last) {
                if (response->is_object()) {
                    (*response)[MESSAGE_ISLAST] = true;
                }
            } else {
                doc[MESSAGE_GROUP] = 1;
                if (response->is_object()) {
                    (*response)[MESSAGE_ISLAST] = false;
                }
            }
            doc[MESSAGE_ID] = id;
            doc[MESSAGE_METHOD] = context->property.from;
            doc[MESSAGE_RESULT] = std::move(*response);
            send_reply(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *context);
            provider_finish_tracing(context, 0, std::string());
        } catch (const std::exception& e) {
            unified_out::error_out("消息回复时,数据打包或发送异常:%s", e.what());
            response_error(context, context->property.from, static_cast<int>(ErrorCode::EncodeFail),
                           std::string("消息回复失败:") + e.what());
        }
    } else {
        unified_out::error_out("[%s] [resp] [%s] %s", m_topic.c_str(), "", "应答数据异常");
        // An empty result would leave the caller waiting for its time-out:
        // end the call with an error reply.
        if (std::shared_ptr<ResponseContext> context = take_response(id, true)) {
            response_error(context, context->property.from, static_cast<int>(ErrorCode::EncodeFail),
                           "消息回复失败:应答数据异常");
        }
    }
    // After every reply the shared response and error objects are left cleared and the flag false,
    // even on the error and empty paths.
    if (response) {
        response->clear();
    }
    if (error) {
        error->clear();
    }
    if (final_part) {
        *final_part = false;
    }
}

// Throws on an empty id and returns 0 when the context is already gone, for example after a final
// reply.
int ServiceStub::response_error(const std::string& id, int code, const std::string& text) {
    if (id.empty()) {
        throw std::logic_error("ServiceStub::response_error ctx_id is empty");
    }
    std::shared_ptr<ResponseContext> context = take_response(id, true);
    if (!context) {
        unified_out::error_out("消息回复时,上下文已丢失. %s", id.c_str());
        return 0;
    }
    return response_error(context, context->property.from, code, text);
}

// Returns 1 after a reply was sent and 0 if packing or sending threw. Provider tracing is finished
// only after a successful send.
int ServiceStub::response_error(std::shared_ptr<ResponseContext> context,
                                const std::string& reply_topic, int code, const std::string& text) {
    try {
        rapidjson::Document doc(rapidjson::kObjectType);
        auto& alloc = doc.GetAllocator();
        Value error(rapidjson::kObjectType);
        error.AddMember(rapidjson::StringRef(MESSAGE_CODE), Value(code), alloc);
        error.AddMember(rapidjson::StringRef(MESSAGE_MESSAGE), Value(text.c_str(), alloc), alloc);
        doc.AddMember(rapidjson::StringRef(MESSAGE_ERROR), error, alloc);
        doc.AddMember(rapidjson::StringRef(MESSAGE_METHOD), Value(reply_topic.c_str(), alloc), alloc);
        doc.AddMember(rapidjson::StringRef(MESSAGE_ID), Value(context->id.c_str(), alloc), alloc);
        send_reply(write_compact(doc), *context);
    } catch (const std::exception& e) {
        unified_out::error_out("异常消息回复时，数据打包或发送异常:%s", e.what());
        return 0;
    }
    provider_finish_tracing(context, code, text);
    return 1;
}

// The reply topic must equal the non-empty sender of the request's property; any other target is
// logged and dropped.
void ServiceStub::rpc_response(const std::string& reply_topic, const std::string& text,
                               const kel::mq::MsgProperty& property) {
    // Replies go back only to the sender of a received request.
    if (property.from.empty() || reply_topic != property.from) {
        KEL_LOG_WARN << "reply to [" << reply_topic << "] refused: not the sender of the request";
        return;
    }
    const std::string body = kel::util::string_util::utf8_to_gbk(text);
    if (m_distribute) {
        m_distribute->broadcast(reply_topic, body.data(), static_cast<int>(body.size()), property,
                                m_topic);
    }
}

// Ends the provider span opened for the request with this id.
void ServiceStub::provider_finish_tracing(std::shared_ptr<ResponseContext> context, int code,
                                          const std::string& text) {
    m_provider->finish_tracing(id_hash(context->id), code, text);
}

// --- inbound -------------------------------------------------------------------------------

std::string ServiceStub::reply_order_key(const kel::mq::MsgProperty& property, const char* body,
                                         int length) {
    // Only kPacketOther messages without the kModeP bit and with a body get a key; an empty key
    // leaves ordering unkeyed.
    if (property.type != kel::mq::kPacketOther || (property.mode & kel::mq::kModeP) || length <= 0) {
        return std::string();
    }
    const size_t size = static_cast<size_t>(length);
    // Read as handle_asyn_message reads it; text without a byte above 0x7f
    // reads the same in GBK and UTF-8.
    std::string converted;
    const char* text = body;
    size_t text_size = size;
    // The GBK-to-UTF-8 conversion is skipped when every byte is 0x7f or less.
    if (std::any_of(body, body + size, [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        converted = kel::util::string_util::gbk_to_utf8(std::string(body, size));
        text = converted.data();
        text_size = converted.size();
    }
    // An empty reply id means there is no key.
    std::string id = reply_id(text, text_size);
    if (id.empty()) {
        return id;
    }
    // The key is the sender, a NUL byte, then the id, so the split stays unambiguous: sender "ab"
    // with id "c" gives "ab\0c", while "a" with "bc" gives "a\0bc".
    std::string key;
    key.reserve(property.from.size() + 1 + id.size());
    key.append(property.from).push_back('\0');
    key.append(id);
    return key;
}

// Ignores other packet types with 0 and returns -1 for unparsable JSON or an unusable document.
// The document is parsed into a shared_ptr so that params, result or error can be handed on as
// values that keep it alive.
int ServiceStub::handle_asyn_message(const std::string& /*topic*/, kel::mq::MsgProperty&& property,
                                     const char* body, int length) {
    if (property.type != kel::mq::kPacketOther) {
        return 0;
    }
    const std::string text = kel::util::string_util::gbk_to_utf8(std::string(body, static_cast<size_t>(length)));
    auto doc = std::make_shared<rapidjson::Document>();
    doc->Parse(text.c_str(), text.size());
    if (doc->HasParseError()) {
        unified_out::error_out("协议解析出错:json格式错误, 数据.%s", mask_token(text).c_str());
        return -1;
    }
    switch (classify_document(*doc)) {
        case DocumentKind::kRequest: {
            // A request whose params is not an object is refused before any context is made.
            if (!(*doc)[MESSAGE_PARAMS].IsObject()) {
                unified_out::error_out("协议解析出错:params 不是对象, 数据.%s", mask_token(text).c_str());
                return -1;
            }
            const std::string id = string_member(*doc, MESSAGE_ID);
            std::string tracing_key;
            std::string trace_id;
            // A tracing key is rebuilt only when all three tracing fields are present as strings;
            // otherwise the request runs without a parent trace.
            if (doc->HasMember(MESSAGE_TRACING_ID) && (*doc)[MESSAGE_TRACING_ID].IsString() &&
                doc->HasMember(MESSAGE_SPAN_ID) && (*doc)[MESSAGE_SPAN_ID].IsString() &&
                doc->HasMember(MESSAGE_PARENT_ID) && (*doc)[MESSAGE_PARENT_ID].IsString()) {
                trace_id = string_member(*doc, MESSAGE_TRACING_ID);
                tracing_key = tracing::generage_tracing_key(trace_id,
                                                            string_member(*doc, MESSAGE_SPAN_ID),
                                                            string_member(*doc, MESSAGE_PARENT_ID));
            }
            // Pushes (no id) are logged only at verbose 2, requests at verbose 1 or 2.
            if (id.empty() && m_verbose == 2) {
                unified_out::info_out("[%s] [handle_push] [] %s", m_service->full_name().c_str(),
                                      mask_token(text).c_str());
            } else if (m_verbose == 1 || m_verbose == 2) {
                unified_out::info_out("[%s] [handle_request] [%s] %s", m_service->full_name().c_str(),
                                      trace_id.c_str(), mask_token(text).c_str());
            }
            return handle_rpc_request(share_member(doc, MESSAGE_PARAMS), id, tracing_key,
                                      std::move(property));
        }
        case DocumentKind::kResult: {
            const std::string id = string_member(*doc, MESSAGE_ID);
            // The document-level finality may still be overridden by the result's own ISLAST.
            const bool final_part = is_final_reply(*doc);
            if (m_verbose == 1 || m_verbose == 2) {
                unified_out::info_out("[%s] [handle_result] [%s] %s", m_service->full_name().c_str(),
                                      get_tracing_id(id).c_str(), mask_token(text).c_str());
            }
            return handle_rpc_result(share_member(doc, MESSAGE_RESULT), id, final_part);
        }
        case DocumentKind::kError: {
            const std::string id = string_member(*doc, MESSAGE_ID);
            if (m_verbose == 1 || m_verbose == 2) {
                unified_out::info_out("[%s] [handle_result] [%s] %s", m_service->full_name().c_str(),
                                      get_tracing_id(id).c_str(), mask_token(text).c_str());
            }
            return handle_rpc_error(share_member(doc, MESSAGE_ERROR), id);
        }
        case DocumentKind::kUnusable:
            break;
    }
    return -1;
}

// Returns -1 when params names no method. reply_topic is copied before property is moved into the
// context. Only calls with an id are stored in m_responses and traced as provider spans, because
// pushes are never answered.
int ServiceStub::handle_rpc_request(ValuePtr params, const std::string& id,
                                    const std::string& tracing_key,
                                    kel::mq::MsgProperty&& property) {
    const std::string method = method_name(*params);
    if (method.empty()) {
        return -1;
    }
    const std::string reply_topic = property.from;
    auto context = std::make_shared<ResponseContext>();
    context->id = id;
    context->start = clock::now();
    context->action = method;
    context->property = std::move(property);
    if (!id.empty()) {
        std::lock_guard<std::recursive_mutex> lock(m_response_mutex);
        m_responses.emplace(id, context);
        local_thread::tls.tracing_key = tracing_key;
        provider_start_tracing(id, method);
    }
    // The delay metric is recorded for pushes too, and the thread's tracing key is cleared
    // afterwards in every case.
    const int result = handle_request(std::move(params), id, method, reply_topic);
    if (metrics::Metrics* m = server_metrics()) {
        m->increment_delay_time(m_topic, method,
                                static_cast<unsigned long long>(micros_since(context->start)), true);
    }
    local_thread::tls.tracing_key.clear();
    return result;
}

// Counts the request and continues the caller's trace only when the thread holds a tracing key.
void ServiceStub::provider_start_tracing(const std::string& id, const std::string& method) {
    if (metrics::Metrics* m = server_metrics()) {
        m->increment_total_num(m_topic, method, true);
    }
    if (!local_thread::tls.tracing_key.empty()) {
        m_provider->process_tracing(id_hash(id), local_thread::tls.tracing_key, method);
    }
}

// An unknown method returns -1, with an error reply when there is an id. The token from params is
// passed to the closure as authentication data.
int ServiceStub::handle_request(ValuePtr params, const std::string& id, const std::string& method,
                                const std::string& /*reply_topic*/) {
    std::shared_ptr<MethodDescriptor> descriptor = m_service->find_method_by_name(method);
    if (!descriptor) {
        if (!id.empty()) {
            response_error(id, -1, "参数错误：该功能不存在");
        }
        return -1;
    }
    const std::string token = string_member(*params, MESSAGE_TOKEN);
    if (descriptor->message_type == MethodDescriptor::kMessageJson) {
        // JSON methods receive params rewritten and reparsed with exceptions disabled, so text
        // that fails to parse becomes a discarded value instead of throwing.
        auto request = std::make_shared<nlohmann::json>(
            nlohmann::json::parse(write_compact(*params), nullptr, false));
        // A push without an id runs the method directly; its exceptions are logged and swallowed,
        // and it returns 0.
        if (id.empty()) {
            try {
                m_service->call_method(method, request);
            } catch (const std::exception& e) {
                unified_out::error_out("[%s] 推送执行异常：%s", method.c_str(), e.what());
            }
            return 0;
        }
        return call_with_reply(*descriptor, method, id, token, request,
                               std::make_shared<nlohmann::json>(), std::make_shared<nlohmann::json>(),
                               &ServiceStub::on_json_server_done, &ServiceStub::on_json_server_done_multi);
    }
    // Only JSON and protobuf methods are supported; any other type throws logic_error.
    if (descriptor->message_type != MethodDescriptor::kMessageProtobuf) {
        throw std::logic_error("不合法的消息类型");
    }
    std::shared_ptr<google::protobuf::Message> request(m_service->generate_message(descriptor));
    std::string conversion_error;
    // A failed conversion sends an error reply when there is an id and returns 0, unlike the -1
    // for an unknown method.
    if (!request ||
        kel::util::pbjson::jsonobject2pb(params.get(), request.get(), conversion_error, true) != 0) {
        if (!id.empty()) {
            response_error(id, -1, "参数错误：" + conversion_error);
        }
        unified_out::warning_out("推送数据格式非法:%s", conversion_error.c_str());
        return 0;
    }
    if (id.empty()) {
        try {
            m_service->call_method(method, request);
        } catch (const std::exception& e) {
            unified_out::error_out("[%s] 推送执行异常：%s", method.c_str(), e.what());
        }
        return 0;
    }
    // The response message and Error object are shared with the closure, which reads them when the
    // method finishes.
    std::shared_ptr<google::protobuf::Message> response(
        m_service->generate_response_message(descriptor));
    return call_with_reply(*descriptor, method, id, token, request, std::move(response),
                           std::make_shared<Error>(), &ServiceStub::on_server_done,
                           &ServiceStub::on_server_done_multi);
}

// Always returns 0. A multi method gets a shared last flag along with the multi-part done
// callback, and other methods the single done callback. A throwing call_method gets an error
// reply.
template <typename Request, typename Response, typename ErrorPtr, typename Done, typename DoneMulti>
int ServiceStub::call_with_reply(const MethodDescriptor& descriptor, const std::string& method,
                                 const std::string& id, const std::string& token, Request request,
                                 Response response, ErrorPtr error, Done done, DoneMulti done_multi) {
    bool called = true;
    try {
        if (descriptor.method_type == MethodDescriptor::kMethodMulti) {
            auto last = std::make_shared<bool>(false);
            auto closure = std::make_shared<Closure>(done_multi, this, id, response, error, last);
            closure->set_authentication_data(token);
            called = m_service->call_method(method, request, response, error, last, closure);
        } else {
            auto closure = std::make_shared<Closure>(done, this, id, response, error);
            closure->set_authentication_data(token);
            called = m_service->call_method(method, request, response, error, closure);
        }
    } catch (const std::exception& e) {
        unified_out::error_out("[%s] 请求执行异常：%s", method.c_str(), e.what());
        response_error(id, -1, e.what());
        return 0;
    }
    // A false result means no closure will run, so the call is ended with an error reply here.
    if (!called) {
        // Registered without a callback: no closure will ever run.
        response_error(id, -1, "参数错误：该功能不存在");
    }
    return 0;
}

}  // namespace compat
}  // namespace rpc
}  // namespace kel
