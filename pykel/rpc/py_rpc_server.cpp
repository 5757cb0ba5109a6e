#include "pykel/rpc/py_rpc_server.h"

#include <utility>

#include "core/fs/path.h"
#include "core/json/pbjson/pbjson.h"
#include "core/log/log.h"
#include "pykel/rpc/py_callback.h"
#include "pykel/rpc/py_rpc_client.h"
#include "rpc/global_conf.h"
#include "rpc/server.h"

namespace py = pybind11;

namespace pykel {
namespace rpc {
namespace {

using MessagePtr = std::shared_ptr<google::protobuf::Message>;

// The server's own router of decoded topic messages that no service and no
// client took; it takes its own lock, as registration may race with
// dispatch threads.
bool add_push_handler(kel::rpc::Server& server, const std::string& name,
                      std::function<void(MessagePtr)> handler) {
    return server.register_push_handler(name, std::move(handler));
}

void remove_push_handler(kel::rpc::Server& server, const std::string& name) {
    server.unregister_push_handler(name);
}

}  // namespace

Server::Server(const std::string& instance_name)
    : m_server(kel::rpc::Server::instance(instance_name, 0, nullptr)) {}

bool Server::add_client(const std::shared_ptr<Client>& stub, bool is_special) {
    if (m_server == nullptr || !stub) {
        return false;
    }
    // The wrapper holds no client while the server decides: a refused client
    // is destroyed by the server and must not be reached afterwards.
    kel::rpc::Client* client = stub->detach_for_transfer();
    if (client == nullptr) {
        return false;
    }
    bool accepted = false;
    {
        // The server takes its client lock, under which topic callbacks run.
        py::gil_scoped_release unlock;
        accepted = m_server->add_client(client, is_special);
    }
    stub->settle_transfer(client, accepted);
    return accepted;
}

bool Server::add_service(const py::object& service) {
    KEL_LOG_WARN << "add_service: Python has no service objects, "
                 << (service.is_none() ? "None" : "the argument") << " refused";
    return false;
}

void Server::set_log_dir(bool is_console_log, const std::string& log_dir) {
    m_is_console_log = is_console_log;
    m_log_dir = log_dir;
}

void Server::set_disable_client_multi_thread_cb(bool flag) {
    m_disable_client_multi_thread_cb = flag ? 1 : 0;
}

void Server::set_disable_service_multi_thread_cb(bool flag) {
    m_disable_service_multi_thread_cb = flag ? 1 : 0;
}

bool Server::start(const std::string& conf, bool is_auto_set_ps, bool is_auto_set_ns) {
    if (m_server == nullptr) {
        return false;
    }
    if (m_server->is_started()) {
        return true;
    }
    const bool is_console_log = m_is_console_log;
    const std::string log_dir = m_log_dir;
    const int disable_client_cb = m_disable_client_multi_thread_cb;
    const int disable_service_cb = m_disable_service_multi_thread_cb;
    py::gil_scoped_release unlock;
    m_server->set_log_dir(is_console_log, log_dir);
    if (disable_client_cb < 0 && disable_service_cb < 0) {
        return m_server->start(conf, is_auto_set_ps, is_auto_set_ns);
    }
    // As the server reads a file itself, then this wrapper's settings over it.
    kel::rpc::GlobalConf settings(*m_server->get_conf());
    if (!kel::rpc::read_global_conf(conf, &settings)) {
        const std::string path = kel::util::Path(conf).root().empty()
                                     ? kel::util::get_current_module_path() + conf
                                     : conf;
        KEL_LOG_WARN << "load: (" << path << ") failed, use default global_conf.";
    }
    if (disable_client_cb >= 0) {
        settings.disable_client_multi_thread_cb = disable_client_cb != 0;
    }
    if (disable_service_cb >= 0) {
        settings.disable_service_multi_thread_cb = disable_service_cb != 0;
    }
    return m_server->start(&settings, is_auto_set_ps, is_auto_set_ns);
}

void Server::wait() {
    if (m_server == nullptr) {
        return;
    }
    py::gil_scoped_release unlock;
    m_server->wait();
}

void Server::subscribe(const std::string& topic, const std::string& group_id) {
    if (m_server == nullptr) {
        return;
    }
    py::gil_scoped_release unlock;
    m_server->subscribe(topic, group_id);
}

void Server::unsubscribe(const std::string& topic, const std::string& group_id) {
    if (m_server == nullptr) {
        return;
    }
    py::gil_scoped_release unlock;
    m_server->unsubscribe(topic, group_id);
}

void Server::register_cb(const std::string& name, py::function callback) {
    if (m_server == nullptr) {
        return;
    }
    PyCallback cb(std::move(callback), "server topic " + name);
    // Runs on the thread that dispatches the topic message (a bus worker, a
    // server I/O thread, a client's I/O thread or reply worker). Bytes
    // fields are written raw, so the text need not be UTF-8.
    auto handler = [cb](MessagePtr message) {
        std::string json;
        kel::util::pbjson::pb2json(message.get(), json, true, true);
        if (!python_alive()) {
            return;
        }
        py::gil_scoped_acquire gil;
        py::str text;
        try {
            text = to_py_str(json);
        } catch (py::error_already_set& e) {
            KEL_LOG_ERROR << "server topic callback: " << e.what();
            return;
        }
        cb(text);
    };
    py::gil_scoped_release unlock;
    add_push_handler(*m_server, name, std::move(handler));
}

void Server::unregister_cb(const std::string& name) {
    if (m_server == nullptr) {
        return;
    }
    py::gil_scoped_release unlock;
    remove_push_handler(*m_server, name);
}

}  // namespace rpc
}  // namespace pykel
