#include "pykel/rpc/py_rpc_client.h"

#include <stdexcept>
#include <utility>

#include "core/log/log.h"
#include "pykel/rpc/py_callback.h"
#include "pykel/rpc/topic_payload.h"
#include "rpc/authenticator/authenticator.h"
#include "rpc/client/client.h"

namespace py = pybind11;

namespace pykel {
namespace rpc {
namespace {

// The framework client's router of pushed topic messages, which takes its
// own lock: registration may race with dispatch threads. Routing hands a
// Python handler the raw bytes of a topic message.
bool add_push_handler(kel::rpc::Client& client, const std::string& name,
                      std::function<void(const std::string&)> handler) {
    return client.register_push_handler(name, std::move(handler));
}

void remove_push_handler(kel::rpc::Client& client, const std::string& name) {
    client.unregister_push_handler(name);
}

}  // namespace

Client::Client(const std::string& name, bool need_ns, int channel_num, int blocked_channel_index,
               kel::rpc::LoadBalanceType load_balance,
               const std::shared_ptr<kel::rpc::Authenticator>& auth) {
    // The framework client asserts this range; refuse before it aborts the process.
    if (channel_num < 1 || channel_num > 63) {
        throw std::invalid_argument("channel_num must be 1 to 63, got " +
                                    std::to_string(channel_num));
    }
    m_client = new kel::rpc::Client(name, need_ns, channel_num, blocked_channel_index,
                                    load_balance, auth, 0);
    m_possession = true;
}

Client::~Client() {
    if (m_client == nullptr || !m_possession) {
        return;
    }
    kel::rpc::Client* client = m_client;
    m_client = nullptr;
    // Destroying the client joins its connections, whose threads may be
    // waiting for the interpreter lock inside a callback.
    if (PyGILState_Check() != 0) {
        py::gil_scoped_release unlock;
        delete client;
    } else {
        delete client;
    }
}

kel::rpc::Client* Client::detach_for_transfer() {
    kel::rpc::Client* client = m_client;
    m_possession = false;
    m_client = nullptr;
    return client;
}

void Client::settle_transfer(kel::rpc::Client* client, bool accepted) {
    m_client = accepted ? client : nullptr;
}

void Client::append_endpoint(const kel::rpc::Endpoint& endpoint) {
    if (m_client == nullptr) {
        return;
    }
    const kel::rpc::Endpoint copy(endpoint);
    py::gil_scoped_release unlock;
    m_client->append_endpoint(copy, std::string());
}

void Client::subscribe(const std::string& topic) {
    if (m_client == nullptr) {
        return;
    }
    py::gil_scoped_release unlock;
    m_client->subscribe(topic);
}

void Client::unsubscribe(const std::string& topic) {
    if (m_client == nullptr) {
        return;
    }
    py::gil_scoped_release unlock;
    m_client->unsubscribe(topic);
}

void Client::register_cb(const std::string& name, py::function callback) {
    if (m_client == nullptr || !m_cb_names.insert(name).second) {
        return;
    }
    PyCallback cb(std::move(callback), "client topic " + name);
    // Runs on the thread that dispatches the topic message (an I/O thread or
    // reply worker of the client, a bus worker, a server I/O thread).
    auto handler = [cb](const std::string& data) {
        std::string text;
        if (topic_payload_base64(data, text)) {
            cb(text);
        }
    };
    py::gil_scoped_release unlock;
    add_push_handler(*m_client, name, std::move(handler));
}

void Client::unregister_cb(const std::string& name) {
    if (m_client == nullptr) {
        return;
    }
    m_cb_names.erase(name);
    py::gil_scoped_release unlock;
    remove_push_handler(*m_client, name);
}

void Client::set_used_verbose_log(bool used) {
    if (m_client != nullptr) {
        m_client->set_used_verbose_log(used);
    }
}

bool Client::sync_auth(const kel::rpc::Endpoint& endpoint) {
    if (m_client == nullptr) {
        return false;
    }
    const kel::rpc::Endpoint copy(endpoint);
    py::gil_scoped_release unlock;
    return m_client->sync_auth(copy);
}

void Client::set_on_create_channel(py::function callback) {
    if (m_client == nullptr) {
        return;
    }
    PyCallback cb(std::move(callback), "client channel creation");
    // Runs on the I/O thread that completed the connection. The channel is
    // converted under the interpreter lock; the Python object shares the
    // channel while Python holds it.
    std::function<void(kel::rpc::ClientChannel*)> handler = [cb](kel::rpc::ClientChannel* channel) {
        cb(channel);
    };
    py::gil_scoped_release unlock;
    m_client->set_on_create_channel(std::move(handler));
}

}  // namespace rpc
}  // namespace pykel
