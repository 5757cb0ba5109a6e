#pragma once

#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <string>

namespace kel {
namespace rpc {

// The TLS material of one client or server context, as file names or as PEM
// texts. Owned by a client or server session manager through a shared
// pointer; not changed once applied to a context with ssl_verify.
//
// Client records: m_without_ca false (without a CA only the system's trust
// paths are set up). Server records: m_without_ca true (without a CA the
// chain and the key are still loaded, and clients are not asked for a
// certificate).
struct ssl_conf {
    // The CA certificate file (always a file name); empty: no CA.
    std::string m_ca;
    // The certificate chain, a file name or PEM text.
    std::string m_cert_chain;
    // The private key (PEM), a file name or PEM text.
    std::string m_private_key;
    // The Diffie-Hellman parameters (PEM), a file name or PEM text.
    std::string m_dh;
    // True: chain, key and DH parameters are file names; false: PEM texts.
    bool m_is_file = true;
    // Without a CA: true loads chain and key, false stops after the system
    // trust paths.
    bool m_without_ca = false;
    // Client contexts: whether sessions on the context check the server's
    // certificate chain and its name. On unless switched off explicitly (for
    // peers whose certificates nobody can check).
    bool m_verify_peer = true;
    // Client contexts: the name sessions on the context send as SNI and check
    // the server's certificate against; empty: the endpoint's host (its ip
    // when the host is empty). Lets an endpoint's host be a settings key
    // that differs from the name in the server's certificate.
    std::string m_server_name;
};

// Applies `conf` to `ctx` once, before any session uses the context. Throws
// std::system_error naming the failed step ("load_verify_file",
// "use_tmp_dh_file", "use_tmp_dh", "use_certificate_chain_file",
// "use_certificate_chain", "use_private_key_file", "use_private_key"); the
// context keeps what was applied before. Runs on the thread that sets up the
// manager; takes no lock.
void ssl_verify(asio::ssl::context& ctx, const ssl_conf& conf);

// Whether client sessions on this context verify their server: false only
// after ssl_verify applied a record with m_verify_peer off.
bool is_verify_peer(SSL_CTX* ctx);
inline bool is_verify_peer(asio::ssl::context& ctx) { return is_verify_peer(ctx.native_handle()); }

// The server name of the record ssl_verify applied to this context (empty
// when it named none, or when no record was applied).
std::string server_name_of(SSL_CTX* ctx);

// The name a client session on `ctx` sends as SNI and verifies: the
// context's server name, else `host`, else `ip`.
std::string client_server_name(SSL_CTX* ctx, const std::string& host, const std::string& ip);

namespace detail {

// The outcome of SSL_CTX_use_PrivateKey_file: nothing when it loaded (rc 1),
// otherwise the error to throw; an empty OpenSSL error queue (first_error 0)
// still fails.
void check_private_key_result(int rc, unsigned long first_error);

}  // namespace detail

}  // namespace rpc
}  // namespace kel
