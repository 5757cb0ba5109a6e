#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <google/protobuf/message.h>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"

namespace kel {
namespace rpc {

// The completion handle of one call a service received. The transport side
// that accepted the call (a service channel, an in-process stub) creates it
// and fills in who called and how to answer; the method completes the call
// by running it, on any thread and possibly later (saved closures,
// subscriptions). Shared by everyone who keeps it; the call is answered when
// somebody runs it, not when it is destroyed. No lock of its own: the bound
// functions reach their session safely themselves.
class Closure {
public:
    using DoneFunction = std::function<void()>;
    // (topic, group or empty, message): true when the push was handed to the
    // session, false when the session or its codec is gone.
    using PushFunction = std::function<bool(const std::string&, const std::string&,
                                            std::shared_ptr<google::protobuf::Message>)>;
    using ReleaseFunction = std::function<void()>;
    // (session id, delay in milliseconds).
    using DisconnectFunction = std::function<void(uint64_t, int)>;

    Closure(uint64_t session_id, const std::string& service_name,
            const std::string& authentication_data);
    Closure(const std::string& service_name, const std::string& authentication_data);

    // The done function is `f` bound to `args` (std::bind), usually a member
    // function, a shared pointer to its object and the call's values.
    template <typename F, typename... Args,
              typename = std::enable_if_t<
                  std::is_invocable<std::decay_t<F>&, std::decay_t<Args>&...>::value>>
    explicit Closure(F&& f, Args&&... args)
        : m_done(std::bind(std::forward<F>(f), std::forward<Args>(args)...)) {}

    // Runs the release function when set; an exception from it ends the
    // process (it escapes a destructor).
    ~Closure();

    Closure(const Closure&) = delete;
    Closure& operator=(const Closure&) = delete;

    // Runs the done function when set; may run it again on a later call.
    void run();
    // Runs the push function; true when none is set.
    bool run(const std::string& topic, const std::string& group,
             std::shared_ptr<google::protobuf::Message> message);
    // Asks the session's owner to close the session after `milliseconds`;
    // false, doing nothing, without a disconnect function or a session id.
    bool disconnect(int milliseconds);

    // The service endpoint's ip, ":", its port, ":" and the session id.
    std::string session_unique_key() const;

    void set_done(DoneFunction done) { m_done = std::move(done); }
    void set_push(PushFunction push) { m_push = std::move(push); }
    // The function the destructor runs (the service channel gives back the
    // call's overload count with it).
    void set_release(ReleaseFunction release) { m_on_destroy = std::move(release); }
    void set_disconnect(DisconnectFunction disconnect) { m_disconnect = std::move(disconnect); }

    void set_session_id(uint64_t session_id) { m_session_id = session_id; }
    uint64_t session_id() const { return m_session_id; }
    void set_remote_addr(const std::string& ip, int32_t port) {
        m_remote_ip = ip;
        m_remote_port = port;
    }
    const std::string& remote_ip() const { return m_remote_ip; }
    int32_t remote_port() const { return m_remote_port; }
    // Spelled so by the callers of this interface.
    void set_sevice_name(const std::string& name) { m_service_name = name; }
    const std::string& service_name() const { return m_service_name; }
    void set_authentication_data(const std::string& data) { m_authentication_data = data; }
    // What the caller put in its request; the caller chooses it freely, so it
    // proves nothing about who called.
    const std::string& authentication_data() const { return m_authentication_data; }
    // Whether the call came on a channel that the service's authentication
    // provider verified (false on services without a provider).
    void set_channel_verified(bool verified) { m_channel_verified = verified; }
    bool channel_verified() const { return m_channel_verified; }
    void set_endpoint(const Endpoint& endpoint) { m_endpoint = endpoint; }
    const Endpoint& endpoint() const { return m_endpoint; }
    void set_metadata(std::shared_ptr<MetaData> metadata) { m_metadata = std::move(metadata); }
    std::shared_ptr<MetaData> metadata() const { return m_metadata; }
    void set_data(uint64_t session_id, const std::string& service_name,
                  const std::string& authentication_data) {
        m_session_id = session_id;
        set_data(service_name, authentication_data);
    }
    void set_data(const std::string& service_name, const std::string& authentication_data) {
        m_service_name = service_name;
        m_authentication_data = authentication_data;
    }

    // The four functions are open to the code that builds the closure.
    DoneFunction m_done;
    PushFunction m_push;
    ReleaseFunction m_on_destroy;
    DisconnectFunction m_disconnect;

private:
    uint64_t m_session_id = 0;
    std::string m_service_name;
    std::string m_authentication_data;
    std::string m_remote_ip;
    int32_t m_remote_port = 0;
    bool m_channel_verified = false;
    Endpoint m_endpoint;
    std::shared_ptr<MetaData> m_metadata;
};

}  // namespace rpc
}  // namespace kel
