#pragma once

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "net/base/link_state.h"
#include "net/tcp/client_session.h"

namespace kel {
namespace net {
namespace tcp {
namespace proxy {
namespace socks4 {

// A TCP client session whose server address is a SOCKS4 proxy: after the TCP
// connect it asks the proxy to CONNECT to the target and takes the ordinary
// connected path only when the proxy grants it. Without a request (the
// target was not a numeric IPv4 address with a port) the proxy connection is
// used as it is.
//
// Threads: set_target_addr before the session starts; the negotiation runs on
// the I/O strand.
template <typename Packer, typename Unpacker, typename Matrix, typename Socket = asio::ip::tcp::socket>
class client_session : public kel::net::tcp::client_session<Packer, Unpacker, Matrix, Socket> {
public:
    using base_type = kel::net::tcp::client_session<Packer, Unpacker, Matrix, Socket>;

    static constexpr std::size_t kRequestSize = 12;
    static constexpr std::size_t kReplySize = 8;

    using base_type::base_type;

    // Prepares the CONNECT request for a numeric IPv4 target and a port other
    // than 0 (user id "kel"); any other target leaves no request. Returns
    // whether a request was prepared.
    bool set_target_addr(unsigned short port, const std::string& ip) {
        m_req_len = 0;
        std::error_code ec;
        auto address = asio::ip::make_address_v4(ip, ec);
        if (ec || port == 0) {
            return false;
        }
        m_target_addr = asio::ip::tcp::endpoint(address, port);
        const auto bytes = address.to_bytes();
        m_request[0] = 0x04;
        m_request[1] = 0x01;
        m_request[2] = static_cast<unsigned char>(port >> 8);
        m_request[3] = static_cast<unsigned char>(port & 0xFF);
        std::memcpy(&m_request[4], bytes.data(), 4);
        std::memcpy(&m_request[8], "kel", 4);
        m_req_len = kRequestSize;
        return true;
    }
    const asio::ip::tcp::endpoint& get_target_addr() const { return m_target_addr; }
    uint64_t get_req_len() const { return m_req_len; }

protected:
    void connect_handler(const std::error_code& ec) override {
        if (ec || m_req_len == 0) {
            base_type::connect_handler(ec);
            return;
        }
        KEL_PLAIN_LOG(1) << "connected to the proxy server, begin to negotiate with it.";
        this->m_link_state.store(negotiating);
        // The request is copied in at every negotiation: the reply overwrites
        // the buffer, and a reconnect negotiates again.
        std::memcpy(m_buff.data(), m_request.data(), m_request.size());
        asio::async_write(this->m_socket, asio::buffer(m_buff.data(), std::min<std::size_t>(m_req_len, m_buff.size())),
                          asio::bind_executor(this->m_io_strand,
                                              this->make_handler_error_size(
                                                  [this](const std::error_code& e, std::size_t bytes) {
                                                      send_handler(e, bytes);
                                                  })));
    }

    // The request was written (I/O strand).
    void send_handler(const std::error_code& ec, std::size_t bytes_transferred) {
        if (ec || bytes_transferred != m_req_len) {
            kel::util::log_saver("send_handler", __LINE__, kel::util::logger::kError).fs()
                << this->id() << " socks4 write error";
            fail();
            return;
        }
        asio::async_read(this->m_socket, asio::buffer(m_buff.data(), kReplySize),
                         asio::bind_executor(this->m_io_strand,
                                             this->make_handler_error_size(
                                                 [this](const std::error_code& e, std::size_t bytes) {
                                                     recv_handler(e, bytes);
                                                 })));
    }

    // The reply was read (I/O strand): byte 1 is 0x5A when granted.
    void recv_handler(const std::error_code& ec, std::size_t bytes_transferred) {
        if (bytes_transferred != kReplySize || ec) {
            kel::util::log_saver("recv_handler", __LINE__, kel::util::logger::kError).fs()
                << this->id() << " socks4 read error";
            fail();
            return;
        }
        if (m_buff[1] == 0x5A) {
            base_type::connect_handler(std::error_code());
            return;
        }
        KEL_PLAIN_LOG(1) << this->id() << " socks4 server error: " << static_cast<char>(m_buff[1]);
        fail();
    }

    // A failed negotiation closes the session for good.
    void fail() { this->force_shutdown(false, 0); }

    std::array<unsigned char, 16> m_buff{};
    uint64_t m_req_len = 0;
    asio::ip::tcp::endpoint m_target_addr{asio::ip::address_v4::any(), 0};

private:
    std::array<unsigned char, kRequestSize> m_request{};
};

}  // namespace socks4
}  // namespace proxy
}  // namespace tcp
}  // namespace net
}  // namespace kel
