// The three routes from a frame to user code: a method of the service's
// registry (invoke), the service base's relay method (invoke_forward) and a
// method of the channel's authentication provider (invoke_auth). Each runs
// on the thread that routes the frame; the handler completes the call
// through the closure, on any thread, at any time.

#include <exception>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "rpc/authenticator/auth_provider.h"
#include "rpc/closure.h"
#include "rpc/ext/flux.h"
#include "rpc/ext/method_descriptor.h"
#include "rpc/ext/service_base.h"
#include "rpc/rpc_exception.h"
#include "rpc/service/service.h"
#include "rpc/service/service_channel.h"

namespace kel {
namespace rpc {

namespace {

// Empty request and response messages of one method, to copy from: the
// generated pool's look-up by type name takes a lock, so each thread keeps
// the prototypes of the methods it has served. Keyed by the descriptor,
// which the entry keeps alive (so its address is never reused meanwhile).
struct Prototypes {
    std::shared_ptr<MethodDescriptor> descriptor;
    // Null when the base generates no message for the method; fresh then yields null, and invoke
    // turns a null request into ThrowInMethod.
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;
};

// Looks the descriptor up in this thread's cache and, on a miss, builds both prototypes from the
// base and stores them. The returned reference stays valid across later insertions, because
// unordered_map keeps its elements in place on rehash, but not past the next clear on the same
// thread.
const Prototypes& prototypes_of(const ServiceBase& base,
                                const std::shared_ptr<MethodDescriptor>& descriptor) {
    thread_local std::unordered_map<const MethodDescriptor*, Prototypes> cache;
    auto it = cache.find(descriptor.get());
    if (it != cache.end()) {
        return it->second;
    }
    // The cache is bounded by dropping it whole. The 4097th distinct method served on a thread
    // clears all 4096 entries and restarts with one, which also releases the descriptors those
    // entries kept alive.
    if (cache.size() >= 4096) {
        cache.clear();
    }
    Prototypes entry;
    entry.descriptor = descriptor;
    entry.request.reset(base.generate_message(descriptor));
    entry.response.reset(base.generate_response_message(descriptor));
    return cache.emplace(descriptor.get(), std::move(entry)).first->second;
}

// A new empty message like the prototype; null without one.
ServiceChannel::MessagePtr fresh(const std::unique_ptr<google::protobuf::Message>& prototype) {
    // New() gives an empty message of the prototype's exact type, owned by the returned shared
    // pointer.
    return ServiceChannel::MessagePtr(prototype ? prototype->New() : nullptr);
}

}  // namespace

// Copies what the channel recorded when it was made (endpoint, peer, session id) plus the frame's
// authentication data. The verified flag is false when the channel has no provider, whereas
// is_verified answers true in that case.
void ServiceChannel::setup_closure(Closure& closure, const MetaData& meta) const {
    closure.set_endpoint(m_endpoint);
    closure.set_remote_addr(m_remote_ip, m_remote_port);
    closure.set_data(m_session_id, m_service->full_name(), meta.authentication_data());
    closure.set_channel_verified(m_auth_provider && m_auth_provider->is_verified());
    // The disconnect function captures the raw service pointer, not the channel, so a closure kept
    // by user code never holds the channel alive.
    Service* service = m_service;
    closure.set_disconnect(
        [service](uint64_t session_id, int delay) { service->disconnect(session_id, delay); });
}

void ServiceChannel::hand_count_to(Closure& closure) const {
    // The closure keeps the service base alive until it gives the count back.
    std::shared_ptr<ServiceBase> base = m_service->get_service();
    closure.set_release([base] { base->decrement_overload(); });
    // Tells the routing service that this frame's count now belongs to the closure, so the count
    // is not given back twice.
    s_count_taken = true;
}

// Resolves the method by name, throwing NoSuchMethod for an unknown one. It then builds the
// request and dispatches on the method type, giving each kind of call a closure bound to the
// matching completion function of this channel.
bool ServiceChannel::invoke(std::shared_ptr<CommMessage> frame, std::shared_ptr<MetaData> meta_ptr) {
    const MetaData& meta = *meta_ptr;
    const std::shared_ptr<ServiceBase>& base = m_service->get_service();
    const std::string& name = meta.method_name();
    std::shared_ptr<MethodDescriptor> descriptor = base->find_method_by_name(name);
    if (!descriptor) {
        throw kel_exception(NoSuchMethod, "not find method [" + name + "]");
    }

    const Prototypes& prototypes = prototypes_of(*base, descriptor);
    MessagePtr request;
    // With f2m the codec decodes into a fresh message of the method's type. The frame body is then
    // released, since the decoded request no longer needs the raw bytes.
    if (m_codec->f2m) {
        request = fresh(prototypes.request);
        if (!request) {
            throw kel_exception(ThrowInMethod, name + ", detail:generate_message failed");
        }
        m_codec->f2m(frame, *request);
        m_codec->release_body(*frame);
    } else {
        request = frame->message;
        // A codec without f2m hands its own message on: it must be the type
        // the method takes, never cast to another.
        if (prototypes.request && request &&
            request->GetDescriptor() != prototypes.request->GetDescriptor()) {
            throw kel_exception(DecodeFail, "request of method [" + name + "] is " +
                                                request->GetDescriptor()->full_name() + ", the method takes " +
                                                prototypes.request->GetDescriptor()->full_name());
        }
    }
    // Drops this function's hold on the frame before user code runs, so the frame does not live
    // for the call's duration.
    frame.reset();

    const int type = descriptor->method_type;
    try {
        switch (type) {
            // The closure gets only the caller data; no completion function of this channel and no
            // metadata are bound to it.
            case MethodDescriptor::kMethodClosure: {
                auto closure =
                    std::make_shared<Closure>(m_session_id, m_service->full_name(),
                                              meta.authentication_data());
                setup_closure(*closure, meta);
                // The release function must be set before call_method, because the handler may
                // complete the closure, on any thread, before call_method returns.
                hand_count_to(*closure);
                return base->call_method(name, std::move(request), std::move(closure));
            }
            case MethodDescriptor::kMethodFireForget: {
                const bool found = base->call_method(name, std::move(request));
                // No closure: the call ends here, found or not.
                base->decrement_overload();
                // The count is given back right here; setting the flag keeps the service from
                // giving it back a second time.
                s_count_taken = true;
                return found;
            }
            case MethodDescriptor::kMethodMulti:
                // A multi method without a response type name streams through a flux that
                // on_serv_done_flux drains. Otherwise, each reply reuses one response message, and
                // the shared `last` flag tells on_serv_done_multi which reply ends the call.
                if (descriptor->rsp_type_name.empty()) {
                    auto error = std::make_shared<Error>();
                    auto flux = std::make_shared<Flux<MessagePtr>>();
                    auto closure = std::make_shared<Closure>(&ServiceChannel::on_serv_done_flux,
                                                             shared_from_this(), meta_ptr, flux,
                                                             error);
                    setup_closure(*closure, meta);
                    hand_count_to(*closure);
                    return base->call_method(name, std::move(request), std::move(flux),
                                             std::move(error), std::move(closure));
                } else {
                    auto error = std::make_shared<Error>();
                    MessagePtr response = fresh(prototypes.response);
                    auto last = std::make_shared<bool>(false);
                    auto closure = std::make_shared<Closure>(&ServiceChannel::on_serv_done_multi,
                                                             shared_from_this(), meta_ptr,
                                                             response, error, last);
                    setup_closure(*closure, meta);
                    hand_count_to(*closure);
                    return base->call_method(name, std::move(request), std::move(response),
                                             std::move(error), std::move(last),
                                             std::move(closure));
                }
            default: {
                auto error = std::make_shared<Error>();
                MessagePtr response = fresh(prototypes.response);
                auto closure = std::make_shared<Closure>(&ServiceChannel::on_serv_done,
                                                         shared_from_this(), meta_ptr, response,
                                                         error);
                setup_closure(*closure, meta);
                if (type == MethodDescriptor::kMethodSubscribe) {
                    // The push function holds the channel weakly, so a subscription kept by the
                    // handler does not keep a closed connection's channel alive. Once the channel
                    // is gone, a push answers false.
                    std::weak_ptr<ServiceChannel> self = weak_from_this();
                    closure->set_push([self](const std::string& topic, const std::string& group,
                                             MessagePtr message) {
                        std::shared_ptr<ServiceChannel> channel = self.lock();
                        return channel && channel->on_serv_push(topic, group, std::move(message));
                    });
                }
                hand_count_to(*closure);
                return base->call_method(name, std::move(request), std::move(response),
                                         std::move(error), std::move(closure));
            }
        }
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        const ErrorCode code =
            type == MethodDescriptor::kMethodFireForget ? ThrowInMethod : ThrowInMethodClosure;
        throw kel_exception(code, name + ", detail:" + e.what());
    }
}

// Hands the whole frame, converted by the codec into a relay request, to the base's
// "inner_forward" method as a multi-reply call whose replies are RpcRelay messages.
bool ServiceChannel::invoke_forward(std::shared_ptr<CommMessage> frame, std::shared_ptr<MetaData> meta_ptr) {
    const MetaData& meta = *meta_ptr;
    auto request = std::make_shared<RpcRelayReq>();
    m_codec->frame_to_relay(std::move(frame), request.get());

    const std::shared_ptr<ServiceBase>& base = m_service->get_service();
    auto error = std::make_shared<Error>();
    auto response = std::make_shared<RpcRelay>();
    auto last = std::make_shared<bool>(false);
    auto closure = std::make_shared<Closure>(&ServiceChannel::on_serv_done_multi,
                                             shared_from_this(), meta_ptr,
                                             MessagePtr(response), error, last);
    setup_closure(*closure, meta);
    // Unlike invoke, the closure also gets the metadata itself, so the relay handler can read the
    // frame's original routing data.
    closure->set_metadata(meta_ptr);
    hand_count_to(*closure);
    try {
        return base->call_method("inner_forward", std::move(request), std::move(response),
                                 std::move(error), std::move(last), std::move(closure));
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        // Errors are named by the frame's method name, not by "inner_forward", so the caller sees
        // the method it asked for.
        throw kel_exception(ThrowInMethodClosure, meta.method_name() + ", detail:" + e.what());
    }
}

// Requires a non-null authentication provider, which is dereferenced at once. An unknown method
// answers Unverified instead of NoSuchMethod.
bool ServiceChannel::invoke_auth(std::shared_ptr<CommMessage> frame, std::shared_ptr<MetaData> meta_ptr) {
    const MetaData& meta = *meta_ptr;
    const std::string& name = meta.method_name();
    std::shared_ptr<MethodDescriptor> descriptor = m_auth_provider->find_method_by_name(name);
    if (!descriptor) {
        throw kel_exception(Unverified, "not find method [" + name + "]");
    }
    MessagePtr request;
    if (m_codec->f2m) {
        request.reset(m_auth_provider->generate_message(descriptor));
        if (!request) {
            throw kel_exception(AuthFail,
                                "ThrowInMethod " + name + ", detail:generate_message failed");
        }
        // Unlike invoke, the frame body is not released here; it goes away with the frame when
        // this function's reference is reset.
        m_codec->f2m(frame, *request);
    } else {
        request = frame->message;
    }
    frame.reset();

    auto error = std::make_shared<Error>();
    MessagePtr response(m_auth_provider->generate_response_message(descriptor));
    // The frame of an unverified channel was never counted: no release.
    auto closure = std::make_shared<Closure>(&ServiceChannel::on_serv_done, shared_from_this(),
                                             meta_ptr, response, error);
    // hand_count_to is not called, so no release function is set and s_count_taken is left as it
    // stands.
    setup_closure(*closure, meta);
    closure->set_metadata(meta_ptr);
    // Credentials are checked by the provider's verify_credential, which completes through
    // on_serv_done like an ordinary request-response call.
    try {
        return m_auth_provider->verify_credential(name, std::move(request), std::move(response),
                                                  std::move(error), std::move(closure));
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        // Exceptions other than system_error become AuthFail, prefixed "ThrowInMethodClosure:"
        // with the method name.
        throw kel_exception(AuthFail, "ThrowInMethodClosure: " + name + ", detail:" + e.what());
    }
}

}  // namespace rpc
}  // namespace kel
