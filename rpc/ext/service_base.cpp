/*
 * Implements the base of a service. The constructor registers the built-in relay, subscribe and
 * unsubscribe methods, and calls arrive by name through call_method into the router. Three
 * separately locked tables hold pending state. m_topic_closures maps a topic, or topic.group, to
 * the subscriber closures that publish pushes to. m_closures maps a caller-chosen key to a parked
 * response that execution_closure completes later, and m_kept_topics holds bus topics requested
 * before a runtime with a server was attached, until set_runtime subscribes them. On disconnect,
 * on_pre_disconnect purges the session from both closure tables before calling the overridable
 * on_after_disconnect.
 */
#include "rpc/ext/service_base.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "core/crypto/base64.h"
#include "core/log/log.h"
#include "core/time/time.h"
#include "core/time/timestamp.h"
#include "rpc/endpoint.h"
#include "rpc/runtime_context.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

// This ends up as kel:<version> in m_service_version, which set_service_name and
// set_service_version then append to.
constexpr const char* kLibraryVersion = "1.6.0";

// The date parts are run together, followed by the time with milliseconds. With a four-digit year
// the pattern gives 21 characters, well within the 64-byte buffer.
std::string local_start_time() {
    const util::LocalTime t{util::Timestamp(util::Timestamp::utc())};
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02d %02d:%02d:%02d.%03d", t.year(), t.month(),
                  t.day(), t.hour(), t.minute(), t.second(), t.millisecond());
    return text;
}

// Sets `field` of `message` from the text by the field's value type; enum and
// message fields are left alone. A text that is no number of the field's type
// throws the standard conversion exception.
void set_field_from_text(google::protobuf::Message* message,
                         const google::protobuf::FieldDescriptor* field, const std::string& text) {
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message->GetReflection();
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            // Base 10 is fixed, so a leading 0 or 0x is not read as octal or hex. Text after the
            // leading digits is ignored, and a value out of range throws std::out_of_range.
            reflection->SetInt32(message, field, std::stoi(text, nullptr, 10));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            reflection->SetInt64(message, field, std::stoll(text, nullptr, 10));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            reflection->SetUInt32(message, field,
                                  static_cast<uint32_t>(std::stoul(text, nullptr, 10)));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            reflection->SetUInt64(message, field, std::stoull(text, nullptr, 10));
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            reflection->SetDouble(message, field, std::stod(text));
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            reflection->SetFloat(message, field, std::stof(text));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            // Booleans arrive as numbers: "0" is false and any other integer is true, while a word
            // such as "true" throws std::invalid_argument.
            reflection->SetBool(message, field, std::stoi(text, nullptr, 10) != 0);
            break;
        case FieldDescriptor::CPPTYPE_STRING:
            // A bytes field takes the text base64-encoded and stores it decoded; a string field
            // stores the text as given.
            if (field->type() == FieldDescriptor::TYPE_BYTES) {
                reflection->SetString(message, field, util::Base64::decode(text, 0));
            } else {
                reflection->SetString(message, field, text);
            }
            break;
        default:
            break;
    }
}

}  // namespace

// m_full_name starts as a fixed text until set_service_name replaces it, and the event pool is
// built with two loops.
ServiceBase::ServiceBase()
    : m_full_name("i am a kel!"),
      m_service_version(std::string("kel:") + kLibraryVersion),
      m_event_pool(std::make_unique<util::EventPool>(2)),
      m_start_time(local_start_time()) {
    // The built-in methods are registered in the base constructor, so a derived service that later
    // registers one of these names gets the duplicate-name runtime_error from add_method_desc.
    register_cb_multi<RpcRelayReq, RpcRelay>("inner_forward", &ServiceBase::on_method_forward,
                                             this);
    register_cb_sub<SubscribeReq, SubscribeRsp>("inner_subscribe",
                                                &ServiceBase::on_method_base_subscribe, this);
    register_cb<UnsubscribeReq, UnsubscribeRsp>("inner_unsubscribe",
                                                &ServiceBase::on_method_base_unsubscribe, this);
}

