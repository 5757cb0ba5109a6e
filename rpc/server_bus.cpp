// The server's topic glue: the bus client and its start, subscriptions,
// broadcasts, and the routing of received topic messages to the services,
// the clients and the server's own topic router. Topic messages pushed on
// client channels take the same routing, and so do the topic messages of
// the UDP multicast channel (its handler runs on the pump's I/O threads).

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <zmq.hpp>

#include "core/json/pbjson/pbjson.h"
#include "core/log/log.h"
#include "core/threadpool/base_thread_pool.h"
#include "mq/zmq/ext/distribute.h"
#include "rpc/client/client.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/compat/service_stub.h"
#include "rpc/ext/service_base.h"
#include "rpc/metrics/metrics.h"
#include "rpc/multicast/multicast.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

namespace {

// Every server with a bus or multicast channel subscribes to this topic once, on the first
// start_broadcast that finds a channel; m_is_consistent_subscribed keeps repeated starts from
// subscribing again.
const char kConsistentTopic[] = "default.topic.always_consistent";
// Topic prefix for endpoint-list pushes. On the bus these pushes are accepted only from
// m_endpoint_push_sender and only as kEndpointPushType; on multicast they are always dropped.
const char kEndpointPushTopic[] = "topic.push.endpoint";
const char kEndpointPushType[] = "kel.rpc.name_service.ServiceInfo";

// Matches the prefix exactly or as a dotted parent. "topic.push.endpoint" and
// "topic.push.endpoint.a" match, but "topic.push.endpointx" does not. A shorter topic compares
// unequal and fails.
bool is_endpoint_push(const std::string& topic) {
    // sizeof counts the array's terminating null, so subtracting one gives the prefix length.
    const size_t n = sizeof(kEndpointPushTopic) - 1;
    return topic.compare(0, n, kEndpointPushTopic) == 0 &&
           (topic.size() == n || topic[n] == '.');
}

}  // namespace

// Same as the three-argument form with an empty private sub address, which start_broadcast later
// passes to the bus as nullptr.
void Server::set_push_server(const std::string& pull_addr, const std::string& pub_addr) {
    set_push_server(pull_addr, std::string(), pub_addr);
}

// Records the addresses and builds the bus client but connects nothing; start_broadcast does the
// connecting. After exit this is a no-op, and a second call only warns, so the first addresses
// stay in force.
void Server::set_push_server(const std::string& pull_addr, const std::string& private_sub_addr,
                             const std::string& pub_addr) {
    if (m_is_exit) {
        return;
    }
    if (m_distribute) {
        KEL_LOG_WARN << "set_push_server this m_distribute is created! multi_create!";
        return;
    }
    m_pull_addr = pull_addr;
    m_sub_addr = private_sub_addr;
    m_pub_addr = pub_addr;
    // Runs before the Distribute is built, because the bus client takes m_server_name as its name.
    rename_server();
    // A context with one I/O thread and room for up to 1023 sockets.
    auto context = std::make_shared<zmq::context_t>(1, 1023);
    m_distribute = std::make_shared<kel::mq::Distribute>(m_server_name.c_str(), context.get());
    // The Distribute gets only a raw pointer to the context, so this shared_ptr is what keeps the
    // context alive.
    m_zmq_context = context;
    m_distribute->register_handle(
        [this](const std::string& topic, kel::mq::MsgProperty&& property, const char* data, int len) {
            return on_bus_push(topic, std::move(property), data, len);
        });
}

// mode picks the roles: 0 builds only the sender, 1 only the receiver, and any other value both.
// Any earlier Multicast is released before the new one is built. The assert guards only builds
// with assertions on.
void Server::set_multicast_server(const std::string& group, unsigned short port, int mode,
                                  const std::string& iface) {
    assert(m_service_pump && m_service_pump->thread_count() > 0 &&
           "you must first call set_io_thread or start!");
    m_multicast.reset();
    m_multicast = std::make_shared<Multicast>(m_service_pump);
    if (mode != 1) {
        m_multicast->init_sender(group, port);
    }
    if (mode != 0) {
        m_multicast->init_receiver(group, port, iface);
    }
    // I/O threads of the pump (the receiver's dispatch strand).
    m_multicast->register_cb([this](const std::string& topic, const std::string& suffix,
                                    const std::string& keywords, const char* data, unsigned len) {
        // Endpoint pushes are refused whatever their content, and return 0 as if handled. Every
        // other topic is decoded and routed with verbose logging allowed.
        if (is_endpoint_push(topic)) {
            // Endpoint lists change only on the word of the name service,
            // which speaks on the bus; a datagram names no checked sender.
            KEL_LOG_WARN << "endpoint push on (" << topic
                         << ") dropped: not accepted over multicast";
            return 0;
        }
        return on_multicast_data(topic, suffix, keywords, data, len, false);
    });
}

