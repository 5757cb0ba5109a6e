#pragma once

#include <memory>
#include <set>
#include <string>

#include <pybind11/pybind11.h>

#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {
class Authenticator;
class Client;
}  // namespace rpc
}  // namespace kel

namespace pykel {
namespace rpc {

// Python `Client`: creates one framework client and owns it until
// `Server.add_client` hands it to the server; lets Python register
// callables for topic messages routed to that client.
//
// Owned by its Python object (shared holder). Its methods run on Python
// threads: wrapper state is touched only with the interpreter lock held,
// and calls into the framework that may wait for framework locks run with
// the lock released. Every method does nothing (or returns false) once the
// wrapper holds no client.
class Client {
public:
    // `channel_num` must lie in 1 to 63 (std::invalid_argument otherwise).
    Client(const std::string& name, bool need_ns, int channel_num, int blocked_channel_index,
           kel::rpc::LoadBalanceType load_balance,
           const std::shared_ptr<kel::rpc::Authenticator>& auth);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void lose_possession() { m_possession = false; }
    // The framework client, not owned by the caller; null without one.
    kel::rpc::Client* get() const { return m_client; }

    // Hand-over to the server: the wrapper gives up possession and holds no
    // client while the server decides; `settle` records the decision (an
    // accepted client is used again, a refused one was destroyed by the
    // server and is forgotten).
    kel::rpc::Client* detach_for_transfer();
    void settle_transfer(kel::rpc::Client* client, bool accepted);

    void append_endpoint(const kel::rpc::Endpoint& endpoint);
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);
    // `callback` takes one str: the Base64 text of the message bytes of each
    // topic message routed to this client under `name`. It runs on the
    // framework thread that dispatches the message.
    void register_cb(const std::string& name, pybind11::function callback);
    void unregister_cb(const std::string& name);
    void set_used_verbose_log(bool used);
    // Waits for the authentication of `endpoint` (port 0: every endpoint
    // that requires it) with the interpreter lock released.
    bool sync_auth(const kel::rpc::Endpoint& endpoint);
    // `callback` takes one ClientChannel; it runs on the I/O thread that
    // completed each new connection of the client.
    void set_on_create_channel(pybind11::function callback);

private:
    kel::rpc::Client* m_client = nullptr;
    bool m_possession = false;
    std::set<std::string> m_cb_names;
};

}  // namespace rpc
}  // namespace pykel
