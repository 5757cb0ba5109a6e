#pragma once

#include <asio.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "net/base/i_packer.h"
#include "net/base/message_traits.h"

namespace kel {
namespace net {
namespace udp {

// One whole datagram as a UDP session queues it, with its peer: the
// destination of a sent message, the sender of a received one.
template <typename Content = std::string, typename Family = asio::ip::udp>
struct udp_msg {
    using content_type = Content;
    using endpoint_type = typename Family::endpoint;

    udp_msg() = default;
    udp_msg(Content c, const endpoint_type& p) : content(std::move(c)), peer(p) {}

    Content content;
    endpoint_type peer{asio::ip::address_v4::any(), 0};
};

using datagram = udp_msg<std::string, asio::ip::udp>;

// Lets a UDP session use a byte-string packer: packs the payload and leaves
// the peer to the session. Called on the sending caller's thread.
template <typename Packer>
class packer_adapter : public i_packer<datagram> {
public:
    using inner_type = Packer;

    datagram pack_msg(const char* data, std::size_t len) override { return datagram(m_inner.pack_msg(data, len), {}); }
    datagram pack_heartbeat() override { return datagram(m_inner.pack_heartbeat(), {}); }
    std::size_t get_header_size() override { return m_inner.get_header_size(); }
    int get_packer_type() override { return m_inner.get_packer_type(); }
    void reset() override { m_inner.reset(); }

    Packer& inner() { return m_inner; }

private:
    Packer m_inner;
};

// Lets a UDP session use a byte-string unpacker: each piece it cuts from a
// datagram becomes a message whose peer the session fills in. Used on the
// session's I/O strand only.
template <typename Unpacker>
class unpacker_adapter : public i_unpacker<datagram> {
public:
    using inner_type = Unpacker;

    void reset() override { m_inner.reset(); }
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override {
        typename Unpacker::container_type pieces;
        bool parsed = m_inner.parse_msg(bytes_transferred, pieces);
        for (auto& piece : pieces) {
            msgs.emplace_back(std::move(piece), datagram::endpoint_type());
        }
        return parsed;
    }
    std::size_t completion_condition(const std::error_code& ec, std::size_t bytes) override {
        return m_inner.completion_condition(ec, bytes);
    }
    asio::mutable_buffer prepare_next_recv() override { return m_inner.prepare_next_recv(); }
    void push_raw_buffer(const char* data, std::size_t len) override { m_inner.push_raw_buffer(data, len); }
    int get_packer_type() override { return m_inner.get_packer_type(); }
    bool get_remaining_content(std::string& content) override { return m_inner.get_remaining_content(content); }
    void set_packet_max_length(std::size_t max_length) override { m_inner.set_packet_max_length(max_length); }

    Unpacker& inner() { return m_inner; }

private:
    Unpacker m_inner;
};

}  // namespace udp

template <>
struct message_traits<udp::datagram> {
    static const char* data(const udp::datagram& m) { return m.content.data(); }
    static std::size_t size(const udp::datagram& m) { return m.content.size(); }
    static bool empty(const udp::datagram& m) { return m.content.empty(); }
    static const std::string& text(const udp::datagram& m) { return m.content; }
};

}  // namespace net
}  // namespace kel
