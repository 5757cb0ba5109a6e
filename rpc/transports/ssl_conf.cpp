#include "rpc/transports/ssl_conf.h"

#include <openssl/err.h>

#include <system_error>

namespace kel {
namespace rpc {

namespace {

// The context slot that marks "sessions on this context do not verify".
int verify_off_index() {
    static const int index = ::SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The address stored in the slot when verification is off.
char g_verify_off_marker = 0;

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
    ctx.set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3);
    ::SSL_CTX_set_ex_data(ctx.native_handle(), verify_off_index(),
                          conf.m_verify_peer ? nullptr : static_cast<void*>(&g_verify_off_marker));

    std::error_code ec;
    if (conf.m_ca.empty()) {
        ctx.set_verify_mode(asio::ssl::verify_none);
        if (!conf.m_without_ca) {
            ctx.set_default_verify_paths();
            return;
        }
    } else {
        ctx.load_verify_file(conf.m_ca);
        ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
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
            detail::check_private_key_result(rc, rc == 1 ? 0 : ::ERR_get_error());
        }
    } else {
        require_text(conf.m_private_key, "use_private_key");
        ctx.use_private_key(asio::buffer(conf.m_private_key), asio::ssl::context::pem, ec);
        throw_if(ec, "use_private_key");
    }
}

bool is_verify_peer(SSL_CTX* ctx) {
    return ctx == nullptr || ::SSL_CTX_get_ex_data(ctx, verify_off_index()) == nullptr;
}

}  // namespace rpc
}  // namespace kel
