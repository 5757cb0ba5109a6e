#pragma once

#include <asio.hpp>

#include <cstddef>
#include <list>
#include <string>
#include <system_error>

#include "net/base/packet_limit.h"

namespace kel {
namespace net {

// How a session turns an outgoing payload into one wire message. Owned by its
// session through a shared pointer (replaceable by a codec before further
// bytes flow); called on the sending caller's thread.
template <typename Msg>
class i_packer {
public:
    using msg_type = Msg;

    virtual ~i_packer() = default;

    virtual void reset() {}
    virtual Msg pack_msg(const char* data, std::size_t len) = 0;
    // The heartbeat message; empty means nothing to send.
    virtual Msg pack_heartbeat() { return Msg(); }
    // Framing bytes before the payload of every message.
    virtual std::size_t get_header_size() { return 0; }
    virtual int get_packer_type() { return m_packer_type; }
    // Bytes a sender may leave free in front of a payload that it builds
    // itself, for frame_in_place to frame it there without a copy; 0: this
    // packer frames by copying only (pack_msg).
    virtual std::size_t frame_headroom() { return 0; }
    // `msg` holds `headroom` free bytes and then the payload: writes the
    // framing into the free bytes, leaving one wire message. False (msg
    // unchanged) when this packer cannot: another headroom than its own, or
    // a payload it refuses.
    virtual bool frame_in_place(Msg& /*msg*/, std::size_t /*headroom*/) { return false; }
    // Whether frame_in_place frames a message built with frame_headroom()
    // free bytes: true for a packer with a headroom, and for one that adds
    // nothing (headroom 0), which takes whole wire messages as they are.
    virtual bool frames_in_place() { return frame_headroom() > 0; }

protected:
    int m_packer_type = 0;
};

// How a session cuts received bytes into messages. Owned by its session
// through a shared pointer; called on the session's I/O strand only.
template <typename Msg>
class i_unpacker {
public:
    using msg_type = Msg;
    using container_type = std::list<Msg>;

    virtual ~i_unpacker() = default;

    // Forgets buffered bytes and parse state.
    virtual void reset() = 0;
    // Takes the bytes just read into prepare_next_recv()'s area and appends
    // every complete message to `msgs`; false when the bytes cannot be parsed.
    virtual bool parse_msg(std::size_t bytes_transferred, container_type& msgs) = 0;
    // Read completion condition: 0 ends the read, else the most bytes the read
    // may still wait for.
    virtual std::size_t completion_condition(const std::error_code& ec, std::size_t bytes_transferred) {
        return (ec || bytes_transferred > 0) ? 0 : 65536;
    }
    // Where the next read puts its bytes.
    virtual asio::mutable_buffer prepare_next_recv() = 0;
    // Bytes that arrived by another way, placed as if read.
    virtual void push_raw_buffer(const char*, std::size_t) {}
    virtual int get_packer_type() { return m_packer_type; }
    virtual bool get_remaining_content(std::string&) { return false; }
    virtual void set_packet_max_length(std::size_t max_length) { m_packet_max_length = max_length; }
    // What the peer is told before the connection closes after parse_msg
    // refused its bytes (an HTTP error reply, say); empty: nothing. Handed
    // out once.
    virtual std::string take_refusal() { return std::string(); }
    // Whether part of a message is buffered, waiting for the rest (the
    // session's partial-read time-out runs while it is).
    virtual bool has_partial_message() const { return false; }

    std::size_t get_packet_max_length() const { return m_packet_max_length; }

protected:
    int m_packer_type = 0;
    std::size_t m_packet_max_length = kDefaultPacketMaxLength;
};

}  // namespace net
}  // namespace kel
