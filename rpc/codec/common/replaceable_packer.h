#pragma once

// The packer pair of a service endpoint that accepts several protocols
// ("dynamic"): the unpacker collects the first bytes of a connection, tells
// the default, inner HTTP and gateway protocols apart, makes the packer pair
// of the one it found and from then on both objects forward to that pair.
// The protocol found is reported as the packer type, from which the service
// makes the channel's codec.

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <system_error>

#include "core/buffer/buffer.h"
#include "net/base/i_packer.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel {
namespace rpc {

class rpc_server_session;

// Forwards to the packer of the recognised protocol; before it is known
// every message and heartbeat is empty and the header size 0.
//
// Shared by the session and the unpacker. The inner packer is made once, on
// the session's I/O strand, before the first frame is handed to the service
// (so before any reply is packed); later calls only read it.
class replaceable_packer : public kel::net::i_packer<std::string> {
public:
    replaceable_packer() = default;

    void reset() override;
    std::string pack_msg(const char* data, std::size_t len) override;
    std::string pack_heartbeat() override;
    std::size_t get_header_size() override;
    std::size_t frame_headroom() override;
    bool frame_in_place(std::string& msg, std::size_t headroom) override;
    bool frames_in_place() override;
    int get_packer_type() override { return m_packer_type; }

    // Makes the inner packer of `protocol` and takes its number as the
    // packer type.
    void generate_inner_packer(ProtocolType protocol);
    const std::shared_ptr<kel::net::i_packer<std::string>>& inner_packer() const { return m_inner_packer; }

private:
    std::shared_ptr<kel::net::i_packer<std::string>> m_inner_packer;
};

// Recognises the protocol from the first bytes of a connection:
//   'D', 'G' or 'P' followed by 'E', 'O' or 'U' (DELETE, GET, POST, PUT):
//       inner HTTP;
//   a gateway head byte (0x0C to 0x0F) once 13 bytes are there: gateway;
//   0xFD once 17 bytes are there: refused unless byte 12 is 0;
//   anything else, once 4 bytes are there: the default protocol.
// Then makes the inner unpacker and the packer's inner packer, hands them
// every byte received so far and forwards to the inner unpacker from then
// on. A packet limit given before is passed on to the inner unpacker, and
// the inner unpacker's refusal reply and partial-message state are passed
// out, so the session answers malformed input and times out a stalled one
// as it does for a fixed protocol.
//
// Owned by its session; called on the session's I/O strand only.
class replaceable_unpacker : public kel::net::i_unpacker<std::string> {
public:
    static constexpr std::size_t kRecvAreaSize = 1024;

    explicit replaceable_unpacker(std::shared_ptr<replaceable_packer> packer);

    // Does nothing: the recognised protocol is never forgotten.
    void reset() override {}
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override;
    std::size_t completion_condition(const std::error_code& ec, std::size_t bytes_transferred) override;
    asio::mutable_buffer prepare_next_recv() override;
    int get_packer_type() override { return m_packer_type; }
    void set_packet_max_length(std::size_t max_length) override;
    // The inner unpacker's refusal reply (an HTTP 400, say); none before.
    std::string take_refusal() override;
    // The inner unpacker's answer; before, whether sniffed bytes wait for
    // more (a peer that stops after two bytes holds a partial message).
    bool has_partial_message() const override;

    // Makes the inner unpacker of `protocol` and takes its number as the
    // packer type.
    void generate_inner_unpacker(ProtocolType protocol);
    const std::shared_ptr<replaceable_packer>& packer() const { return m_packer; }
    const std::shared_ptr<kel::net::i_unpacker<std::string>>& inner_unpacker() const { return m_inner_unpacker; }

private:
    std::shared_ptr<kel::net::i_unpacker<std::string>> m_inner_unpacker;
    std::shared_ptr<replaceable_packer> m_packer;
    char m_recv_area[kRecvAreaSize];
    kel::util::Buffer m_sniff_buffer;
};

// Puts a new sniffing pair on a TCP, TLS or Unix-domain server session (on
// its I/O strand, before it reads); false for any other session.
bool install_replaceable_packers(rpc_server_session* session);

}  // namespace rpc
}  // namespace kel
