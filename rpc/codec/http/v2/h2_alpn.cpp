/*
 * Registers a server-side ALPN callback on a TLS context, so a client that offers "h2" gets it
 * selected and any other offer gets no protocol chosen.
 */
#include "rpc/codec/http/v2/h2_alpn.h"

#include <openssl/ssl.h>

namespace kel {
namespace rpc {

namespace {

int select_h2(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
              void*) {
    // Length-prefixed ALPN list with the single entry "h2".
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, out_len, kH2, sizeof(kH2), in, in_len) != OPENSSL_NPN_NEGOTIATED) {
        // NOACK lets the handshake continue with no protocol selected instead of failing it.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void enable_h2_alpn(asio::ssl::context& context) {
    SSL_CTX_set_alpn_select_cb(context.native_handle(), &select_h2, nullptr);
}

}  // namespace rpc
}  // namespace kel
