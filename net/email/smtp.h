#pragma once

#include <asio/ssl.hpp>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "net/base/service_pump.h"
#include "net/base/single_session_service.h"
#include "net/email/email.h"
#include "net/email/smtp_session.h"

namespace kel {
namespace net {
namespace email {

// The outcome of an SMTP step: the reply code of the failing step, -1 for an
// I/O or protocol failure, 0 for success; and a text.
struct SmtpResult {
    int code = 0;
    std::string msg;
};

// How the mail client connects. The defaults are the safe ones: a TLS server
// is verified against `ca_file` (empty: the system's trust paths) and the
// host name given to create.
struct SmtpSettings {
    std::string ca_file;
    // Off only for test servers whose certificate nobody can check.
    bool verify_peer = true;
    // The wait for the TCP connect (and TLS handshake).
    unsigned int connect_timeout_ms = 3000;
    // The wait for the server's greeting.
    unsigned int greeting_timeout_ms = 30000;
};

// A synchronous SMTP client that sends mail (EMail) over plain TCP or TLS from
// the first byte, with AUTH LOGIN once per connection. create connects and
// reads the greeting; send runs one dialogue (EHLO, AUTH, MAIL FROM, RCPT TO,
// DATA) and returns when its last reply has been read. Credentials go out
// only over TLS and are never written to the transcript. Underneath: a
// private one-thread pump with one client session.
//
// Held by shared pointer. One caller at a time: create and send block the
// calling thread, which must not be the client's own pump thread.
class SmtpClient {
public:
    SmtpClient();
    ~SmtpClient();

    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Connected and greeted (220), or null on any failure.
    static std::shared_ptr<SmtpClient> create(const std::string& host, unsigned int port, bool ssl);
    static std::shared_ptr<SmtpClient> create(const std::string& host, unsigned int port, bool ssl,
                                              const SmtpSettings& settings);

    // One dialogue; each reply is awaited at most timeout_ms (0: no limit).
    // With `log` the commands and replies are kept for get_debug_info().
    std::shared_ptr<SmtpResult> send(const std::shared_ptr<EMail>& mail, int64_t timeout_ms, bool log);

    // Sends one command and reads its reply; null when the reply code is below
    // 400, else the failure.
    std::shared_ptr<SmtpResult> do_cmd(const std::string& command, bool log);

    // Reads one complete reply (up to its last line) and appends it to
    // `reply`; returns the length of `reply`.
    int read(std::string& reply);

    // The reply code: the decimal number before the first space (0, after a
    // debug line, when there is none).
    static int stoint(const std::string& reply);

    std::string get_debug_info() const { return m_debug.str(); }
    bool is_ssl() const { return m_ssl; }

    // The length of the first complete reply in `received`, 0 when none is
    // complete yet: continuation lines are "NNN-..."; any other complete line
    // ends the reply.
    static std::size_t complete_reply_length(const std::string& received);
    // The message text of a mail (headers, parts) with CR LF line ends,
    // dot-stuffed, with the terminating "." line.
    static std::string message_text(const EMail& mail, const std::string& boundary);
    // The subject as a header value: unchanged when ASCII, else RFC 2047
    // encoded words (UTF-8, Base64).
    static std::string encode_subject(const std::string& subject);
    // Doubles every "." that begins a line (after CR LF).
    static std::string dot_stuff(const std::string& text);
    // Every bare CR or LF becomes CR LF: SMTP knows no other line end, and a
    // bare one could end the mail early on a lenient server.
    static std::string normalize_line_ends(const std::string& text);

private:
    std::shared_ptr<SmtpResult> command(const std::string& command, bool log, bool secret);
    int read_reply(std::string& reply, unsigned int timeout_ms);
    bool send_bytes(const std::string& data);

    std::string m_host;
    std::ostringstream m_debug;
    bool m_authenticated = false;
    int m_timeout = 0;
    bool m_ssl = true;
    std::shared_ptr<single_session_service<smtp_client_session>> m_session;
    std::shared_ptr<single_session_service<smtp_client_session_ssl>> m_ssl_session;
    std::shared_ptr<service_pump> m_pump;
    asio::ssl::context m_ssl_context;
};

}  // namespace email
}  // namespace net
}  // namespace kel
