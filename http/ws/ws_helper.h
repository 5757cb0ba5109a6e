#pragma once

#include <cstdint>
#include <string>

namespace kel {
namespace http {
namespace ws {
namespace helper {

// Splits a "ws://" or "wss://" address; false when it is malformed.
bool parse_uri(const std::string& text, bool& secure, std::string& host, int& port, std::string& path);

// The client's upgrade request with a fresh Sec-WebSocket-Key (16 random
// bytes in Base64), remembered so that the server's reply can be checked.
std::string build_client_handshake_string(const std::string& host, int port, const std::string& path);
// The same, handing the key to the caller as well.
std::string build_client_handshake_string(const std::string& host, int port, const std::string& path,
                                          std::string* key);

// The Sec-WebSocket-Accept value of a client key.
std::string compute_accept_key(const std::string& key);

// The server's 101 reply to a client key and its requested protocols.
std::string build_server_handshake_string(const std::string& key, const std::string& protocols);

// Reads the other side's handshake. Server side: the 101 reply to send, for
// an acceptable upgrade request. Client side: the server's reply as
// received, when it has status 101 and the Sec-WebSocket-Accept of a key
// this side sent (`client_key` when given, else any key this process
// issued and not yet matched). `parsed` gets the bytes parsed, or -1 for a
// hopeless handshake; an incomplete one gives "" with `parsed` not -1.
std::string on_handshake(const char* data, uint32_t len, int& parsed, bool is_server);
std::string on_handshake(const char* data, uint32_t len, int& parsed, bool is_server,
                         const std::string& client_key);
// The same; on the server side a refused upgrade request (`parsed` -1) also
// gets the HTTP reply that tells the client why in `refused`: 426 with
// "Sec-WebSocket-Version: 13" for a method other than GET or another
// protocol version, 400 for a missing upgrade, a bad key or a malformed head.
std::string on_handshake(const char* data, uint32_t len, int& parsed, bool is_server,
                         const std::string& client_key, std::string& refused);

// Keys issued by build_client_handshake_string that still wait for a reply
// (bounded; the oldest are forgotten first).
size_t pending_client_key_count();
constexpr size_t kMaxPendingClientKeys = 4096;

}  // namespace helper
}  // namespace ws
}  // namespace http
}  // namespace kel