// Order: join the multicast group, start the bus, subscribe the queued m_topics on each channel,
// hand the bus to the service stub, then add the consistent topic. Returns false only when the bus
// fails to start; by then the group is already joined but has no subscriptions.
bool Server::start_broadcast(int wait_time) {
    if (m_multicast) {
        m_multicast->join_group();
    }
    if (m_distribute) {
        const int rc = m_distribute->start(m_pull_addr.c_str(),
                                           m_sub_addr.empty() ? nullptr : m_sub_addr.c_str(),
                                           m_pub_addr.c_str(), static_cast<int>(m_push_thread_num),
                                           wait_time);
        if (rc != 0) {
            KEL_LOG_FATAL << "distribute start failed, please check if the bus is up!";
            return false;
        }
        for (const std::string& topic : m_topics) {
            m_distribute->subscribe(topic, false);
            KEL_LOG_DEBUG << "subscribe topic:" << topic;
        }
        if (m_service_stub) {
            m_service_stub->set_distribute(m_distribute);
            m_service_stub->start(m_verbose_log_type);
        }
    }
    if (m_multicast) {
        for (const std::string& topic : m_topics) {
            m_multicast->subscribe(topic);
        }
    }
    // With no channel this returns true without setting the flag, so a later start with a channel
    // still subscribes the consistent topic.
    if ((!m_distribute && !m_multicast) || m_is_consistent_subscribed) {
        return true;
    }
    if (m_distribute) {
        m_distribute->subscribe(kConsistentTopic, false);
        KEL_LOG_DEBUG << "subscribe topic:" << kConsistentTopic;
    }
    if (m_multicast) {
        m_multicast->subscribe(kConsistentTopic);
    }
    m_is_consistent_subscribed = true;
    return true;
}

// A non-empty group makes this a no-op. Before m_is_started, topics are queued in the m_topics
// set, where duplicates collapse, for start_broadcast to apply. After it, they go straight to each
// channel and m_topics is left unchanged.
void Server::subscribe(const std::string& topic, const std::string& group) {
    if (!group.empty()) {
        return;
    }
    if (!m_is_started.load()) {
        m_topics.insert(topic);
        return;
    }
    if (m_distribute) {
        m_distribute->subscribe(topic, false);
    }
    if (m_multicast) {
        m_multicast->subscribe(topic);
    }
    if (m_distribute || m_multicast) {
        KEL_LOG_DEBUG << "subscribe topic:" << topic;
    } else {
        KEL_LOG_WARN << "subscribe topic failed:" << topic;
    }
}

// Mirrors subscribe. Before start it removes the queued topic; after start it tells only the
// channels, so m_topics keeps the entry. The debug log fires either way, even when no channel
// exists.
void Server::unsubscribe(const std::string& topic, const std::string& group) {
    if (!group.empty()) {
        return;
    }
    if (m_is_started.load()) {
        if (m_distribute) {
            m_distribute->unsubscribe(topic, false);
        }
        if (m_multicast) {
            m_multicast->unsubscribe(topic);
        }
    } else {
        m_topics.erase(topic);
    }
    KEL_LOG_DEBUG << "unsubscribe topic:" << topic;
}

// Sends on exactly one channel, chosen by multicast. If that channel is missing, it warns and
// returns before counting the push. Otherwise the message is encoded once with
// packer::protobuf_encode and counted as outgoing (true).
void Server::broadcast(const std::string& topic, const std::string& suffix,
                       const google::protobuf::Message& message, const std::string& keywords,
                       bool multicast, bool disable_verbose) {
    const char* label = nullptr;
    if (multicast) {
        if (!m_multicast) {
            unified_out::warning_out("multicast: %s is failed, because udp is not inited",
                                     topic.c_str());
            return;
        }
        m_metrics->increment_push_num(topic, true);
        const std::string bytes = packer::protobuf_encode(message);
        m_multicast->multicast_packet(topic, suffix, keywords, bytes.data(), bytes.size());
        label = "multicast! method";
    } else {
        if (!m_distribute) {
            unified_out::warning_out("broadcast: %s is failed, because zmq is not inited",
                                     topic.c_str());
            return;
        }
        m_metrics->increment_push_num(topic, true);
        const std::string bytes = packer::protobuf_encode(message);
        // The bus takes an int length, so the encoded size is narrowed here.
        m_distribute->broadcast(topic, suffix, keywords, bytes.data(),
                                static_cast<int>(bytes.size()), disable_verbose);
        label = "broadcast! method";
    }
    // Only verbose level 2 logs broadcasts, and the log is written later on the verbose pool.
    if (m_verbose_log_type == 2 && !disable_verbose) {
        // The log task runs later on another thread, and the caller's reference may be gone by
        // then, so it gets its own copy.
        std::shared_ptr<google::protobuf::Message> copy(message.New());
        copy->CopyFrom(message);
        record_broadcast_log(topic, suffix, keywords, std::move(copy), label);
    }
}

