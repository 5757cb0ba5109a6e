/*
 * Runs the SMTP dialogue for SmtpClient over a private one-thread pump with one plain or TLS
 * session. create resolves the host, sets TLS verification, connects and checks for a 220
 * greeting; send validates the mail and walks EHLO, optional AUTH LOGIN, MAIL FROM, RCPT TO per
 * distinct address, DATA and the message text. Each step goes through command, which writes bytes
 * and blocks in read_reply until complete_reply_length finds a whole reply within m_timeout. The
 * static helpers build the message text.
 */
#include "net/email/smtp.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <set>
#include <vector>

#include "core/crypto/base64.h"
#include "core/log/log.h"
#include "core/string/string_util.h"
#include "net/ssl/verification.h"

namespace kel {
namespace net {
namespace email {

namespace {

// How long closing the TLS link waits for the server's close notification.
constexpr uint32_t kShutdownTimeoutMs = 1000;

// Letters and digits only, so the random boundary never holds CR, LF or anything needing quotes in
// the Content-Type header.
const char kBoundaryAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A reply made fit for a result text: GBK converted to UTF-8, line ends removed.
std::string reply_text(const std::string& reply) {
    std::string text = kel::util::string_util::gbk_to_utf8(reply);
    kel::util::string_util::replace(text, "\r\n", "");
    return text;
}

std::shared_ptr<SmtpResult> make_result(int code, const std::string& msg) {
    auto result = std::make_shared<SmtpResult>();
    result->code = code;
    result->msg = msg;
    return result;
}

// Why a mail cannot be sent as it is (a header would be split), or "".
std::string invalid_field(const EMail& mail) {
    // Only fields that become header lines are checked; the HTML content and part bodies may hold
    // line breaks, since message_text turns them all into CR LF.
    if (has_line_break(mail.from())) {
        return "the sender";
    }
    for (const auto* list : {&mail.to(), &mail.cc(), &mail.bcc()}) {
        for (const auto& address : *list) {
            if (has_line_break(address)) {
                return "a recipient";
            }
        }
    }
    if (has_line_break(mail.subject())) {
        return "the subject";
    }
    for (const auto& entity : mail.entities()) {
        if (!entity) {
            continue;
        }
        for (const auto& header : entity->headers()) {
            if (has_line_break(header.first) || has_line_break(header.second)) {
                return "an attachment header";
            }
        }
    }
    return std::string();
}

}  // namespace

// The TLS context is configured by create before any session is built on it.
SmtpClient::SmtpClient()
    : m_pump(std::make_shared<service_pump>(1, false)), m_ssl_context(asio::ssl::context::tlsv12_client) {}

SmtpClient::~SmtpClient() {
    if (m_ssl_session) {
        m_ssl_session->stop_service();
    }
    if (m_session) {
        // No QUIT is sent: the link is closed at once rather than waiting
        // for a server that may never close its side.
        m_session->force_shutdown(false, 0);
        m_session->stop_service();
    }
    m_pump->stop();
}

std::shared_ptr<SmtpClient> SmtpClient::create(const std::string& host, unsigned int port, bool ssl) {
    return create(host, port, ssl, SmtpSettings());
}

std::shared_ptr<SmtpClient> SmtpClient::create(const std::string& host, unsigned int port, bool ssl,
                                               const SmtpSettings& settings) {
    auto client = std::make_shared<SmtpClient>();
    client->m_ssl = ssl;

    std::string address;
    try {
        asio::ip::tcp::resolver resolver(*client->m_pump->get_io_context());
        // Only the first resolved address is tried; an exception from resolving or from loading
        // trust settings is logged and gives null.
        auto results = resolver.resolve(host, std::to_string(port),
                                        asio::ip::resolver_base::passive | asio::ip::resolver_base::address_configured);
        if (results.empty()) {
            KEL_PLAIN_LOG(2) << "asio resolve (host:" << host << ", port:" << port << ") is empty.";
            return nullptr;
        }
        address = results.begin()->endpoint().address().to_string();
        if (ssl) {
            if (settings.verify_peer) {
                kel::net::ssl::use_peer_verification(client->m_ssl_context, settings.ca_file);
            } else {
                client->m_ssl_context.set_default_verify_paths();
                client->m_ssl_context.set_verify_mode(asio::ssl::verify_none);
            }
        }
    } catch (const std::exception& e) {
        kel::util::log_saver("create", __LINE__, kel::util::logger::kError).fs() << e.what();
        return nullptr;
    }

    if (ssl) {
        client->m_ssl_session =
            std::make_shared<single_session_service<smtp_client_session_ssl>>(client->m_pump, client->m_ssl_context);
        client->m_ssl_session->set_addr(static_cast<unsigned short>(port), address);
        client->m_ssl_session->set_server_name(host);
        client->m_ssl_session->set_verify_peer(settings.verify_peer);
        client->m_ssl_session->set_ssl_shutdown_timeout(kShutdownTimeoutMs);
    } else {
        client->m_session = std::make_shared<single_session_service<smtp_client_session>>(client->m_pump);
        client->m_session->set_addr(static_cast<unsigned short>(port), address);
    }

    // The pump must run before the wait, since the connect outcome is reported by the session's
    // hooks on its thread.
    client->m_pump->start();

    const bool connected = ssl ? client->m_ssl_session->wait_connect(settings.connect_timeout_ms)
                               : client->m_session->wait_connect(settings.connect_timeout_ms);
    // Each null return drops the only reference to the client, so its destructor stops the session
    // and the pump.
    if (!connected) {
        return nullptr;
    }
    std::string greeting;
    if (client->read_reply(greeting, settings.greeting_timeout_ms) < 1) {
        return nullptr;
    }
    // A multi-line greeting such as '220-mx ready' still gives 220, since std::stoi stops at the
    // '-'.
    if (stoint(greeting) != 220) {
        return nullptr;
    }
    client->m_host = host;
    return client;
}

int SmtpClient::read(std::string& reply) { return read_reply(reply, static_cast<unsigned int>(std::max(m_timeout, 0))); }

int SmtpClient::read_reply(std::string& reply, unsigned int timeout_ms) {
    if (!m_pump->is_started()) {
        kel::util::unified_out::error_out("m_pump is stopped");
    }
    smtp_wait_result result = smtp_wait_closed;
    if (m_ssl && m_ssl_session) {
        result = m_ssl_session->take(reply, timeout_ms, &SmtpClient::complete_reply_length);
    } else if (!m_ssl && m_session) {
        result = m_session->take(reply, timeout_ms, &SmtpClient::complete_reply_length);
    }
    if (result != smtp_wait_ok) {
        kel::util::unified_out::error_out("sync_recv_msg failed code.(%d)", static_cast<int>(result));
    }
    // command and create pass an empty string, so a length below 1 means no reply arrived before
    // the time-out or close.
    return static_cast<int>(reply.size());
}

// For '250-a\r\n250 b\r\n' the first line ends at index 6 and continues, the second ends at 13 and
// does not, so the result is 14; with only '250-a\r\n' received it is 0.
std::size_t SmtpClient::complete_reply_length(const std::string& received) {
    std::size_t begin = 0;
    for (;;) {
        const auto end = received.find('\n', begin);
        if (end == std::string::npos) {
            return 0;
        }
        const bool continued = end - begin >= 4 && std::isdigit(static_cast<unsigned char>(received[begin])) &&
                               std::isdigit(static_cast<unsigned char>(received[begin + 1])) &&
                               std::isdigit(static_cast<unsigned char>(received[begin + 2])) &&
                               received[begin + 3] == '-';
        if (!continued) {
            return end + 1;
        }
        begin = end + 1;
    }
}

int SmtpClient::stoint(const std::string& reply) {
    // Only the text before the first space is parsed; std::stoi reads its leading digits and
    // throws on none or on overflow, which gives 0.
    const std::string head = reply.substr(0, reply.find(' '));
    try {
        return std::stoi(head);
    } catch (const std::exception&) {
        kel::util::unified_out::debug_out("stoint error. buf(%s)", reply.c_str());
        return 0;
    }
}

bool SmtpClient::send_bytes(const std::string& data) {
    if (m_ssl) {
        return m_ssl_session && m_ssl_session->send_msg(data.data(), data.size(), false);
    }
    return m_session && m_session->send_msg(data.data(), data.size(), false);
}

std::shared_ptr<SmtpResult> SmtpClient::do_cmd(const std::string& command, bool log) {
    return this->command(command, log, false);
}

std::shared_ptr<SmtpResult> SmtpClient::command(const std::string& command, bool log, bool secret) {
    if (!send_bytes(command)) {
        return make_result(-1, "write io error");
    }
    std::string reply;
    if (read(reply) < 1) {
        return make_result(-1, "read io error");
    }
    if (log) {
        // Secret commands, the Base64 user and password, appear in the transcript only as a fixed
        // text; the reply is logged as received.
        m_debug << "C: " << (secret ? std::string("<credentials hidden>\r\n") : command);
        m_debug << "S: " << reply;
    }
    // A reply not starting with three digits is a protocol failure with code -1; 'hello' gives
    // 'invalid reply: hello'.
    const bool numeric = reply.size() >= 3 && std::isdigit(static_cast<unsigned char>(reply[0])) &&
                         std::isdigit(static_cast<unsigned char>(reply[1])) &&
                         std::isdigit(static_cast<unsigned char>(reply[2]));
    const int code = stoint(reply);
    if (!numeric) {
        return make_result(-1, "invalid reply: " + reply_text(reply));
    }
    // Below 400 counts as accepted, covering the intermediate 334 of AUTH LOGIN and 354 of DATA as
    // well as 2xx.
    if (code < 400) {
        return nullptr;
    }
    // The message is the text after the code: '550 5.1.1 unknown\r\n' gives code 550 and '5.1.1
    // unknown'.
    const auto space = reply.find(' ');
    return make_result(code, reply_text(space == std::string::npos ? reply : reply.substr(space + 1)));
}

std::shared_ptr<SmtpResult> SmtpClient::send(const std::shared_ptr<EMail>& mail, int64_t timeout_ms, bool log) {
    // Clamped to 0..INT_MAX first, so a negative value means no limit; it stays in force for later
    // read and do_cmd calls.
    m_timeout = static_cast<int>(std::min<int64_t>(std::max<int64_t>(timeout_ms, 0), INT_MAX));
    if (!mail) {
        return make_result(-1, "no mail");
    }
    const std::string invalid = invalid_field(*mail);
    if (!invalid.empty()) {
        return make_result(-1, "invalid mail: CR or LF in " + invalid);
    }

    if (auto result = command("EHLO " + m_host + "\r\n", log, false)) {
        return result;
    }

    // AUTH runs at most once per connection, and only when there is a sender.
    if (!m_authenticated && !mail->from().empty()) {
        if (!m_ssl) {
            // Credentials never travel in the clear: a mail that carries a
            // password is refused; one without goes on unauthenticated.
            if (!mail->passwd().empty()) {
                return make_result(-1, "AUTH refused: the connection is not encrypted");
            }
        } else {
            if (auto result = command("AUTH LOGIN\r\n", log, false)) {
                return result;
            }
            const std::string& from = mail->from();
            const std::string user = from.substr(0, from.find('@'));
            if (auto result = command(kel::util::Base64::encode(user, kel::util::Base64::kStandard, false) + "\r\n",
                                      log, true)) {
                return result;
            }
            if (auto result = command(
                    kel::util::Base64::encode(mail->passwd(), kel::util::Base64::kStandard, false) + "\r\n", log,
                    true)) {
                return result;
            }
            // Set only after the password is accepted, so a failed AUTH is tried again on the next
            // send.
            m_authenticated = true;
        }
    }

    if (auto result = command("MAIL FROM: <" + mail->from() + ">\r\n", log, false)) {
        return result;
    }

    // The set sends each distinct address once, in sorted order, so an address in both To and Bcc
    // gets one RCPT TO; Bcc addresses appear only here, never in the headers.
    std::set<std::string> recipients;
    recipients.insert(mail->to().begin(), mail->to().end());
    recipients.insert(mail->cc().begin(), mail->cc().end());
    recipients.insert(mail->bcc().begin(), mail->bcc().end());
    for (const auto& address : recipients) {
        if (auto result = command("RCPT TO: <" + address + ">\r\n", log, false)) {
            return result;
        }
    }

    // DATA's reply must be below 400 before the text goes out; the reply after the final '.' line
    // decides the result.
    if (auto result = command("DATA\r\n", log, false)) {
        return result;
    }
    std::string boundary;
    if (!mail->entities().empty()) {
        boundary = kel::util::string_util::random_string(16, kBoundaryAlphabet);
    }
    if (auto result = command(message_text(*mail, boundary), log, false)) {
        return result;
    }
    return make_result(0, "ok");
}

std::string SmtpClient::message_text(const EMail& mail, const std::string& boundary) {
    std::string text;
    text += "From: <" + mail.from() + ">\r\n";
    auto address_list = [](const std::vector<std::string>& addresses) {
        std::string list;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i > 0) {
                list += ",";
            }
            list += "<" + addresses[i] + ">";
        }
        return list;
    };
    if (!mail.to().empty()) {
        text += "To: " + address_list(mail.to()) + "\r\n";
    }
    if (!mail.cc().empty()) {
        text += "Cc: " + address_list(mail.cc()) + "\r\n";
    }
    text += "Subject: " + encode_subject(mail.subject()) + "\r\n";
    if (!boundary.empty()) {
        text += "Content-Type: multipart/mixed;boundary=" + boundary + "\r\n";
    }
    text += "MIME-Version: 1.0\r\n";
    // Without parts the HTML body follows the headers directly; with parts it becomes the first
    // part.
    if (!boundary.empty()) {
        text += "\r\n--" + boundary + "\r\n";
    }
    text += "Content-Type: text/html;charset=\"utf-8\"\r\n";
    text += "\r\n";
    text += mail.content();
    text += "\r\n";
    for (const auto& entity : mail.entities()) {
        if (!entity) {
            continue;
        }
        text += "\r\n--" + boundary + "\r\n";
        text += entity->to_string();
    }
    if (!boundary.empty()) {
        text += "\r\n--" + boundary + "--\r\n";
    }
    // Line ends are normalized first because dot_stuff sees a line start only after CR LF; the
    // terminating line is added after stuffing so its dot is not doubled.
    std::string stuffed = dot_stuff(normalize_line_ends(text));
    stuffed += "\r\n.\r\n";
    return stuffed;
}

std::string SmtpClient::encode_subject(const std::string& subject) {
    const bool ascii = std::all_of(subject.begin(), subject.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return subject;
    }
    // Encoded words of at most 75 characters: 45 bytes give 60 Base64
    // characters; a UTF-8 sequence is never split between two words.
    constexpr std::size_t kChunk = 45;
    std::string header;
    std::size_t pos = 0;
    while (pos < subject.size()) {
        std::size_t end = std::min(pos + kChunk, subject.size());
        // Backs end off while it points at a UTF-8 continuation byte (10xxxxxx); with two-byte
        // characters byte 45 is the second byte of the 23rd, so the chunk is 44 bytes. end > pos +
        // 1 keeps each chunk at least one byte long.
        while (end < subject.size() && end > pos + 1 && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) {
            --end;
        }
        if (!header.empty()) {
            // Later words go on folded lines (CR LF and a space); whitespace between encoded words
            // is dropped when the header is decoded.
            header += "\r\n ";
        }
        header += "=?UTF-8?B?" +
                  kel::util::Base64::encode(subject.substr(pos, end - pos), kel::util::Base64::kStandard, false) +
                  "?=";
        pos = end;
    }
    return header;
}

std::string SmtpClient::dot_stuff(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    // The first character counts as a line start, then only an LF right after CR starts one, so
    // '.x\r\n.y' becomes '..x\r\n..y'.
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (line_start && c == '.') {
            out += '.';
        }
        out += c;
        line_start = c == '\n' && i > 0 && text[i - 1] == '\r';
    }
    return out;
}

std::string SmtpClient::normalize_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // 'a\rb\nc\r\nd' becomes 'a\r\nb\r\nc\r\nd': an existing CR LF stays one pair, not two.
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace email
}  // namespace net
}  // namespace kel