// The pool is stopped and waited for here because the file-watch tasks capture this.
ServiceBase::~ServiceBase() { stop_loop(); }

bool ServiceBase::init(const std::string&) { return true; }

// A pool that is already running, for instance one started by open_monitor_file, is left as it is.
void ServiceBase::start_loop() {
    if (!m_event_pool->is_started()) {
        m_event_pool->start();
    }
}

void ServiceBase::stop_loop() {
    m_event_pool->stop();
    m_event_pool->wait();
}

void ServiceBase::on_watch_file(util::FileWatcher::ChangeType change_type,
                                const std::string& path) {
    util::unified_out::debug_out("watch file. [%s] is changed, change_type is (%d)", path.c_str(),
                                 static_cast<int>(change_type));
}

std::string ServiceBase::service_description() { return std::string(); }

std::string ServiceBase::metrics() { return std::string(); }

bool ServiceBase::health_check(const std::string&, const std::string&) { return true; }

// Example: set_service_name("svc", "2") turns the version into kel:<library>|svc:2, while an empty
// version changes only the name. Each call appends, so calling it twice adds two svc entries.
void ServiceBase::set_service_name(const std::string& full_name, const std::string& version) {
    m_full_name = full_name;
    if (!version.empty()) {
        m_service_version += "|" + m_full_name + ":" + version;
    }
}

// The name is empty only after set_service_name was given an empty name; in every other case the
// version is appended under the current name, the initial fixed text included.
void ServiceBase::set_service_version(const std::string& version) {
    if (!m_full_name.empty()) {
        m_service_version += "|" + m_full_name + ":" + version;
    }
}

util::EventLoop* ServiceBase::next() { return m_event_pool->next(); }

// A path that is already recorded returns true without scheduling a second task. The lock covers
// the whole setup, so two threads opening the same path schedule only one task.
bool ServiceBase::open_monitor_file(const std::string& path, int seconds) {
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    if (m_watch_files.count(path) != 0) {
        return true;
    }
    auto watcher = std::make_shared<util::FileWatcher>();
    try {
        // A zero result from init counts as a failure, and the path is not recorded, so a later
        // call tries again.
        if (watcher->init(path, false) == 0) {
            return false;
        }
    } catch (const std::exception& e) {
        // The path exists but cannot be examined (a link whose target is
        // missing, a file replaced while it was looked at): not watched,
        // and a later call may try again.
        KEL_LOG_WARN << "open_monitor_file (" << path << ") failed, the file is not watched: "
                     << e.what();
        return false;
    }
    m_watch_files.insert(path);
    if (!m_event_pool->is_started()) {
        m_event_pool->start();
    }
    util::EventLoop* loop = m_event_pool->next();
    if (loop == nullptr) {
        return false;
    }
    // The period is at least 1 ms, and for zero or negative seconds the first check is due at
    // once. Example: seconds = 5 checks first after 5 s and then every 5000 ms.
    const int64_t period_ms = std::max<int64_t>(1, static_cast<int64_t>(seconds) * 1000);
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, seconds));
    // Runs on the chosen loop's thread.
    loop->schedule_at_with_repeat<-1>(due, std::chrono::milliseconds(period_ms), [this, watcher] {
        try {
            const util::FileWatcher::ChangeType change = watcher->loop_check(nullptr);
            if (change != util::FileWatcher::UNCHANGED) {
                on_watch_file(change, watcher->filepath().string());
            }
        } catch (const std::exception& e) {
            KEL_LOG_WARN << "watch file [" << watcher->filepath().string()
                         << "] failed: " << e.what();
        }
    });
    return true;
}

// Without a runtime that has a server, the topic is kept for set_runtime. The server call itself
// is made only after the mutex is released.
void ServiceBase::subscribe(const std::string& topic) {
    std::shared_ptr<RuntimeContext> runtime;
    {
        std::lock_guard<std::mutex> lock(m_runtime_mutex);
        if (!m_runtime || !m_runtime->has_server()) {
            m_kept_topics.insert(topic);
            return;
        }
        runtime = m_runtime;
    }
    runtime->subscribe(topic);
}

