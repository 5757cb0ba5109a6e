// The server's topic glue: subscriptions, broadcasts and the routing of
// received topic messages to the services, the clients and the server's own
// topic router. No bus and no multicast channel are part of this build yet,
// so the server has neither channel: subscriptions are kept for start or
// refused with their warning, and broadcasts only warn. Topic messages
// pushed on client channels are routed.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/log/log.h"
#include "rpc/client/client.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/ext/service_base.h"
#include "rpc/metrics/metrics.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

void Server::set_push_server(const std::string& pull_addr, const std::string& pub_addr) {
    set_push_server(pull_addr, std::string(), pub_addr);
}

void Server::set_push_server(const std::string& pull_addr, const std::string& private_sub_addr,
                             const std::string& pub_addr) {
    if (m_is_exit) {
        return;
    }
    KEL_LOG_WARN << "set_push_server (" << pull_addr << " " << private_sub_addr << " " << pub_addr
                 << ") ignored: no bus in this build.";
}

bool Server::start_broadcast(int /*wait_time*/) {
    // Neither a bus nor multicast exists: nothing to start.
    return true;
}

void Server::subscribe(const std::string& topic, const std::string& group) {
    if (!group.empty()) {
        return;
    }
    if (!m_is_started.load()) {
        m_topics.insert(topic);
        return;
    }
    KEL_LOG_WARN << "subscribe topic failed:" << topic;
}

void Server::unsubscribe(const std::string& topic, const std::string& group) {
    if (!group.empty()) {
        return;
    }
    if (!m_is_started.load()) {
        m_topics.erase(topic);
    }
    KEL_LOG_DEBUG << "unsubscribe topic:" << topic;
}

void Server::broadcast(const std::string& topic, const std::string& /*suffix*/,
                       const google::protobuf::Message& /*message*/,
                       const std::string& /*keywords*/, bool multicast,
                       bool /*disable_verbose*/) {
    if (multicast) {
        unified_out::warning_out("multicast: %s is failed, because udp is not inited",
                                 topic.c_str());
    } else {
        unified_out::warning_out("broadcast: %s is failed, because zmq is not inited",
                                 topic.c_str());
    }
}

namespace packer {

std::string protobuf_encode(const google::protobuf::Message& message) {
    const std::string& name = message.GetDescriptor()->full_name();
    const int32_t n = static_cast<int32_t>(name.size() + 1);
    std::string out;
    out.reserve(sizeof(n) + static_cast<size_t>(n) + message.ByteSizeLong());
    out.append(reinterpret_cast<const char*>(&n), sizeof(n));
    out.append(name.c_str(), name.size() + 1);
    if (!message.AppendToString(&out)) {
        out.clear();
    }
    return out;
}

std::shared_ptr<google::protobuf::Message> protobuf_decode(const std::string& bytes) {
    if (bytes.size() < 6) {
        return nullptr;
    }
    int32_t n = 0;
    std::memcpy(&n, bytes.data(), sizeof(n));
    if (n < 2 || static_cast<size_t>(n) > bytes.size() - 4) {
        return nullptr;
    }
    const std::string name(bytes.data() + 4, static_cast<size_t>(n) - 1);
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (descriptor == nullptr) {
        return nullptr;
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (prototype == nullptr) {
        return nullptr;
    }
    std::shared_ptr<google::protobuf::Message> message(prototype->New());
    if (!message) {
        return nullptr;
    }
    const size_t offset = 4 + static_cast<size_t>(n);
    size_t length = bytes.size() - offset;
    while (length > 0 && bytes[offset + length - 1] == '\0') {
        --length;
    }
    if (!message->ParseFromArray(bytes.data() + offset, static_cast<int>(length))) {
        return nullptr;
    }
    return message;
}

}  // namespace packer

int Server::on_multicast_data(const std::string& topic, const std::string& /*suffix*/,
                              const std::string& /*keywords*/, const char* data, unsigned len,
                              bool /*disable_verbose*/) {
    const std::string bytes(data, len);
    std::shared_ptr<google::protobuf::Message> message = packer::protobuf_decode(bytes);
    if (message) {
        return on_multicast_pb(topic, std::move(message));
    }
    m_metrics->increment_push_num(topic, false);
    bool taken = false;
    std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
    for (auto& entry : m_clients) {
        if (entry.second->call_method(topic, bytes)) {
            taken = true;
        }
    }
    return taken ? 0 : -1;
}

int Server::on_multicast_pb(const std::string& topic,
                            std::shared_ptr<google::protobuf::Message> message) {
    m_metrics->increment_push_num(topic, false);
    bool taken = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_service_mutex);
        for (ServiceBase* base : m_service_bases) {
            if (base->call_method(topic, message)) {
                taken = true;
            }
        }
    }
    if (taken) {
        return 0;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
        for (auto& entry : m_clients) {
            if (entry.second->call_method(topic, message)) {
                taken = true;
            }
        }
    }
    if (taken) {
        return 0;
    }
    kel::util::function_router::entry handler;
    {
        std::lock_guard<std::mutex> lock(m_push_router_mutex);
        if (!m_push_router.get(topic, &handler)) {
            return -2;
        }
    }
    return kel::util::function_router::invoke(topic, handler, std::move(message)) ? 0 : -2;
}

bool Server::unregister_push_handler(const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_push_router_mutex);
    return m_push_router.erase(topic) != 0;
}

int Server::on_multicast_string(const std::string& topic, const std::string& text) {
    m_metrics->increment_push_num(topic, false);
    bool taken = false;
    std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
    for (auto& entry : m_clients) {
        if (entry.second->call_method(topic, text)) {
            taken = true;
        }
    }
    return taken ? 0 : -1;
}

int Server::on_multicast_comm(const std::string& topic, std::shared_ptr<CommMessage> frame) {
    m_metrics->increment_push_num(topic, false);
    bool taken = false;
    std::lock_guard<std::recursive_mutex> lock(m_client_mutex);
    for (auto& entry : m_clients) {
        if (entry.second->call_method(topic, frame)) {
            taken = true;
        }
    }
    return taken ? 0 : -2;
}

}  // namespace rpc
}  // namespace kel
