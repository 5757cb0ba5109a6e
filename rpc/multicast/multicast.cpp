/*
 * Sends and receives topic-tagged datagrams over one UDP multicast group. init_sender and
 * init_receiver each build a fresh service on the shared pump, stop and drain the one they
 * replace, and start the new one only when the pump already runs; join_group adds the receiver's
 * socket to the group. Outgoing payloads are wrapped with a MulticastMeta header by pack_raw_data.
 * Incoming datagrams pass through on_handle_msg, which drops the host's own sends, unpacks the
 * header and passes the payload to m_callback only for subscribed topics, reading the topic set
 * under m_topics_mutex.
 */
#include "rpc/multicast/multicast.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "net/base/address.h"
#include "net/base/ip_info.h"
#include "rpc/multicast/multicast_raw.pb.h"
#include "rpc/multicast/raw_data.h"

namespace kel {
namespace rpc {

using kel::util::unified_out;

namespace {

// The address the host's own multicast datagrams leave from is learned by
// probing toward this group.
constexpr const char* kSelfProbeGroup = "239.255.0.1";
constexpr int kSendRetryMs = 5;

// Stops a service that runs and waits (bounded) until its session's last
// handler has run, so the session can be destroyed.
template <typename Service>
void stop_and_drain(const std::shared_ptr<Service>& service) {
    // A null service is a no-op, so the destructor can drain a slot that was never set.
    if (!service) {
        return;
    }
    // Whether the service runs is read before stop_service, which may change it.
    const bool running = service->get_service_pump() && service->get_service_pump()->is_started();
    service->stop_service();
    // Without I/O threads no handler runs any more: nothing to wait for.
    for (int i = 0; running && i < 400 && !service->obsoleted() && !service->stopped(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Multicast::Multicast(std::shared_ptr<kel::net::service_pump> pump) : m_pump(std::move(pump)) {}

Multicast::~Multicast() {
    // The receiver is drained first, so no receive handler is still in on_handle_msg, which reads
    // m_sender, while the sender is being stopped.
    stop_and_drain(m_receiver);
    stop_and_drain(m_sender);
}

bool Multicast::init_sender(const std::string& group, unsigned short port) {
    auto sender = std::make_shared<sender_service>(m_pump);
    // When the group is not an address, nothing is replaced and the old sender stays in place.
    if (!sender->set_peer_addr(port, group)) {
        unified_out::error_out("multicast sender: the group %s is not an address.", group.c_str());
        return false;
    }
    // Port 0 and an empty address leave the choice of the local end to the system;
    // learn_self_endpoint later reads the port it picked.
    sender->set_local_addr(0, std::string());
    // The old sender is stopped and drained before the member is replaced, so no handler of it is
    // still running when it can be destroyed.
    stop_and_drain(m_sender);
    m_sender = std::move(sender);
    if (m_pump->is_started()) {
        m_pump->start_service(m_sender.get());
    }
    return true;
}

bool Multicast::init_receiver(const std::string& group, unsigned short port, const std::string& iface) {
    asio::ip::address group_address;
    // Both addresses are checked before anything is stored, so a bad argument leaves the group,
    // the interface and the receiver as they were.
    if (!kel::net::parse_address(group, group_address)) {
        unified_out::error_out("multicast receiver: the group %s is not an address.", group.c_str());
        return false;
    }
    asio::ip::address iface_address;
    if (!iface.empty() && !kel::net::parse_address(iface, iface_address)) {
        unified_out::error_out("multicast receiver: the interface %s is not an address.", iface.c_str());
        return false;
    }
    m_group = group;
    m_iface = iface;
    auto receiver = std::make_shared<receiver_service>(m_pump);
    // With an interface, the socket takes only the group's datagrams (not
    // every datagram sent to the port on any address).
    receiver->set_local_addr(port, iface.empty() ? std::string() : group);
    // The handler captures this, which is why the destructor drains the receiver before the object
    // goes away.
    receiver->set_on_receive([this](const asio::ip::udp::endpoint& from, const char* data, unsigned len) {
        on_handle_msg(from, data, len);
    });
    stop_and_drain(m_receiver);
    m_receiver = std::move(receiver);
    if (m_pump->is_started()) {
        m_pump->start_service(m_receiver.get());
        // Joining needs the socket the started service opened. join_group also covers a stopped
        // pump by opening the socket itself.
        join_group();
    }
    return true;
}

void Multicast::join_group() {
    if (m_group.empty() || !m_receiver) {
        return;
    }
    auto& socket = m_receiver->lowest_layer();
    std::error_code ec;
    // Before the pump runs, the socket may not be open yet. This branch opens it for IPv4 and sets
    // address reuse.
    if (!m_pump->is_started() && !socket.is_open()) {
        socket.open(asio::ip::udp::v4(), ec);
        if (ec) {
            throw std::system_error(ec, "open");
        }
        // Several receivers of one host share the group's port.
        socket.set_option(asio::socket_base::reuse_address(true), ec);
    }
    const asio::ip::address group = asio::ip::make_address(m_group);
    if (group.is_v4()) {
        // IPv4 joins on the given interface, or on any interface when none is set. IPv6 uses the
        // group's own scope id as the interface index.
        asio::ip::address_v4 iface = asio::ip::address_v4::any();
        if (!m_iface.empty()) {
            iface = asio::ip::make_address(m_iface).to_v4();
        }
        socket.set_option(asio::ip::multicast::join_group(group.to_v4(), iface), ec);
    } else {
        socket.set_option(asio::ip::multicast::join_group(group.to_v6(), group.to_v6().scope_id()), ec);
    }
    // Only the join's result decides here, because the join stores its code into ec over any
    // earlier one.
    if (ec) {
        throw std::system_error(ec, "set_option");
    }
}

void Multicast::subscribe(const std::string& topic) {
    // Empty topics are ignored by subscribe and unsubscribe alike, so one can never be in
    // m_topics.
    if (topic.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_topics_mutex);
    m_topics.insert(topic);
}

void Multicast::unsubscribe(const std::string& topic) {
    if (topic.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_topics_mutex);
    m_topics.erase(topic);
}

bool Multicast::multicast_packet(const kel::util::string_view& topic, const kel::util::string_view& suffix,
                                 const std::string& keywords, const char* data, size_t len) {
    // Without init_sender, nothing is sent and false is returned.
    if (!m_sender) {
        return false;
    }
    kel::rpc::multicast::MulticastMeta meta;
    // A null view becomes an empty string instead of being copied from a null pointer.
    meta.set_topic_name(topic.data() == nullptr ? std::string() : std::string(topic.data(), topic.size()));
    meta.set_topic_suffix(suffix.data() == nullptr ? std::string() : std::string(suffix.data(), suffix.size()));
    meta.set_keywords(keywords);
    const std::string datagram =
        kel::rpc::multicast::pack_raw_data(&meta, kel::util::string_view(data, data == nullptr ? 0 : len));
    return m_sender->safe_send_msg(m_sender->get_peer_addr(), datagram.data(), datagram.size(), false, kSendRetryMs);
}

bool Multicast::multicast_packet(const char* data, size_t len) {
    // These overloads send with an empty topic, which on_handle_msg of any receiver drops, since
    // no empty topic can be subscribed.
    return multicast_packet(kel::util::string_view(), kel::util::string_view(), std::string(), data, len);
}

bool Multicast::multicast_packet(const std::string& data) { return multicast_packet(data.data(), data.size()); }

bool Multicast::multicast_packet(const kel::util::Buffer& buf) {
    return multicast_packet(buf.read_addr(), buf.readable_size());
}

void Multicast::learn_self_endpoint() {
    // The endpoint is learned only once: a nonzero port means it is already known, and without a
    // sender there is nothing to learn.
    if (m_self_endpoint.port() != 0 || !m_sender) {
        return;
    }
    std::error_code ec;
    const asio::ip::udp::endpoint local = m_sender->lowest_layer().local_endpoint(ec);
    if (ec) {
        unified_out::warning_out("lowest_layer() local_endpoint failed. (%d %s)", ec.value(), ec.message().c_str());
        return;
    }
    if (local.port() == 0) {
        // The sender has not sent yet: it has no port to recognise.
        return;
    }
    asio::ip::address address;
    if (!kel::net::parse_address(kel::net::get_local_ip(kSelfProbeGroup), address)) {
        return;
    }
    m_self_endpoint = asio::ip::udp::endpoint(address, local.port());
}

void Multicast::on_handle_msg(const asio::ip::udp::endpoint& from, const char* data, unsigned len) {
    learn_self_endpoint();
    // A datagram whose source equals the learned endpoint is the host's own send coming back, and
    // it is dropped.
    if (m_self_endpoint.port() != 0 && from == m_self_endpoint) {
        return;
    }
    std::shared_ptr<kel::rpc::multicast::Raw> raw =
        kel::rpc::multicast::unpack_raw_data(kel::util::string_view(data, len));
    // Datagrams that fail to unpack, or carry no meta block, are dropped.
    if (!raw || raw->meta_len == 0) {
        return;
    }
    kel::rpc::multicast::MulticastMeta meta;
    // A block that fails to parse still yields the fields read before.
    meta.ParseFromArray(raw->meta.get(), static_cast<int>(raw->meta_len));
    {
        // The lock covers only the lookup, so the callback runs without m_topics_mutex held and
        // may itself subscribe or unsubscribe.
        std::lock_guard<std::mutex> lock(m_topics_mutex);
        if (m_topics.count(meta.topic_name()) == 0) {
            return;
        }
    }
    if (m_callback) {
        // The payload pointer stays owned by raw, which is released when this handler returns, so
        // it is valid only during the callback.
        m_callback(meta.topic_name(), meta.topic_suffix(), meta.keywords(), raw->data.get(), raw->data_len());
    }
}

}  // namespace rpc
}  // namespace kel