// The kept topic is erased first, so a topic that is subscribed and then unsubscribed before any
// server exists never reaches the server.
void ServiceBase::unsubscribe(const std::string& topic) {
    std::shared_ptr<RuntimeContext> runtime;
    {
        std::lock_guard<std::mutex> lock(m_runtime_mutex);
        m_kept_topics.erase(topic);
        if (!m_runtime || !m_runtime->has_server()) {
            return;
        }
        runtime = m_runtime;
    }
    runtime->unsubscribe(topic);
}

// Kept topics are flushed only when the new runtime has a server; otherwise they stay for a later
// call. The parameter is moved from and then reassigned from m_runtime, so it can be used outside
// the lock.
void ServiceBase::set_runtime(std::shared_ptr<RuntimeContext> runtime) {
    std::set<std::string> topics;
    {
        std::lock_guard<std::mutex> lock(m_runtime_mutex);
        m_runtime = std::move(runtime);
        if (!m_runtime || !m_runtime->has_server()) {
            return;
        }
        topics.swap(m_kept_topics);
        runtime = m_runtime;
    }
    for (const std::string& topic : topics) {
        runtime->subscribe(topic);
    }
}

// Falls back to RuntimeContext::default_context() when no runtime has been set.
std::shared_ptr<RuntimeContext> ServiceBase::runtime() const {
    std::lock_guard<std::mutex> lock(m_runtime_mutex);
    return m_runtime ? m_runtime : RuntimeContext::default_context();
}

// Each overload passes its own argument list to the router under the method name and returns the
// router's result unchanged.
bool ServiceBase::call_method(const std::string& method, MessagePtr request, MessagePtr response,
                              ErrorPtr error, ClosurePtr closure) {
    return m_router->call(method, std::move(request), std::move(response), std::move(error),
                          std::move(closure));
}

bool ServiceBase::call_method(const std::string& method, MessagePtr request, FluxPtr flux,
                              ErrorPtr error, ClosurePtr closure) {
    return m_router->call(method, std::move(request), std::move(flux), std::move(error),
                          std::move(closure));
}

bool ServiceBase::call_method(const std::string& method, MessagePtr request, MessagePtr response,
                              ErrorPtr error, LastPtr last, ClosurePtr closure) {
    return m_router->call(method, std::move(request), std::move(response), std::move(error),
                          std::move(last), std::move(closure));
}

bool ServiceBase::call_method(const std::string& method, MessagePtr request) {
    return m_router->call(method, std::move(request));
}

bool ServiceBase::call_method(const std::string& method, MessagePtr request, ClosurePtr closure) {
    return m_router->call(method, std::move(request), std::move(closure));
}

// Counts one more call unless a non-zero threshold has already been reached. A call found
// overloaded is not counted, so a decrement belongs only after a false result. Example: with
// threshold 3, a count of 3 gives true and stays 3, while a count of 2 gives false and becomes 3.
// A threshold of 0 never reports overload.
bool ServiceBase::increment_overload(int* count) {
    bool overloaded = false;
    if (m_overload_threshold != 0 && m_overload_count.load() >= m_overload_threshold) {
        overloaded = true;
    } else {
        m_overload_count.fetch_add(1);
    }
    if (count != nullptr) {
        *count = m_overload_count.load();
    }
    return overloaded;
}

bool ServiceBase::is_overload() const {
    return m_overload_threshold != 0 && m_overload_count.load() >= m_overload_threshold;
}

// fetch_sub returns the old value, so subtracting 1 yields the count after the decrement.
int32_t ServiceBase::decrement_overload() { return m_overload_count.fetch_sub(1) - 1; }

// A session is identified by its id together with the listening endpoint's type, ip, port and
// protocol, so equal ids on different listeners count as different sessions.
bool ServiceBase::same_session(const Closure& closure, uint64_t session_id,
                               const Endpoint& endpoint) {
    const Endpoint& own = closure.endpoint();
    return closure.session_id() == session_id &&
           own.communication_type() == endpoint.communication_type() &&
           own.ip() == endpoint.ip() && own.port() == endpoint.port() &&
           own.protocol() == endpoint.protocol();
}

