#pragma once

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "core/log/log.h"
#include "net/base/address.h"
#include "net/base/link_state.h"
#include "net/tcp/client_session.h"

namespace kel {
namespace net {
namespace tcp {
namespace proxy {
namespace socks5 {

// A TCP client session whose server address is a SOCKS5 proxy: after the TCP
// connect it negotiates the method (no authentication, or user name and
// password by RFC 1929) and a CONNECT to the target (numeric or host name),
// and takes the ordinary connected path only when the proxy succeeded.
// Without a target the proxy connection is used as it is. The connect
// time-out bounds the TCP connect and the whole negotiation.
//
// Threads: the setters before the session starts; the negotiation runs on
// the I/O strand.
template <typename Packer, typename Unpacker, typename Matrix, typename Socket = asio::ip::tcp::socket>
class client_session : public kel::net::tcp::client_session<Packer, Unpacker, Matrix, Socket> {
public:
    using base_type = kel::net::tcp::client_session<Packer, Unpacker, Matrix, Socket>;

    static constexpr std::size_t kBufferSize = 64;
    static constexpr std::size_t kMaxDomain = 57;
    static constexpr std::size_t kMaxCredentials = 60;

    using base_type::base_type;

    // The target the proxy connects to: a numeric address, or a host name of
    // at most 57 characters. False for port 0, an empty text or a longer name.
    bool set_target_addr(unsigned short port, const std::string& addr) {
        m_step = -1;
        if (port == 0 || addr.empty()) {
            return false;
        }
        if (kel::net::set_addr(m_target_addr, port, addr)) {
            m_target_domain.clear();
        } else {
            if (addr.size() > kMaxDomain) {
                kel::util::log_saver("set_target_addr", __LINE__, kel::util::logger::kError).fs()
                    << "too long (must <= 57) target domain " << addr;
                return false;
            }
            m_target_domain = addr;
            m_target_port = port;
        }
        m_step = 0;
        return true;
    }

    // The RFC 1929 credentials: both non-empty, at most 60 characters together.
    bool set_auth(const std::string& username, const std::string& password) {
        if (username.empty() || password.empty() || username.size() + password.size() > kMaxCredentials) {
            kel::util::log_saver("set_auth", __LINE__, kel::util::logger::kError).fs()
                << "usr and pwd must not be empty and the sum of them must <= 60 characters.";
            return false;
        }
        m_username = username;
        m_password = password;
        return true;
    }

    int get_step() const { return m_step; }

protected:
    void connect_handler(const std::error_code& ec) override {
        if (ec || m_step == -1) {
            base_type::connect_handler(ec);
            return;
        }
        KEL_PLAIN_LOG(1) << "connected to the proxy server, begin to negotiate with it.";
        this->m_link_state.store(negotiating);
        m_step = 0;
        send_method();
    }

    // 05 01 00, or 05 02 00 02 when credentials are set.
    void send_method() {
        m_received = 0;
        m_buff[0] = 0x05;
        if (!m_username.empty() || !m_password.empty()) {
            m_buff[1] = 0x02;
            m_buff[2] = 0x00;
            m_buff[3] = 0x02;
            m_req_len = 4;
        } else {
            m_buff[1] = 0x01;
            m_buff[2] = 0x00;
            m_req_len = 3;
        }
        write_request();
    }

    // 01, user length, user, password length, password.
    void send_auth() {
        m_received = 0;
        std::size_t n = 0;
        m_buff[n++] = 0x01;
        m_buff[n++] = static_cast<unsigned char>(m_username.size());
        std::memcpy(&m_buff[n], m_username.data(), m_username.size());
        n += m_username.size();
        m_buff[n++] = static_cast<unsigned char>(m_password.size());
        std::memcpy(&m_buff[n], m_password.data(), m_password.size());
        n += m_password.size();
        m_req_len = n;
        write_request();
    }

    // The CONNECT request: the host name when set, else the numeric target.
    void send_request() {
        m_received = 0;
        std::size_t n = 0;
        m_buff[n++] = 0x05;
        m_buff[n++] = 0x01;
        m_buff[n++] = 0x00;
        unsigned short port = 0;
        if (!m_target_domain.empty()) {
            const std::size_t len = std::min(m_target_domain.size(), kMaxDomain);
            m_buff[n++] = 0x03;
            m_buff[n++] = static_cast<unsigned char>(len);
            std::memcpy(&m_buff[n], m_target_domain.data(), len);
            n += len;
            port = m_target_port;
        } else if (m_target_addr.address().is_v4()) {
            m_buff[n++] = 0x01;
            const auto bytes = m_target_addr.address().to_v4().to_bytes();
            std::memcpy(&m_buff[n], bytes.data(), bytes.size());
            n += bytes.size();
            port = m_target_addr.port();
        } else {
            m_buff[n++] = 0x04;
            const auto bytes = m_target_addr.address().to_v6().to_bytes();
            std::memcpy(&m_buff[n], bytes.data(), bytes.size());
            n += bytes.size();
            port = m_target_addr.port();
        }
        m_buff[n++] = static_cast<unsigned char>(port >> 8);
        m_buff[n++] = static_cast<unsigned char>(port & 0xFF);
        m_req_len = n;
        write_request();
    }

