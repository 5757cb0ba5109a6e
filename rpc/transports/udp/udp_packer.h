#pragma once

// The pass-through packer pair of every UDP session of the framework: one
// datagram is one message, unchanged, with no header.

#include <asio.hpp>

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "net/base/i_packer.h"

namespace kel {
namespace rpc {

// Copies the payload; an empty input (and the heartbeat) is an empty
// datagram, which a session does not send. Stateless; any thread.
class udp_packer : public kel::net::i_packer<std::string> {
public:
    void reset() override {}
    std::string pack_msg(const char* data, std::size_t len) override { return packet_encode(data, len); }
    std::string pack_heartbeat() override { return packet_encode(nullptr, 0); }
    std::size_t get_header_size() override { return 0; }
    int get_packer_type() override { return m_packer_type; }

    virtual std::string packet_encode(const char* data, std::size_t len) {
        if (data == nullptr || len == 0) {
            return std::string();
        }
        return std::string(data, len);
    }
};

// Every receive lands in a 4096-byte area and yields that datagram as one
// message (a longer datagram is cut to 4096 bytes by the system). Used on
// its session's I/O strand only.
class udp_unpacker : public kel::net::i_unpacker<std::string> {
public:
    static constexpr std::size_t kRecvBufSize = 4096;

    udp_unpacker() : m_recv_buf(kRecvBufSize, 0) {}

    void reset() override {}
    bool parse_msg(std::size_t bytes, container_type& out) override {
        out.emplace_back(m_recv_buf.data(), bytes);
        return true;
    }
    asio::mutable_buffer prepare_next_recv() override {
        return asio::buffer(m_recv_buf.empty() ? nullptr : m_recv_buf.data(), m_recv_buf.size());
    }
    void push_raw_buffer(const char*, std::size_t) override {}
    int get_packer_type() override { return 0; }

private:
    std::vector<char> m_recv_buf;
};

}  // namespace rpc
}  // namespace kel