std::string ServiceBase::session_text(const Closure& closure) {
    return ", session: (" + std::to_string(closure.session_id()) + " remote: " +
           closure.remote_ip() + ":" + std::to_string(closure.remote_port()) + ", " +
           closure.service_name() + ", listen: " + endpoint_to_string(closure.endpoint()) + ")";
}

void ServiceBase::on_method_base_subscribe(std::shared_ptr<SubscribeReq> request,
                                           std::shared_ptr<SubscribeRsp> response,
                                           std::shared_ptr<Error> error,
                                           std::shared_ptr<Closure> closure) {
    // An empty topic is answered with InvalidParameter. A repeated subscription from the same
    // session is refused and logged in save_closure, yet it is still answered with the topic here.
    const std::string& topic = request->topic();
    if (topic.empty()) {
        error->set_code(InvalidParameter);
        error->set_message("subscribe failed!");
    } else {
        save_closure(topic, closure);
        response->set_topic(topic);
    }
    // The closure runs in both branches to send the answer, and the copy kept in the topic table
    // stays there for later pushes.
    closure->run();
}

void ServiceBase::on_method_base_unsubscribe(std::shared_ptr<UnsubscribeReq> request,
                                             std::shared_ptr<UnsubscribeRsp> response,
                                             std::shared_ptr<Error> error,
                                             std::shared_ptr<Closure> closure) {
    const std::string& topic = request->topic();
    if (topic.empty()) {
        error->set_code(InvalidParameter);
        error->set_message("subscribe failed!");
    } else {
        // The topic is echoed even when this session held no subscription, so the unsubscribe is
        // answered the same way either way.
        if (remove_closure(topic, closure->session_id(), closure->endpoint())) {
            KEL_LOG_INFO << "remove topic: " << topic << session_text(*closure);
        }
        response->set_topic(topic);
    }
    closure->run();
}

// Each session key gets at most one entry per topic; the key is read before the lock is taken. A
// repeat returns false and leaves the first closure in place.
bool ServiceBase::save_closure(const std::string& topic, std::shared_ptr<Closure> closure) {
    const std::string key = closure->session_unique_key();
    std::lock_guard<std::mutex> lock(m_topic_mutex);
    auto range = m_topic_closures.equal_range(topic);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->session_unique_key() == key) {
            KEL_LOG_WARN << "not allowed to repeat add topic: " << topic << session_text(*closure);
            return false;
        }
    }
    KEL_LOG_INFO << "add topic: " << topic << session_text(*closure);
    m_topic_closures.emplace(topic, std::move(closure));
    return true;
}

bool ServiceBase::remove_closure(const std::string& topic, uint64_t session_id,
                                 const Endpoint& endpoint) {
    std::lock_guard<std::mutex> lock(m_topic_mutex);
    auto range = m_topic_closures.equal_range(topic);
    for (auto it = range.first; it != range.second; ++it) {
        if (same_session(*it->second, session_id, endpoint)) {
            // Only the first matching entry is erased, and the search stops there.
            m_topic_closures.erase(it);
            return true;
        }
    }
    return false;
}

void ServiceBase::publish(const std::string& topic,
                          const std::shared_ptr<google::protobuf::Message>& message,
                          const std::string& group) {
    if (!message || topic.empty()) {
        return;
    }
    // Subscribers are stored under topic or topic.group; for example, topic news with group eu
    // looks up news.eu, while the closure still receives topic and group separately.
    const std::string key = group.empty() ? topic : topic + "." + group;
    std::lock_guard<std::mutex> lock(m_topic_mutex);
    auto range = m_topic_closures.equal_range(key);
    // A closure whose run returns false is erased on the spot, so it drops out of the table. The
    // topic lock is held while every push runs.
    for (auto it = range.first; it != range.second;) {
        if (it->second->run(topic, group, message)) {
            ++it;
        } else {
            it = m_topic_closures.erase(it);
        }
    }
}