    // A request was written (I/O strand).
    void send_handler(const std::error_code& ec, std::size_t bytes_transferred) {
        if (ec || bytes_transferred != m_req_len) {
            kel::util::log_saver("send_handler", __LINE__, kel::util::logger::kError).fs()
                << this->id() << " socks5 write error";
            fail();
            return;
        }
        ++m_step;
        receive(0);
    }

    // Part of a reply arrived (I/O strand).
    void recv_handler(const std::error_code& ec, std::size_t bytes_transferred) {
        m_received += bytes_transferred;
        if (ec) {
            recv_error(" socks5 read error");
            return;
        }
        switch (m_step) {
        case 1:  // method reply
            if (m_received < 2) {
                receive(m_received);
            } else if (m_received > 2) {
                recv_error(" socks5 server error");
            } else if (m_buff[1] == 0x02) {
                send_auth();
            } else if (m_buff[1] == 0x00) {
                m_step = 2;
                send_request();
            } else {
                kel::util::log_saver("recv_handler", __LINE__, kel::util::logger::kError).fs()
                    << this->id() << " unsupported socks5 auth " << static_cast<char>(m_buff[1]);
                fail();
            }
            break;
        case 2:  // authentication reply
            if (m_received < 2) {
                receive(m_received);
            } else if (m_received > 2) {
                recv_error(" socks5 server error");
            } else if (m_buff[1] == 0x00) {
                send_request();
            } else {
                recv_error(" socks5 auth error");
            }
            break;
        case 3:  // CONNECT reply
            connect_reply();
            break;
        default:
            KEL_PLAIN_LOG(1) << this->id() << " socks5 client error";
            fail();
            break;
        }
    }

    void connect_reply() {
        if (m_received < 6) {
            receive(m_received);
            return;
        }
        if (m_buff[1] != 0x00) {
            server_error();
            return;
        }
        std::size_t complete = 6;
        const unsigned char type = m_buff[3];
        if (type == 0x01) {
            complete = 10;
        } else if (type == 0x04) {
            complete = 22;
        } else if (type == 0x03) {
            complete = 7 + static_cast<std::size_t>(m_buff[4]);
        }
        if (m_received < complete) {
            if (m_received < kBufferSize) {
                receive(m_received);
            } else {
                server_error();
            }
            return;
        }
        if (m_received > complete) {
            server_error();
            return;
        }
        base_type::connect_handler(std::error_code());
    }

    void write_request() {
        asio::async_write(this->m_socket,
                          asio::buffer(m_buff.data(), std::min<std::size_t>(m_req_len, kBufferSize)),
                          asio::bind_executor(this->m_io_strand,
                                              this->make_handler_error_size(
                                                  [this](const std::error_code& e, std::size_t bytes) {
                                                      send_handler(e, bytes);
                                                  })));
    }

    // One read into the buffer after the `offset` bytes already there.
    void receive(std::size_t offset) {
        this->m_socket.async_read_some(
            asio::buffer(m_buff.data() + offset, kBufferSize - offset),
            asio::bind_executor(this->m_io_strand,
                                this->make_handler_error_size([this](const std::error_code& e, std::size_t bytes) {
                                    recv_handler(e, bytes);
                                })));
    }

    void recv_error(const char* text) {
        kel::util::log_saver("recv_handler", __LINE__, kel::util::logger::kError).fs() << this->id() << text;
        fail();
    }
    void server_error() {
        KEL_PLAIN_LOG(1) << this->id() << " socks5 server error";
        fail();
    }
    // A failed negotiation closes the session for good.
    void fail() { this->force_shutdown(false, 0); }

    std::array<unsigned char, kBufferSize> m_buff{};
    uint64_t m_req_len = 0;
    uint64_t m_received = 0;
    int32_t m_step = -1;
    asio::ip::tcp::endpoint m_target_addr{asio::ip::address_v4::any(), 0};
    std::string m_target_domain;
    uint16_t m_target_port = 0;
    std::string m_username;
    std::string m_password;
};

}  // namespace socks5
}  // namespace proxy
}  // namespace tcp
}  // namespace net
}  // namespace kel
