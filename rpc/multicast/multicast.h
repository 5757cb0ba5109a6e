#pragma once

// Topic messages as UDP multicast datagrams: a sender writes one datagram
// per message to a group and port; a receiver bound to that port, member of
// the group, hands the datagrams of subscribed topics to one callback.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/buffer/buffer.h"
#include "core/string/string_view.h"
#include "net/base/i_matrix.h"
#include "net/base/service_pump.h"
#include "net/base/single_session_service.h"
#include "net/udp/session_udp.h"
#include "rpc/multicast/udp_session.h"
#include "rpc/transports/udp/udp_packer.h"

namespace kel {
namespace rpc {

// One multicast channel on a pump: an optional sender and an optional
// receiver, each a single-session UDP service.
//
// Owned by the server (or a test). init_sender, init_receiver, join_group
// and register_cb on the set-up thread, before datagrams can arrive;
// subscribe, unsubscribe and multicast_packet on any thread; on_handle_msg
// and the callback on the receiver's dispatch strand.
class Multicast {
public:
    using sender_session =
        kel::net::udp::session_udp<udp_packer, udp_unpacker, kel::net::i_matrix, asio::ip::udp::socket>;
    using sender_service = kel::net::single_session_service<sender_session>;
    using receiver_service = kel::net::single_session_service<udp_session>;
    // topic, suffix, keywords, payload, payload length; the result is not used.
    using callback = std::function<int(const std::string&, const std::string&, const std::string&, const char*,
                                       unsigned)>;

    explicit Multicast(std::shared_ptr<kel::net::service_pump> pump);
    ~Multicast();

    Multicast(const Multicast&) = delete;
    Multicast& operator=(const Multicast&) = delete;

    // Datagrams go to group:port from a port the system picks. False (with
    // an error line) when the group is no address text.
    bool init_sender(const std::string& group, unsigned short port);
    // Receives on `port`: on every interface when `iface` is empty, else only
    // the group's datagrams arriving through the interface with the address
    // `iface` (the socket is bound to the group address and joins there).
    // Joins at once when the pump runs. False (with an error line) when the
    // group or interface is no address text.
    bool init_receiver(const std::string& group, unsigned short port, const std::string& iface = std::string());
    // Joins the group on the receiver's socket (opening it when the pump
    // does not run yet); std::system_error "open" or "set_option" on failure.
    void join_group();

    void register_cb(callback cb) { m_callback = std::move(cb); }
    // Empty topics are ignored.
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);

    // True when the datagram was queued for sending; false without a sender
    // or once the sender stopped.
    bool multicast_packet(const kel::util::string_view& topic, const kel::util::string_view& suffix,
                          const std::string& keywords, const char* data, size_t len);
    bool multicast_packet(const char* data, size_t len);
    bool multicast_packet(const std::string& data);
    bool multicast_packet(const kel::util::Buffer& buf);

    // One received datagram (receiver's dispatch strand).
    void on_handle_msg(const asio::ip::udp::endpoint& from, const char* data, unsigned len);

    const std::shared_ptr<sender_service>& sender() const { return m_sender; }
    const std::shared_ptr<receiver_service>& receiver() const { return m_receiver; }

private:
    void learn_self_endpoint();

    std::shared_ptr<kel::net::service_pump> m_pump;
    std::shared_ptr<sender_service> m_sender;
    std::shared_ptr<receiver_service> m_receiver;
    asio::ip::udp::endpoint m_self_endpoint{asio::ip::address_v4::any(), 0};
    std::string m_group;
    std::string m_iface;
    std::set<std::string> m_topics;
    std::mutex m_topics_mutex;
    callback m_callback;
};

}  // namespace rpc
}  // namespace kel