// The append takes no lock, and broadcast walks the same vector, so registrations belong before
// any broadcast.
void ServiceBase::register_push_client(PushClient client) {
    m_push_clients.push_back(std::move(client));
}

// Every registered push client gets the topic, group and message, in registration order; the local
// subscriber table is not consulted.
void ServiceBase::broadcast(const std::string& topic,
                            std::shared_ptr<google::protobuf::Message> message,
                            const std::string& group) {
    for (auto& client : m_push_clients) {
        client(topic, group, message);
    }
}

// Parks a response under key for execution_closure to complete later, and either rsp (a single
// answer) or flux (a stream) must be set. A key that is already present returns false and keeps
// the older entry.
bool ServiceBase::save_closure(
    const std::string& key, const std::shared_ptr<google::protobuf::Message>& rsp,
    const std::shared_ptr<Error>& error, std::shared_ptr<bool> last,
    std::shared_ptr<Closure> closure,
    std::shared_ptr<Flux<std::shared_ptr<google::protobuf::Message>>> flux) {
    assert(error);
    assert(rsp || flux);
    auto data = std::make_shared<ClosureData>();
    data->rsp = rsp;
    data->error = error;
    data->closure = std::move(closure);
    data->last = std::move(last);
    data->flux = std::move(flux);
    std::lock_guard<std::mutex> lock(m_closure_mutex);
    return m_closures.emplace(key, std::move(data)).second;
}

bool ServiceBase::execution_closure(const std::string& key, google::protobuf::Message* message,
                                    bool last, const std::string& field) {
    std::lock_guard<std::mutex> lock(m_closure_mutex);
    auto it = m_closures.find(key);
    if (it == m_closures.end()) {
        return false;
    }
    ClosureData& data = *it->second;
    // When field names a non-repeated field of message and the closure carries non-empty
    // authentication data, that data is written into the field first. For example, an int64 field
    // with the text 42 is set to 42, while a non-numeric text throws while the lock is held.
    if (message != nullptr && !field.empty()) {
        const google::protobuf::FieldDescriptor* descriptor =
            message->GetDescriptor()->FindFieldByName(field);
        const std::string& auth = data.closure->authentication_data();
        if (descriptor != nullptr && !auth.empty() && !descriptor->is_repeated()) {
            set_field_from_text(message, descriptor, auth);
        }
    }
    // The shared flag gets this answer's last mark before the closure runs.
    if (data.last) {
        *data.last = last;
    }
    // With rsp, the message is copied in when one is given and the closure runs for every answer.
    // With a flux, answers are only queued, and the closure runs on the last one.
    if (data.rsp) {
        if (message != nullptr) {
            data.rsp->CopyFrom(*message);
        }
        data.closure->run();
    } else if (data.flux) {
        if (message != nullptr) {
            // The message belongs to the caller, so the flux gets its own copy, built from the
            // generated pool by the full type name.
            std::shared_ptr<google::protobuf::Message> copy(
                MethodBase::generate_message(message->GetDescriptor()->full_name()));
            if (copy) {
                copy->CopyFrom(*message);
                data.flux->m_queue.push_back(std::move(copy));
            } else {
                KEL_LOG_WARN << "execution_closure: type " << message->GetDescriptor()->full_name()
                             << " is not in the generated pool, the result is dropped";
            }
        }
        if (last) {
            data.flux->m_last = true;
            data.closure->run();
        }
    }
    // The entry stays until an answer marked last arrives; earlier answers leave it in place for
    // more.
    if (last) {
        m_closures.erase(it);
    }
    return true;
}

// On the failure path, the error is set, any shared last flag is set to true, the closure runs
// once and the entry is dropped, whether it held rsp or flux.
bool ServiceBase::execution_closure(const std::string& key, int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_closure_mutex);
    auto it = m_closures.find(key);
    if (it == m_closures.end()) {
        return false;
    }
    assert(it->second->error);
    it->second->error->set_code(code);
    it->second->error->set_message(text);
    if (it->second->last) {
        *it->second->last = true;
    }
    it->second->closure->run();
    m_closures.erase(it);
    return true;
}

