/*
 * Drives the MySQL-over-TLS connect sequence on the session's I/O strand. After the TCP connect,
 * connect_handler resets the greeting state and starts reading. on_greeting_read gathers and
 * parses the greeting, and send_ssl_request writes the MySQL SSL request before handing over to
 * the TLS base's handshake. fail_connect handles every failure before the handshake, either by
 * reconnecting or by taking the connect-failure path. Once the link is up, on_connect passes the
 * stored greeting to the owner. The manager sets the name and verify switch from the chosen
 * context, and set_mysqls_packer_pair swaps the codec of such a session.
 */
#include "rpc/transports/tcp/rpc_client_session_mysql.h"

#include <openssl/ssl.h>

#include <utility>

#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace tcp {
namespace client {

session_mysqls::session_mysqls(i_client_base<session_mysqls>& owner, asio::ssl::context& context)
    : impl_type(owner, kel::rpc::kCommunicationSsl, context) {}

session_mysqls::~session_mysqls() = default;

void session_mysqls::connect_handler(const std::error_code& ec) {
    // A failed TCP connect goes unchanged to the TLS base's handler and its own failure path.
    if (ec) {
        tls_type::connect_handler(ec);
        return;
    }
    // Every connection reads its own greeting.
    m_greeting.clear();
    // A fresh parser is made per attempt because it keeps state across the pieces of one greeting,
    // and a reconnect must not start from a half-parsed one.
    m_greeting_parser = std::make_unique<kel::rpc::mysql::MysqlHandshakeResponse>();
    read_greeting();
}

void session_mysqls::read_greeting() {
    // The read uses next_layer, the plain TCP socket, since TLS starts only after the SSL request;
    // it is bound to the I/O strand so the greeting state is touched only there.
    this->m_socket.next_layer().async_read_some(
        asio::buffer(m_read_area, sizeof(m_read_area)),
        asio::bind_executor(this->m_io_strand,
                            this->make_handler_error_size([this](const std::error_code& ec, std::size_t bytes) {
                                on_greeting_read(ec, bytes);
                            })));
}

void session_mysqls::on_greeting_read(const std::error_code& ec, std::size_t bytes) {
    if (!this->m_started.load()) {
        // The connect time-out closed the socket meanwhile.
        return;
    }
    // A read of zero bytes with no error is treated as end of stream.
    if (ec || bytes == 0) {
        fail_connect(ec ? ec : asio::error::make_error_code(asio::error::eof));
        return;
    }
    // Every piece is kept in m_greeting so on_connect can hand the whole greeting to the owner;
    // the parser is fed only the new bytes.
    m_greeting.append(m_read_area, bytes);
    std::size_t size = bytes;
    const int result = m_greeting_parser->consume_partial_data(m_read_area, &size);
    // Below 0 the bytes do not parse, 0 means more are needed, and above 0 the reply is complete.
    if (result < 0) {
        kel::util::unified_out::error_out("mysql greeting does not parse, session_id: %llu",
                                          static_cast<unsigned long long>(this->id()));
        fail_connect(std::make_error_code(std::errc::bad_message));
        return;
    }
    if (result == 0) {
        read_greeting();
        return;
    }
    // A complete reply may be an error packet instead of a greeting; disallowed marks that case,
    // and its code and message are logged.
    if (m_greeting_parser->disallowed) {
        kel::util::unified_out::error_out("mysql server refused the connection: %u %s",
                                          m_greeting_parser->get_error_code(),
                                          m_greeting_parser->get_error_msg().c_str());
        fail_connect(std::make_error_code(std::errc::connection_refused));
        return;
    }
    send_ssl_request();
}

void session_mysqls::send_ssl_request() {
    kel::rpc::mysql::MysqlSslRequest request;
    request.character_set = m_greeting_parser->character_set;
    // The request continues the greeting's packet sequence, so a greeting with sequence id 0 gives
    // a request with id 1; the character set is copied from the greeting.
    request.set_seqid(m_greeting_parser->get_seqid() + 1);
    // The buffer is a member so its bytes outlive the asynchronous write; clearing it first keeps
    // a reconnect from appending to the last attempt's request.
    m_ssl_request.clear();
    request.serialize_to(&m_ssl_request);
    asio::async_write(
        this->m_socket.next_layer(), asio::buffer(m_ssl_request.read_addr(), m_ssl_request.readable_size()),
        asio::bind_executor(this->m_io_strand,
                            this->make_handler_error_size([this](const std::error_code& ec, std::size_t) {
                                if (!this->m_started.load()) {
                                    return;
                                }
                                if (ec) {
                                    fail_connect(ec);
                                    return;
                                }
                                const kel::rpc::Endpoint& ep = this->get_endpoint();
                                kel::util::unified_out::debug_out("handshake packet %s success.", ep.ip().c_str());
                                // The TLS client handshake, with the server check.
                                tls_type::connect_handler(std::error_code());
                            })));
}

void session_mysqls::fail_connect(const std::error_code& ec) {
    // The time-out is stopped only when one was set (1 or more), and before the m_started check,
    // so a failure that comes after the time-out still clears the timer.
    if (this->m_connect_timeout.load() >= 1) {
        this->stop_timer(22);
    }
    if (!this->m_started.load()) {
        return;
    }
    if (this->m_reconnect.load()) {
        // A reconnecting session tries again after its interval, as after a
        // failed TCP connect: a server that is restarting may close before
        // its greeting, or refuse while it is busy.
        this->prepare_next_reconnect(ec);
        return;
    }
    // m_started goes false first, so any late handler of this attempt (greeting read or request
    // write) returns at once.
    this->m_started.store(false);
    this->on_connect_fail(ec);
    auto& lowest = this->lowest_layer();
    if (lowest.is_open()) {
        std::error_code ignored;
        lowest.close(ignored);
    }
    // Without a pool only the socket is closed; with one, the session is marked broken and removed
    // by its id.
    if (this->m_matrix != nullptr) {
        this->m_link_state.store(kel::net::broken);
        this->m_matrix->del_socket(this->id());
    }
}

void session_mysqls::on_connect() {
    impl_type::on_connect();
    // The swap moves the greeting out and leaves m_greeting empty; the parser is released because
    // the link is already up.
    std::string greeting;
    greeting.swap(m_greeting);
    m_greeting_parser.reset();
    if (!greeting.empty()) {
        // The owner's channel has put its own packer pair in place by now.
        this->handle_custom_msg(greeting.data(), static_cast<unsigned>(greeting.size()));
    }
}

// ---- manager ----------------------------------------------------------------

session_mysqls_manager::session_mysqls_manager(std::shared_ptr<kel::net::service_pump> pump,
                                               asio::ssl::context_base::method method)
    : ssl_manager_base<session_mysqls>(std::move(pump), method) {}

session_mysqls_manager::~session_mysqls_manager() = default;

bool session_mysqls_manager::add_socket(const kel::rpc::Endpoint& ep, const std::string& ctx_id, bool is_short,
                                        int connect_timeout, bool disable_log) {
    return literal_address(ep.ip()) &&
           add_direct(this->create_object(ep.host(), static_cast<i_client_base<session_mysqls>&>(*this)), ep,
                      ctx_id, is_short, connect_timeout, disable_log, [&](session_mysqls& session) {
                          // These are the same steps as the other TLS managers, with the name set
                          // through set_hostname.
                          SSL_CTX* context = ::SSL_get_SSL_CTX(session.get_socket().native_handle());
                          session.set_hostname(kel::rpc::client_server_name(context, ep.host(), ep.ip()));
                          session.set_verify_peer(this->is_verify_peer() && kel::rpc::is_verify_peer(context));
                      });
}

bool set_mysqls_packer_pair(kel::rpc::rpc_client_session* session, string_packer_ptr packer,
                            string_unpacker_ptr unpacker) {
    // Only a session_mysqls matches; dynamic_cast of a null pointer gives null, so a null session
    // also gives false.
    auto* s = dynamic_cast<session_mysqls*>(session);
    if (s == nullptr) {
        return false;
    }
    s->set_packer(std::move(packer));
    s->set_unpacker(std::move(unpacker));
    return true;
}

}  // namespace client
}  // namespace tcp
}  // namespace rpc
}  // namespace kel
