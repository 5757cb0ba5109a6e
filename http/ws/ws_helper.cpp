/*
 * Implements both sides of the WebSocket opening handshake and the splitting of ws/wss addresses.
 * A client request gets a fresh random key, and the accept value expected for it goes into a
 * process-wide, bounded, mutex-guarded set. handshake_impl parses the other side's HTTP text with
 * HttpMessage. On the server side it either builds the 101 reply or a refusal reply. On the client
 * side it checks Sec-WebSocket-Accept against the connection's key or against that set. The
 * on_handshake overloads differ only in which optional outputs they pass on.
 */
#include "http/ws/ws_helper.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/crypto/base64.h"
#include "core/crypto/crypto.h"
#include "core/log/log.h"
#include "http/http_message.h"
#include "http/ws/ws_frame.h"

namespace kel {
namespace http {
namespace ws {
namespace helper {

namespace {

// The fixed GUID that RFC 6455 appends to the client key before hashing it into the accept value.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Accept values of the keys this process sent, waiting for their replies.
class PendingAccepts {
public:
    // m_order keeps insertion order next to the set, so once more than kMaxPendingClientKeys
    // values are waiting, the oldest are dropped first. A duplicate value is queued only once.
    void add(const std::string& accept) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_set.insert(accept).second) {
            m_order.push_back(accept);
        }
        while (m_order.size() > kMaxPendingClientKeys) {
            m_set.erase(m_order.front());
            m_order.pop_front();
        }
    }

    // Removes a match from both containers. The linear scan of m_order is bounded by
    // kMaxPendingClientKeys.
    bool take(const std::string& accept) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_set.erase(accept) == 0) {
            return false;
        }
        for (auto it = m_order.begin(); it != m_order.end(); ++it) {
            if (*it == accept) {
                m_order.erase(it);
                break;
            }
        }
        return true;
    }

    size_t size() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_set.size();
    }

private:
    std::mutex m_mutex;
    std::deque<std::string> m_order;
    std::unordered_set<std::string> m_set;
};

// A function-local static, built on first use; every member takes the mutex, so many connections
// can share it.
PendingAccepts& pending_accepts() {
    static PendingAccepts s_pending;
    return s_pending;
}

// 16 random bytes, drawn four at a time from ws_masking_key, then encoded in standard Base64.
std::string fresh_key() {
    unsigned char raw[16];
    for (size_t i = 0; i < sizeof(raw); i += 4) {
        ws_masking_key(raw + i);
    }
    return kel::util::Base64::encode(std::string(reinterpret_cast<char*>(raw), sizeof(raw)),
                                     kel::util::Base64::kStandard, false);
}

// The reply that refuses an upgrade request before the link closes.
std::string refusal(const char* status_line, bool with_version) {
    // Example: refusal("426 Upgrade Required", true) gives "HTTP/1.1 426 Upgrade
    // Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
    std::string text("HTTP/1.1 ");
    text.append(status_line).append("\r\n");
    if (with_version) {
        text.append("Sec-WebSocket-Version: 13\r\n");
    }
    text.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
    return text;
}