// error must not be null; only its code and message are passed on.
bool ServiceBase::execution_closure(const std::string& key, Error* error) {
    return execution_closure(key, error->code(), error->message());
}

// Parked responses and subscriptions of the closing session are dropped without running their
// closures, and then on_after_disconnect is called. The two locks are taken one after the other,
// never together.
void ServiceBase::on_pre_disconnect(uint64_t session_id, const std::string& service_name,
                                    const Endpoint& endpoint, const std::string& remote_ip,
                                    int remote_port) {
    {
        std::lock_guard<std::mutex> lock(m_closure_mutex);
        for (auto it = m_closures.begin(); it != m_closures.end();) {
            if (it->second->closure && same_session(*it->second->closure, session_id, endpoint)) {
                it = m_closures.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_topic_mutex);
        for (auto it = m_topic_closures.begin(); it != m_topic_closures.end();) {
            if (same_session(*it->second, session_id, endpoint)) {
                it = m_topic_closures.erase(it);
            } else {
                ++it;
            }
        }
    }
    on_after_disconnect(session_id, service_name, endpoint, remote_ip, remote_port);
}

void ServiceBase::on_after_disconnect(uint64_t session_id, const std::string& service_name,
                                      const Endpoint& endpoint, const std::string& remote_ip,
                                      int remote_port) {
    KEL_LOG_WARN << "session: (" << session_id << " remote: " << remote_ip << ":" << remote_port
                 << ", " << service_name << ", listen: " << endpoint_to_string(endpoint)
                 << ") is disconnected.";
}

void ServiceBase::on_method_forward(std::shared_ptr<RpcRelayReq> request,
                                    std::shared_ptr<RpcRelay> response,
                                    std::shared_ptr<Error> error, std::shared_ptr<bool>,
                                    std::shared_ptr<Closure> closure) {
    // The relay needs the target's service and method names from the metadata, so a call without
    // metadata is answered at once with InvalidParameter.
    std::shared_ptr<MetaData> metadata = closure->metadata();
    if (!metadata) {
        error->set_code(InvalidParameter);
        error->set_message("inner_forward: the call carries no metadata");
        closure->run();
        return;
    }
    Option option;
    option.set_tracing_key(metadata->tracing_key());
    option.set_channel_key(metadata->channel_key());
    option.set_serialize_type(metadata->serialize_type());
    option.set_service_type(metadata->service_type());
    // Only the copy, which adds always_service_available to these settings, is passed on; option
    // itself is not used afterwards.
    option.set_relay_mode(true);
    Option forwarded(option);
    forwarded.set_always_service_available(true);

    // runtime() falls back to the default context, so forwarding proceeds even when this service
    // has no runtime of its own.
    Future<Try<RpcRelay>> reply =
        runtime()->forward(metadata->service_name(), metadata->method_name(), request, forwarded);
    // Runs on the thread that completes the relayed call (or here, when it
    // has already completed), once for every reply of a multi-part answer.
    reply.then_impl(nullptr, [response, error, closure](Try<RpcRelay>&& outcome) {
        // A value is copied through as is, without decoding: the serialized bytes, their type name
        // and the last mark.
        if (outcome.has_value()) {
            const RpcRelay& relay = outcome.value();
            response->set_is_last(relay.is_last());
            response->set_serialized_data(relay.serialized_data());
            response->set_type_name(relay.type_name());
        } else if (!outcome.has_exception()) {
            error->set_code(-1);
            error->set_message("inner_forward: the relayed call gave no result");
        } else {
            try {
                std::rethrow_exception(outcome.exception());
            } catch (const std::system_error& e) {
                error->set_code(e.code().value());
                error->set_message(remove_error_suffix(e.code().value(), e.what()));
            } catch (const std::exception& e) {
                error->set_code(-1);
                error->set_message(e.what());
            } catch (...) {
                error->set_code(-1);
                error->set_message("unknown exception");
            }
        }
        // The closure runs after every outcome, so each reply, value or error, reaches the caller.
        closure->run();
    });
}

}  // namespace rpc
}  // namespace kel