// A null pointer is logged and dropped; otherwise this forwards to the reference overload.
void Server::broadcast(const std::string& topic, const std::string& suffix,
                       const std::shared_ptr<google::protobuf::Message>& message,
                       const std::string& keywords, bool multicast, bool disable_verbose) {
    if (!message) {
        KEL_LOG_ERROR << "broadcast: " << topic << " is failed, because the message is null";
        return;
    }
    broadcast(topic, suffix, *message, keywords, multicast, disable_verbose);
}

// Without a verbose pool the entry is silently dropped. The local copy of m_verbose_pool keeps the
// pool alive while the task is inserted. All strings and the message are captured by value for the
// pool thread.
void Server::record_broadcast_log(const std::string& topic, const std::string& suffix,
                                  const std::string& keywords,
                                  std::shared_ptr<google::protobuf::Message> message,
                                  const std::string& label) {
    std::shared_ptr<kel::util::base::ThreadPool> pool = m_verbose_pool;
    if (!pool) {
        return;
    }
    pool->insert([topic, suffix, keywords, message, label]() {
        std::string json;
        kel::util::pbjson::pb2json(message.get(), json, true, false);
        // A finished line looks like "broadcast! method:(t) suffix:(s) keywords:(k) msg:({...})";
        // empty suffix and keywords are left out.
        std::string line = label + ":(" + topic + ")";
        if (!suffix.empty()) {
            line += " suffix:(" + suffix + ")";
        }
        if (!keywords.empty()) {
            line += " keywords:(" + keywords + ")";
        }
        line += " msg:(" + json + ")";
        KEL_LOG_INFO << line;
    });
}

// kPacketP frames carry topic messages and go to on_multicast_data. kPacketOther frames go to the
// service stub. Any other type is ignored and returns 0.
int Server::on_bus_push(const std::string& topic, kel::mq::MsgProperty&& property, const char* data,
                        int len) {
    if (property.type == kel::mq::kPacketP) {
        if (is_endpoint_push(topic)) {
            // Endpoint lists change only on the word of the name service.
            if (property.from != m_endpoint_push_sender) {
                KEL_LOG_WARN << "endpoint push on (" << topic << ") from (" << property.from
                             << ") dropped: not the name service";
                return 0;
            }
            std::shared_ptr<google::protobuf::Message> message =
                packer::protobuf_decode(std::string(data, static_cast<size_t>(len)));
            if (!message || message->GetDescriptor()->full_name() != kEndpointPushType) {
                KEL_LOG_WARN << "endpoint push on (" << topic << ") dropped: not a "
                             << kEndpointPushType;
                return 0;
            }
        }
        // property.verbose is passed as disable_verbose, so a sender that set it suppresses the
        // receiving log.
        const int rc = on_multicast_data(topic, property.suffix, property.kw, data,
                                         static_cast<unsigned>(len), property.verbose);
        // -2 means no service, client or router handler took the topic; any other nonzero result
        // is logged separately.
        if (rc == -2) {
            unified_out::error_out(
                "on_multicast_data call failed, because (%s) unregister, suffix:(%s) from:(%s)",
                topic.c_str(), property.suffix.c_str(), property.from.c_str());
        } else if (rc != 0) {
            unified_out::error_out(
                "on_multicast_data call failed, method_name:(%s), suffix:(%s) from:(%s)",
                topic.c_str(), property.suffix.c_str(), property.from.c_str());
        }
        return rc;
    }
    if (property.type == kel::mq::kPacketOther) {
        if (!m_service_stub) {
            // A stub document with no stub to take it.
            return 0;
        }
        return m_service_stub->handle_asyn_message(topic, std::move(property), data, len);
    }
    return 0;
}

// After exit this returns quietly, and an empty broker list is logged. Any other call throws
// std::logic_error, so callers must not pass a broker list in this build.
void Server::set_kafka_producer(const std::string& broker_list, const std::string& /*option*/,
                                const std::string& /*extra*/, bool /*flag*/) {
    if (m_is_exit) {
        return;
    }
    if (broker_list.empty()) {
        KEL_LOG_ERROR << "set kafka producer failed, because broker_list is empty";
        return;
    }
    throw std::logic_error("please install kafka first");
}

// Same guards as set_kafka_producer: any non-empty broker list throws std::logic_error.
void Server::set_kafka_consumer(const std::string& broker_list, const std::string& /*option*/,
                                const std::string& /*extra*/, const std::string& /*group*/,
                                bool /*flag*/) {
    if (m_is_exit) {
        return;
    }
    if (broker_list.empty()) {
        KEL_LOG_ERROR << "set kafka consumer failed, because broker_list is empty";
        return;
    }
    throw std::logic_error("please install kafka first");
}

