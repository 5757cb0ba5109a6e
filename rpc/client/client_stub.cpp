/*
 * Runs a client's calls on a service in the same process. message_encode_send_pb checks the method
 * and the request type, registers the call's context under an id made by the codec, and queues the
 * call on the stub's pool. On the pool, inner_invoke runs the method according to its calling
 * form. The done functions it sets then feed results back through on_customized_message, the
 * client's ordinary reply path. Queued tasks and done functions hold the stub only weakly, and
 * t_worker_of stops stop and the destructor from joining the pool from one of its own workers.
 */
#include "rpc/client/client_stub.h"

#include <thread>
#include <utility>

#include "core/log/log.h"
#include "rpc/runtime_context.h"
#include "rpc/closure.h"
#include "rpc/codec/common/codec.h"
#include "rpc/ext/service_base.h"
#include "rpc/metrics/metrics.h"
#include "rpc/tracing/consumer.h"
#include "rpc/tracing/local_storage.h"

namespace kel {
namespace rpc {

// Null on every thread until a task of some stub sets it, and put back when that task ends.
thread_local const ClientStub* ClientStub::t_worker_of = nullptr;

namespace {

// The request type a method expects, by its calling form; empty when the
// descriptor names none.
const std::string& expected_request_type(const MethodDescriptor& descriptor) {
    // Fire-and-forget and closure methods are checked against the push type name; every other form
    // is checked against the request type name.
    if (descriptor.method_type == MethodDescriptor::kMethodFireForget ||
        descriptor.method_type == MethodDescriptor::kMethodClosure) {
        return descriptor.push_type_name;
    }
    return descriptor.req_type_name;
}

}  // namespace

ClientStub::ClientStub(Client* client, int thread_num) : ClientChannel(client) {
    m_is_stub = true;
    m_codec = generate_stub_codec(kProtocolDummy, codec_context());
    // A thread_num of zero or below still gives one worker, so -3 makes a pool of size 1.
    m_pool = std::make_shared<kel::util::base::ThreadPool>(
        static_cast<size_t>(thread_num > 0 ? thread_num : 1), false);
}

ClientStub::~ClientStub() {
    // Stops and joins the workers first: no queued call runs on a stub being
    // destroyed. The last reference may go on one of those workers, at the
    // end of its task: it cannot join itself, so another thread does.
    std::shared_ptr<kel::util::base::ThreadPool> pool = std::move(m_pool);
    // Off the pool, the local pool is released when this destructor returns, on the destroying
    // thread.
    if (t_worker_of == this) {
        std::thread([pool = std::move(pool)]() mutable { pool.reset(); }).detach();
    }
}

void ClientStub::stop() {
    // Waiting from a worker would wait for the very task it runs. m_pool is null only after the
    // destructor has moved it out.
    if (t_worker_of != this && m_pool) {
        m_pool->wait();
    }
}

void ClientStub::queue(std::string method, std::shared_ptr<MethodDescriptor> descriptor,
                       std::string authentication_data,
                       std::shared_ptr<google::protobuf::Message> request, uint64_t id) {
    // A weak reference keeps the queued task from extending the stub's life; a task that runs
    // after the stub is gone does nothing.
    std::weak_ptr<ClientChannel> weak = weak_from_this();
    // Runs on a worker of the pool.
    m_pool->insert([weak, method = std::move(method), descriptor = std::move(descriptor),
                    auth = std::move(authentication_data), request = std::move(request), id]() {
        const ClientStub* previous = t_worker_of;
        {
            // self is released at the end of the inner block while t_worker_of still names this
            // stub, so a destructor set off by that release sees that it runs on its own worker.
            auto self = std::static_pointer_cast<ClientStub>(weak.lock());
            if (self) {
                t_worker_of = self.get();
                self->inner_invoke(method, descriptor, auth, request, id);
            }
        }
        t_worker_of = previous;
    });
}

bool ClientStub::message_encode_send_pb(const std::string& method, const Option& option,
                                        std::shared_ptr<google::protobuf::Message> request,
                                        std::string& error,
                                        std::shared_ptr<RequestContext> context) {
    // The same id keys the pending context, the tracing span and every reply delivered for this
    // call.
    const uint64_t id = m_codec->gen_id(option.timeout_interval(), option.is_blocked());
    const std::string where = "method [" + method + "], service [" + m_service_name + "], id [" +
                              std::to_string(id) + "]";
    // A request passes the type check when there is no descriptor, no request or no expected type
    // name; otherwise its full protobuf name must equal the expected one.
    std::shared_ptr<MethodDescriptor> descriptor =
        m_service != nullptr ? m_service->find_method_by_name(method) : nullptr;
    // The service's handler reads the request as the type it registered.
    const bool type_ok =
        !descriptor || !request || expected_request_type(*descriptor).empty() ||
        request->GetDescriptor()->full_name() == expected_request_type(*descriptor);

    // Without a context nothing waits for a reply. The call is only checked and queued, no id is
    // registered, and metrics and tracing are skipped.
    if (!context) {
        if (!descriptor || !type_ok) {
            error = "send_pb failed: " + where;
            kel::util::unified_out::error_out("%s", error.c_str());
            return false;
        }
        queue(method, descriptor, std::string(), request, id);
        return true;
    }

    // Counted before any check, so sends that fail below are counted too.
    if (const std::shared_ptr<metrics::Metrics>& registry = m_runtime->metrics(); registry) {
        registry->increment_total_num(m_service_name, method, false);
    }
    std::string tracing_key = option.tracing_key();
    // An option without a tracing key falls back to the key carried by the calling thread.
    if (tracing_key.empty()) {
        tracing_key = local_thread::tls.tracing_key;
    }
    m_tracing->start_tracing(tracing_key, option.open_tracing(), m_service_name, method, id,
                             Endpoint::default_instance());
    // Each failure ends the tracing span with its own code and the error text before returning
    // false.
    if (m_service == nullptr) {
        error = "send_pb failed: " + where;
        kel::util::unified_out::error_out("%s", error.c_str());
        m_tracing->finish_tracing(id, 1, error);
        return false;
    }
    if (!descriptor) {
        error = "send failed: " + where;
        kel::util::unified_out::error_out("%s", error.c_str());
        m_tracing->finish_tracing(id, 2, error);
        return false;
    }
    // The context must be registered before any reply, because reply_error and the done functions
    // complete it by id. So a wrong request type still returns true, and the caller receives
    // InvalidParameter through the usual reply path.
    context->m_id = id;
    {
        std::lock_guard<std::recursive_mutex> lock(m_pending_mutex);
        m_pending.emplace(id, context);
    }
    if (!type_ok) {
        reply_error(id, InvalidParameter,
                    "request type " + request->GetDescriptor()->full_name() + " is not " +
                        expected_request_type(*descriptor) + ", " + where);
        return true;
    }
    queue(method, descriptor, option.authentication_data(), request, id);
    return true;
}

void ClientStub::reply_error(uint64_t id, ErrorCode code, const std::string& text) {
    auto error = std::make_shared<Error>();
    error->set_code(code);
    error->set_message(text);
    // true marks this as the last reply for the id.
    on_customized_message(std::shared_ptr<google::protobuf::Message>(std::move(error)), id, true);
}

void ClientStub::inner_invoke(const std::string& method,
                              std::shared_ptr<MethodDescriptor> descriptor,
                              const std::string& authentication_data,
                              std::shared_ptr<google::protobuf::Message> request, uint64_t id) {
    std::weak_ptr<ClientChannel> weak = weak_from_this();
    // Done functions run wherever the service runs the closure, perhaps
    // after the stub is gone: they reach it only while it lives.
    auto stub_of = [](const std::weak_ptr<ClientChannel>& w) {
        return std::static_pointer_cast<ClientStub>(w.lock());
    };
    try {
        switch (descriptor->method_type) {
            // No done function is set here, so this stub delivers no reply for the id.
            case MethodDescriptor::kMethodClosure: {
                auto closure = std::make_shared<Closure>(m_service_name, authentication_data);
                m_service->call_method(method, request, closure);
                break;
            }
            case MethodDescriptor::kMethodFireForget:
                m_service->call_method(method, request);
                break;
            case MethodDescriptor::kMethodMulti:
                // With a response type, the service fills one message per done call and sets
                // *last; without one, it fills a Flux of messages.
                if (!descriptor->rsp_type_name.empty()) {
                    std::shared_ptr<google::protobuf::Message> response(
                        m_service->generate_response_message(descriptor));
                    if (!response) {
                        reply_error(id, DecodeFail,
                                    "no response type " + descriptor->rsp_type_name);
                        break;
                    }
                    auto error = std::make_shared<Error>();
                    // Shared so that the done function reads the value the service stored, not the
                    // false set here.
                    auto last = std::make_shared<bool>(false);
                    auto closure = std::make_shared<Closure>(m_service_name, authentication_data);
                    closure->set_done([weak, stub_of, id, response, error, last]() {
                        if (auto stub = stub_of(weak)) {
                            stub->on_serv_done_multi(id, response, error, last);
                        }
                    });
                    m_service->call_method(method, request, response, error, last, closure);
                } else {
                    auto flux =
                        std::make_shared<Flux<std::shared_ptr<google::protobuf::Message>>>();
                    auto error = std::make_shared<Error>();
                    auto closure = std::make_shared<Closure>(m_service_name, authentication_data);
                    closure->set_done([weak, stub_of, id, flux, error]() {
                        if (auto stub = stub_of(weak)) {
                            stub->on_serv_done_flux(id, flux, error);
                        }
                    });
                    m_service->call_method(method, request, flux, error, closure);
                }
                break;
            default: {
                std::shared_ptr<google::protobuf::Message> response(
                    m_service->generate_response_message(descriptor));
                if (!response) {
                    reply_error(id, DecodeFail, "no response type " + descriptor->rsp_type_name);
                    break;
                }
                auto error = std::make_shared<Error>();
                auto closure = std::make_shared<Closure>(m_service_name, authentication_data);
                closure->set_done([weak, stub_of, id, response, error]() {
                    if (auto stub = stub_of(weak)) {
                        stub->on_serv_done(id, response, error);
                    }
                });
                m_service->call_method(method, request, response, error, closure);
                break;
            }
        }
    } catch (const std::exception& e) {
        // An escaping exception would end the worker: the caller gets it.
        KEL_LOG_ERROR << "method [" << method << "] of service [" << m_service_name
                      << "] threw: " << e.what();
        // Also covers the DecodeFail cases above, which reply and break without throwing.
        reply_error(id, ThrowInMethod, e.what());
    }
}

void ClientStub::on_serv_done(uint64_t id, std::shared_ptr<google::protobuf::Message> response,
                              std::shared_ptr<Error> error) {
    // A zero code delivers the response; any other code delivers the Error itself. Both count as
    // the final reply.
    if (error->code() == 0) {
        on_customized_message(std::move(response), id, true);
    } else {
        on_customized_message(std::shared_ptr<google::protobuf::Message>(std::move(error)), id,
                              true);
    }
}

void ClientStub::on_serv_done_multi(uint64_t id,
                                    std::shared_ptr<google::protobuf::Message> response,
                                    std::shared_ptr<Error> error, std::shared_ptr<bool> last) {
    if (error->code() == 0) {
        // *last tells the reply path whether more replies may follow for this id; an error always
        // ends the call.
        on_customized_message(std::move(response), id, *last);
    } else {
        on_customized_message(std::shared_ptr<google::protobuf::Message>(std::move(error)), id,
                              true);
    }
}

void ClientStub::on_serv_done_flux(
    uint64_t id, std::shared_ptr<Flux<std::shared_ptr<google::protobuf::Message>>> flux,
    std::shared_ptr<Error> error) {
    if (error->code() != 0) {
        on_customized_message(std::shared_ptr<google::protobuf::Message>(std::move(error)), id,
                              true);
        return;
    }
    auto& messages = flux->queue();
    // An empty flux completes nothing, so the call stays pending after this done call.
    if (messages.empty()) {
        KEL_LOG_WARN << "flux of id " << id << " ran without a message, nothing delivered";
        return;
    }
    const size_t n = messages.size();
    // With three queued messages, the first two go out with last false and the third carries
    // flux->is_last().
    for (size_t i = 0; i + 1 < n; ++i) {
        on_customized_message(messages[i], id, false);
    }
    on_customized_message(messages[n - 1], id, flux->is_last());
    // Cleared so that a later done call on the same flux does not send these messages again.
    flux->clear();
}

}  // namespace rpc
}  // namespace kel