// parsed mirrors the count from parse_from_array. A negative count means malformed text, and on
// the server side a 400 reply is then offered when the caller asked for one.
std::string handshake_impl(const char* data, uint32_t len, int& parsed, bool is_server,
                           const std::string* client_key, std::string* refused) {
    HttpMessage msg(true);
    const ssize_t n = msg.parse_from_array(data, len);
    parsed = static_cast<int>(n);
    if (n < 0) {
        if (is_server && refused != nullptr) {
            *refused = refusal("400 Bad Request", false);
        }
        return std::string();
    }
    const HttpHeader& header = msg.header();
    // A reply other than 101 is refused as soon as its head is read: it may
    // carry a body that never ends.
    if (!is_server && msg.stage() >= HTTP_ON_HEADERS_COMPLETE &&
        header.status_code() != HTTP_STATUS_SWITCHING_PROTOCOLS) {
        KEL_LOG_ERROR << "websocket handshake refused by the server, status=" << static_cast<int>(header.status_code());
        parsed = -1;
        return std::string();
    }
    // Incomplete text gives an empty result with parsed left at the non-negative count, so the
    // caller waits for more bytes.
    if (!msg.completed()) {
        return std::string();
    }
    if (is_server) {
        // Only a GET of protocol version 13 upgrades; anything else is told
        // which version this side speaks, a request without a proper key
        // gets 400.
        std::string reply;
        // Method and version are checked first, so a non-GET request or a wrong version gets 426
        // even when its key is also bad.
        if (header.method() != HTTP_METHOD_GET || header.get_header("sec-websocket-version") != "13") {
            reply = refusal("426 Upgrade Required", true);
        } else if (header.get_header("upgrade") != "websocket" ||
                   header.get_header("sec-websocket-key").size() != 24) {
            reply = refusal("400 Bad Request", false);
        }
        if (!reply.empty()) {
            // substr(9, ...) skips "HTTP/1.1 " and stops at the first CR, so only the status is
            // logged, e.g. "426 Upgrade Required".
            KEL_LOG_WARN << "websocket upgrade request refused: " << reply.substr(9, reply.find('\r') - 9);
            if (refused != nullptr) {
                *refused = std::move(reply);
            }
            parsed = -1;
            return std::string();
        }
        // build_server_handshake_string echoes at most the first requested subprotocol.
        return build_server_handshake_string(header.get_header("sec-websocket-key"),
                                             header.get_header("sec-websocket-protocol"));
    }
    if (header.get_header("upgrade") != "websocket") {
        parsed = -1;
        return std::string();
    }
    const std::string& accept = header.get_header("sec-websocket-accept");
    bool accepted = false;
    // With a known key, the reply must carry that key's digest, and the matching pending entry is
    // removed either way. Without a key, any value still pending from this process is accepted,
    // and take removes it, so each issued key can match only once.
    if (client_key != nullptr && !client_key->empty()) {
        accepted = accept == compute_accept_key(*client_key);
        pending_accepts().take(accept);
    } else {
        accepted = pending_accepts().take(accept);
    }
    // A reply without the header is refused whatever the lookup returned.
    if (accept.empty() || !accepted) {
        KEL_LOG_ERROR << "websocket handshake reply carries an unexpected Sec-WebSocket-Accept";
        parsed = -1;
        return std::string();
    }
    // The client side returns the reply's raw bytes, n long; the caller consumes that many from
    // its buffer.
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

bool parse_uri(const std::string& text, bool& secure, std::string& host, int& port, std::string& path) {
    port = 80;
    secure = false;
    size_t pos = 0;
    if (text.compare(0, 6, "wss://") == 0) {
        secure = true;
        port = 443;
        pos = 6;
    } else if (text.compare(0, 5, "ws://") == 0) {
        pos = 5;
    } else {
        return false;
    }
    if (pos >= text.size()) {
        return false;
    }
    // A bracketed host may itself contain colons, so it ends at the closing bracket rather than at
    // the first ':' or '/'.
    if (text[pos] == '[') {
        ++pos;
        if (pos >= text.size()) {
            return false;
        }
        const size_t close = text.find(']', pos);
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(pos, close - pos);
        pos = close + 1;
    } else {
        // npos means the host runs to the end of the text.
        const size_t end = text.find_first_of(":/", pos);
        host = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end;
    }
    if (pos >= text.size()) {
        path.clear();
        return true;
    }
    if (text[pos] == ':') {
        ++pos;
        const size_t end = text.find('/', pos);
        const std::string port_text = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (port_text.empty()) {
            return false;
        }
        errno = 0;
        char* stop = nullptr;
        // strtol reads the leading digits. This step fails only on text with no leading digit, or
        // on a value out of range for long or outside the INT32 bounds.
        const long value = std::strtol(port_text.c_str(), &stop, 10);
        if (stop == port_text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
            return false;
        }
        port = static_cast<int>(value);
        pos = end == std::string::npos ? text.size() : end;
        if (pos >= text.size()) {
            path.clear();
            return true;
        }
    }
    // The stored path has no leading '/'; build_client_handshake_string puts it back.
    if (text[pos] == '/') {
        path = text.substr(pos + 1);
    }
    return true;
}

std::string build_client_handshake_string(const std::string& host, int port, const std::string& path) {
    return build_client_handshake_string(host, port, path, nullptr);
}

std::string build_client_handshake_string(const std::string& host, int port, const std::string& path,
                                          std::string* key_out) {
    // The accept value is registered before the request is returned, so a reply that arrives at
    // once can already be matched.
    const std::string key = fresh_key();
    pending_accepts().add(compute_accept_key(key));
    if (key_out != nullptr) {
        *key_out = key;
    }
    std::string text;
    text.reserve(160 + host.size() + path.size());
    // The request line becomes "GET /<path> HTTP/1.1". The Host header always carries the port,
    // e.g. "Host: example:80".
    text.append("GET /").append(path).append(" HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
    text.append("Sec-WebSocket-Key: ").append(key).append("\r\nHost: ").append(host).append(":");
    text.append(std::to_string(port)).append("\r\nSec-WebSocket-Version: 13\r\n").append("\r\n");
    return text;
}

std::string compute_accept_key(const std::string& key) {
    // Base64 of the SHA-1 digest of the key followed by the GUID, which is how RFC 6455 defines
    // the accept value.
    const std::string digest = kel::util::Crypto::sha1(key + kAcceptGuid, 1);
    return kel::util::Base64::encode(digest, kel::util::Base64::kStandard, false);
}

std::string build_server_handshake_string(const std::string& key, const std::string& protocols) {
    std::string text;
    text.reserve(256);
    text.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
    text.append("Sec-WebSocket-Accept: ").append(compute_accept_key(key)).append("\r\n");
    if (!protocols.empty()) {
        // Only the first comma-separated protocol is echoed, verbatim, spaces included. An empty
        // name, or one of 200 or more characters, adds no header.
        const std::string first = protocols.substr(0, protocols.find(','));
        if (!first.empty() && first.size() < 200) {
            text.append("Sec-WebSocket-Protocol: ").append(first).append("\r\n");
        }
    }
    text.append("Sec-WebSocket-Version: 13\r\nWebSocket-Server: kel-websockets\r\n\r\n");
    return text;
}

// Passes neither a key nor a refusal output, so a client reply is checked against the pending set
// only.
std::string on_handshake(const char* data, uint32_t len, int& parsed, bool is_server) {
    return handshake_impl(data, len, parsed, is_server, nullptr, nullptr);
}

std::string on_handshake(const char* data, uint32_t len, int& parsed, bool is_server,
                         const std::string& client_key) {
    return handshake_impl(data, len, parsed, is_server, &client_key, nullptr);
}

std::string on_handshake(const char* data, uint32_t len, int& parsed, bool is_server,
                         const std::string& client_key, std::string& refused) {
    return handshake_impl(data, len, parsed, is_server, &client_key, &refused);
}

// After add returns, this never exceeds kMaxPendingClientKeys.
size_t pending_client_key_count() {
    return pending_accepts().size();
}

}  // namespace helper
}  // namespace ws
}  // namespace http
}  // namespace kel