// Always logs and returns false; no arguments except the topic are used.
bool Server::produce(const std::string& topic, const std::string& /*suffix*/,
                     const std::string& /*keywords*/,
                     std::shared_ptr<google::protobuf::Message> /*message*/, int /*partition*/,
                     const std::string* /*key*/, std::string* /*error*/) {
    KEL_LOG_WARN << "produce " << topic << "is failed. because kafka is not installed";
    return false;
}

void Server::on_consume(const std::string& /*topic*/, int /*partition*/, long long /*offset*/,
                        const std::string* /*key*/, const char* /*data*/, int /*len*/) {}

namespace packer {

// Layout: an int32 in host byte order holding the name length plus one, then the full type name
// with its null, then the serialized message. Example: for type "a.B", n is 4, giving 4 bytes,
// then "a.B\0", then the payload.
std::string protobuf_encode(const google::protobuf::Message& message) {
    const std::string& name = message.GetDescriptor()->full_name();
    const int32_t n = static_cast<int32_t>(name.size() + 1);
    std::string out;
    out.reserve(sizeof(n) + static_cast<size_t>(n) + message.ByteSizeLong());
    out.append(reinterpret_cast<const char*>(&n), sizeof(n));
    out.append(name.c_str(), name.size() + 1);
    if (!message.AppendToString(&out)) {
        // On serialization failure the result is empty, which protobuf_decode rejects because it
        // is shorter than six bytes.
        out.clear();
    }
    return out;
}

std::shared_ptr<google::protobuf::Message> protobuf_decode(const std::string& bytes) {
    // Six bytes is the smallest frame: four length bytes plus a one-character name and its null.
    if (bytes.size() < 6) {
        return nullptr;
    }
    int32_t n = 0;
    std::memcpy(&n, bytes.data(), sizeof(n));
    // n must cover at least one character plus the null and must fit in the bytes after the length
    // field.
    if (n < 2 || static_cast<size_t>(n) > bytes.size() - 4) {
        return nullptr;
    }
    // n - 1 leaves the trailing null out of the name.
    const std::string name(bytes.data() + 4, static_cast<size_t>(n) - 1);
    // Only types compiled into the binary's generated pool can be decoded. An unknown name yields
    // nullptr, which on_multicast_data treats as raw bytes for the clients.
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
    // Trailing zero bytes are removed before parsing. For example, payload "xy\0\0" is parsed as
    // "xy", and an all-zero payload parses as an empty message.
    while (length > 0 && bytes[offset + length - 1] == '\0') {
        --length;
    }
    if (!message->ParseFromArray(bytes.data() + offset, static_cast<int>(length))) {
        return nullptr;
    }
    return message;
}

}  // namespace packer

// Decodable frames go to on_multicast_pb, and only a successful one (rc 0) is logged. Undecodable
// bytes are counted as incoming and offered raw to every client, with no early stop: 0 if any
// client took them, -1 if none did.
int Server::on_multicast_data(const std::string& topic, const std::string& suffix,
                              const std::string& keywords, const char* data, unsigned len,
                              bool disable_verbose) {
    const std::string bytes(data, len);
    std::shared_ptr<google::protobuf::Message> message = packer::protobuf_decode(bytes);
    if (message) {
        const int rc = on_multicast_pb(topic, message);
        if (rc == 0 && m_verbose_log_type == 2 && !disable_verbose) {
            record_broadcast_log(topic, suffix, keywords, std::move(message), "on_multicast! method");
        }
        return rc;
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

// Tiers, in order: services, then clients only if no service took the message, then the push
// router. Within a tier every member is offered the message, even after one accepts. Returns -2
// when the router has no entry or invoke fails.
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
    // The handler is copied out under the plain mutex and invoked after it is released. Because
    // std::mutex is not recursive, this lets a handler call unregister_push_handler without
    // deadlocking.
    kel::util::function_router::entry handler;
    {
        std::lock_guard<std::mutex> lock(m_push_router_mutex);
        if (!m_push_router.get(topic, &handler)) {
            return -2;
        }
    }
    return kel::util::function_router::invoke(topic, handler, std::move(message)) ? 0 : -2;
}

// Returns true only when an entry for the topic was actually removed.
bool Server::unregister_push_handler(const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_push_router_mutex);
    return m_push_router.erase(topic) != 0;
}

// Text pushes reach only clients; every client is tried, and the result is -1 when none took it.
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

// Like on_multicast_string but for CommMessage frames, returning -2 rather than -1 when no client
// took the frame.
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
