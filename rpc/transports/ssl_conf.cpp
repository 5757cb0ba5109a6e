/*
 * Applies an ssl_conf record to an asio SSL context and reads back the client-side checking it
 * asked for. ssl_verify sets options, stores a client_check in the context's ex-data slot, then
 * sets CA and verify mode, DH parameters, certificate chain and private key. Each of these comes
 * from a file or from PEM text, depending on m_is_file. Failures surface as exceptions,
 * std::system_error for the steps checked here. is_verify_peer, server_name_of and
 * client_server_name read the stored check and fall back to verifying with no configured name when
 * ssl_verify never ran on the context.
 */
#include "rpc/transports/ssl_conf.h"

#include <openssl/err.h>

#include <memory>
#include <system_error>

namespace kel {
namespace rpc {

namespace {

// What a client record says about checking the server, kept with the context
// it was applied to (owned by the context, freed with it).
struct client_check {
    bool verify_peer = true;
    std::string server_name;
};

// Registered as the slot's free callback, so the check is deleted when OpenSSL frees the context.
void free_client_check(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<client_check*>(ptr);
}

// The context slot holding the client_check of the applied record.
int client_check_index() {
    // The function-local static allocates the slot once per process, and every context uses the
    // same index.
    static const int index = ::SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_client_check);
    return index;
}

const client_check* client_check_of(SSL_CTX* ctx) {
    // A null context or an empty slot yields nullptr, which the readers treat as the defaults.
    return ctx == nullptr ? nullptr : static_cast<const client_check*>(::SSL_CTX_get_ex_data(ctx, client_check_index()));
}

void set_client_check(SSL_CTX* ctx, const ssl_conf& conf) {
    auto check = std::make_unique<client_check>();
    check->verify_peer = conf.m_verify_peer;
    check->server_name = conf.m_server_name;
    const int index = client_check_index();
    // Applying a record again to the same context frees the earlier check first.
    delete static_cast<client_check*>(::SSL_CTX_get_ex_data(ctx, index));
    // Ownership passes to the context only when the store succeeds; otherwise the unique_ptr frees
    // the new check.
    if (::SSL_CTX_set_ex_data(ctx, index, check.get()) == 1) {
        check.release();
    }
}

// An empty PEM text is refused before OpenSSL sees it: with nothing to parse
// OpenSSL may leave its error queue empty, which asio reads as success.
void require_text(const std::string& text, const char* what) {
    if (text.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
    }
}

void throw_if(const std::error_code& ec, const char* what) {
    if (ec) {
        throw std::system_error(ec, what);
    }
}

}  // namespace

namespace detail {

void check_private_key_result(int rc, unsigned long first_error) {
    // rc 1 is success. A queued OpenSSL error is thrown in the SSL category, and no error at all
    // still throws invalid_argument, so a failed load is never silent.
    if (rc == 1) {
        return;
    }
    if (first_error != 0) {
        throw std::system_error(std::error_code(static_cast<int>(first_error), asio::error::get_ssl_category()),
                                "use_private_key_file");
    }
    // OpenSSL gave no reason: the key is still not loaded.
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "use_private_key_file");
}

}  // namespace detail

void ssl_verify(asio::ssl::context& ctx, const ssl_conf& conf) {
    // SSL_OP_ALL turns on OpenSSL's interoperability workarounds and SSL_OP_NO_SSLv3 refuses
    // SSLv3.
    ctx.set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3);
    set_client_check(ctx.native_handle(), conf);

    std::error_code ec;
    // Without a CA the peer is not verified. Unless m_without_ca is set, the system trust paths
    // are loaded and the function returns before DH, chain and key; with m_without_ca set it goes
    // on to load its own certificate and key.
    if (conf.m_ca.empty()) {
        ctx.set_verify_mode(asio::ssl::verify_none);
        if (!conf.m_without_ca) {
            ctx.set_default_verify_paths();
            return;
        }
    } else {
        // The CA is always read as a file, even in text mode; this overload throws on failure.
        ctx.load_verify_file(conf.m_ca);
        ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        // In file mode DH is optional; in text mode the DH text is required.
        if (conf.m_is_file) {
            if (!conf.m_dh.empty()) {
                ctx.use_tmp_dh_file(conf.m_dh, ec);
                throw_if(ec, "use_tmp_dh_file");
            }
        } else {
            require_text(conf.m_dh, "use_tmp_dh");
            ctx.use_tmp_dh(asio::buffer(conf.m_dh), ec);
            throw_if(ec, "use_tmp_dh");
        }
    }

    // File mode skips an empty chain path, while text mode requires the chain.
    if (conf.m_is_file) {
        if (!conf.m_cert_chain.empty()) {
            ctx.use_certificate_chain_file(conf.m_cert_chain);
        }
    } else {
        require_text(conf.m_cert_chain, "use_certificate_chain");
        ctx.use_certificate_chain(asio::buffer(conf.m_cert_chain), ec);
        throw_if(ec, "use_certificate_chain");
    }

    if (conf.m_is_file) {
        if (!conf.m_private_key.empty()) {
            ::ERR_clear_error();
            const int rc = ::SSL_CTX_use_PrivateKey_file(ctx.native_handle(), conf.m_private_key.c_str(),
                                                         SSL_FILETYPE_PEM);
            // On success 0 is passed, so the error queue is not read.
            detail::check_private_key_result(rc, rc == 1 ? 0 : ::ERR_get_error());
        }
    } else {
        require_text(conf.m_private_key, "use_private_key");
        ctx.use_private_key(asio::buffer(conf.m_private_key), asio::ssl::context::pem, ec);
        throw_if(ec, "use_private_key");
    }
}

bool is_verify_peer(SSL_CTX* ctx) {
    const client_check* check = client_check_of(ctx);
    // With no stored check the answer is true, so verification is the default.
    return check == nullptr || check->verify_peer;
}

std::string server_name_of(SSL_CTX* ctx) {
    const client_check* check = client_check_of(ctx);
    return check == nullptr ? std::string() : check->server_name;
}

std::string client_server_name(SSL_CTX* ctx, const std::string& host, const std::string& ip) {
    std::string name = server_name_of(ctx);
    if (name.empty()) {
        // A configured server name wins; without one the host is used, and the ip only when the
        // host is empty.
        name = host.empty() ? ip : host;
    }
    return name;
}

}  // namespace rpc
}  // namespace kel
