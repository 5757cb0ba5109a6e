#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace kel {
namespace rpc {
class Server;
}  // namespace rpc
}  // namespace kel

namespace pykel {
namespace rpc {

class Client;

// Python `Server`: a handle on the process-wide framework server. Keeps the
// log and thread settings applied at start, hands clients to the server, starts it,
// waits on it and lets Python register callables for topic messages that
// reach the server's own topic router.
//
// Owned by its Python object; never owns the server, which lives until
// process exit. Methods run on Python threads; calls into the framework
// that may wait for framework locks (or for the server to end) run with the
// interpreter lock released.
class Server {
public:
    explicit Server(const std::string& instance_name);
    ~Server() = default;

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // False for a missing client; otherwise the server's verdict. The
    // client's wrapper loses possession first, and forgets the client when
    // the server refused (and destroyed) it.
    bool add_client(const std::shared_ptr<Client>& stub, bool is_special);
    // Python has no service class: whatever it passes is refused here and
    // never reaches the server.
    bool add_service(const pybind11::object& service);
    void set_log_dir(bool is_console_log, const std::string& log_dir);
    // The worker-pool switches of the configuration record (true: no pool,
    // the work runs on the I/O threads). Set through this wrapper, they hold
    // whatever the configuration file given to `start` says.
    void set_disable_client_multi_thread_cb(bool flag);
    void set_disable_service_multi_thread_cb(bool flag);
    // Reads `conf` (a relative path is taken from the interpreter's folder),
    // lays the thread settings of this wrapper over it and starts the server.
    bool start(const std::string& conf, bool is_auto_set_ps, bool is_auto_set_ns);
    // Blocks, with the interpreter lock released, until the server ends.
    void wait();
    void subscribe(const std::string& topic, const std::string& group_id);
    void unsubscribe(const std::string& topic, const std::string& group_id);
    // `callback` takes one str: the JSON text of each decoded topic message
    // that reaches the server's topic router under `name`. It runs on the
    // framework thread that dispatches the message.
    void register_cb(const std::string& name, pybind11::function callback);
    void unregister_cb(const std::string& name);

private:
    kel::rpc::Server* m_server = nullptr;
    bool m_is_console_log = true;
    std::string m_log_dir;
    // -1: not set here (the file decides), else 0 or 1.
    int m_disable_client_multi_thread_cb = -1;
    int m_disable_service_multi_thread_cb = -1;
};

}  // namespace rpc
}  // namespace pykel
