#pragma once

// The packer pair of HTTP/1.x connections: bytes go out as they are, and
// whole messages (head and body, still in wire form) are cut out of the
// received stream, one string each.

#include <cstddef>
#include <string>

#include <asio/buffer.hpp>

#include "core/buffer/buffer.h"
#include "net/base/i_packer.h"

namespace kel {
namespace rpc {

class rpc_client_session;
class rpc_server_session;

// Sends every message unchanged: HTTP carries its own framing and has no
// heartbeat. Stateless; any thread.
class http_packer : public kel::net::i_packer<std::string> {
public:
    std::string pack_msg(const char* data, std::size_t len) override;
    std::string pack_heartbeat() override { return std::string(); }
    std::size_t get_header_size() override { return 0; }
    // A reply the codec wrote whole goes out as it is (no headroom).
    bool frames_in_place() override { return true; }
    bool frame_in_place(std::string& /*msg*/, std::size_t headroom) override { return headroom == 0; }
};

// Cuts complete HTTP/1.x messages out of the byte stream of one connection:
// requests on a server (the default), responses on a client (set_flag(false)).
// A message ends after its Content-Length body, after the last chunk (and the
// trailer fields) of a chunked body, or with its head; a response without
// length that ends only with the connection (HTTP/1.0, or "Connection: close")
// stays buffered and is handed over by get_remaining_content once the
// connection breaks, unless it grew past the packet limit: then it is
// refused like any over-long message and never handed over, so the call
// fails instead of getting a body cut short. Every complete message already
// buffered is cut at once.
//
// Malformed framing (a head that does not parse, on a server also a request
// head that the codec's message parser would refuse, such as control bytes
// in the request line or a field line without a colon; a bad chunk size line,
// Content-Length fields that are not one number or differ, Content-Length
// together with Transfer-Encoding, a Transfer-Encoding other than chunked),
// a head longer than the head limit (64 KiB by default) and a message or
// buffered remainder longer than the packet limit (at most 2^31 - 1 bytes)
// make parse_msg return false, so the session closes instead of waiting for
// bytes that can never complete a message; the declared length is checked as
// soon as the head is read. On a server the refusal comes with the reply the
// session sends before it closes (take_refusal): 400, 431 or 413. Once
// refused, every later parse fails.
//
// Owned by its session through a shared pointer; used on that session's I/O
// strand only, without locks.
class http_unpacker : public kel::net::i_unpacker<std::string> {
public:
    static constexpr std::size_t kRecvAreaSize = 4096;
    // Positions are kept below 2^31 whatever limit is set.
    static constexpr std::size_t kMaxMessageLength = 0x7FFFFFFF;
    static constexpr std::size_t kDefaultHeadMaxLength = 64 * 1024;

    http_unpacker() = default;

    // true: the stream carries requests; false: responses.
    void set_flag(bool parse_requests) { m_parse_requests = parse_requests; }
    bool is_read_to_close() const { return m_read_to_close; }
    // The longest head (start line and fields) waited for.
    void set_head_max_length(std::size_t max) { m_head_max_length = max; }

    // Empties the buffer; the read-to-close mark stays.
    void reset() override;
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override;
    asio::mutable_buffer prepare_next_recv() override { return asio::buffer(m_recv_area, sizeof(m_recv_area)); }
    // Places at most kRecvAreaSize bytes where the next read would have put them.
    void push_raw_buffer(const char* data, std::size_t len) override;
    // The buffered bytes of a read-to-close response (the buffer is kept);
    // false when there are none or the message is not of that kind.
    bool get_remaining_content(std::string& out) override;
    // The error reply of the last refusal (server side), once.
    std::string take_refusal() override;
    // Part of a message is buffered; a read-to-close response or an event
    // stream, which end only with the connection, does not count.
    bool has_partial_message() const override {
        return m_buffer.readable_size() > 0 && !m_read_to_close && m_body != Body::kNever;
    }

    // Cuts every complete message of the buffer into `msgs`; false on
    // malformed framing or an over-long message.
    bool parse_decode(container_type& msgs);

private:
    // The longest message and the longest head accepted.
    std::size_t limit() const;
    std::size_t head_limit() const;

    enum class Cut { kMessage, kWait, kError };
    // Marks the stream refused with the reply `status_line`; kError.
    Cut refuse(const char* status_line);
    // Refuses a read-to-close response over the limit and drops its bytes,
    // so that nothing of it is handed over when the connection ends; false.
    bool refuse_unended();
    // How the message at the front of the buffer ends, once its head is known.
    enum class Body { kUnknown, kLength, kChunked, kNever };

    // Looks at the message at the front of the buffer; on kMessage `length`
    // is its size in bytes.
    Cut next_message(std::size_t& length);
    // Reads the head ending at `head_end` (the offset of its "\r\n\r\n") and
    // decides how the message ends.
    Cut read_head(std::size_t head_end);
    // Walks the chunks from m_chunk_pos; on kMessage `length` is the size of
    // the whole message.
    Cut walk_chunks(std::size_t& length);

    char m_recv_area[kRecvAreaSize];
    kel::util::Buffer m_buffer;
    bool m_parse_requests = true;
    bool m_read_to_close = false;
    std::size_t m_head_max_length = kDefaultHeadMaxLength;
    bool m_refused = false;
    std::string m_refusal;

    // The message at the front while it is incomplete: where the search for
    // the end of its head goes on, how its body ends, its total length (for
    // kLength) and how far its chunks were walked (for kChunked).
    std::size_t m_head_scan_from = 0;
    Body m_body = Body::kUnknown;
    std::size_t m_total_length = 0;
    std::size_t m_chunk_pos = 0;
};

// Puts a new http_packer and an http_unpacker (reading requests on a server,
// responses on a client) on the stream session (TCP, TLS, Unix-domain, or
// SOCKS on the client side) and stops its heartbeat. A server session whose
// sniffing unpacker already recognised HTTP keeps its pair. Returns whether
// the pair was installed. Called on the session's I/O strand while its
// channel is made, before further bytes are read.
bool install_http_packers(rpc_server_session* session);
bool install_http_packers(rpc_client_session* session);

}  // namespace rpc
}  // namespace kel
