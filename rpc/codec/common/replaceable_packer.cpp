/*
 * Lets one server session serve several wire protocols by choosing one from the first bytes
 * received. replaceable_unpacker reads into its own fixed area and collects bytes until parse_msg
 * can classify them. It then builds the matching inner unpacker and, through the shared
 * replaceable_packer, the matching inner packer. From then on both classes only forward, and the
 * choice is never undone because the unpacker's reset does nothing. Before the choice, the packer
 * produces empty output and the unpacker answers from its sniff state.
 */
#include "rpc/codec/common/replaceable_packer.h"

#include <algorithm>

#include "core/log/log.h"
#include "net/base/packer.h"
#include "net/base/stream_unpacker.h"
#include "net/base/unpacker.h"
#include "rpc/codec/gateway/gateway_packer.h"
#include "rpc/codec/gateway/gateway_types.h"
#include "rpc/codec/http/http_packer.h"
#include "rpc/endpoint.h"
#include "rpc/transports/tcp/rpc_server_session.h"

namespace kel {
namespace rpc {

namespace {

// At least this many bytes tell the protocol.
constexpr std::size_t kMinSniff = 4;
// These are the byte counts needed before a gateway head byte or a leading 0xFD is decided;
// shorter input makes parse_msg wait for more.
constexpr std::size_t kGatewaySniff = 13;
constexpr std::size_t kFdSniff = 17;

// Only the first two bytes are compared, so any input starting with one of these pairs matches,
// "PE" as well as "PO".
bool is_http_start(unsigned char first, unsigned char second) {
    return (first == 'D' || first == 'G' || first == 'P') && (second == 'E' || second == 'O' || second == 'U');
}

}  // namespace

// ---- replaceable_packer ------------------------------------------------------

void replaceable_packer::reset() {
    // With no inner packer yet there is nothing to reset.
    if (m_inner_packer) {
        m_inner_packer->reset();
    }
}

std::string replaceable_packer::pack_msg(const char* data, std::size_t len) {
    // Before the protocol is known, messages and heartbeats come out empty.
    return m_inner_packer ? m_inner_packer->pack_msg(data, len) : std::string();
}

std::string replaceable_packer::pack_heartbeat() {
    return m_inner_packer ? m_inner_packer->pack_heartbeat() : std::string();
}

std::size_t replaceable_packer::get_header_size() {
    return m_inner_packer ? m_inner_packer->get_header_size() : 0;
}

std::size_t replaceable_packer::frame_headroom() {
    return m_inner_packer ? m_inner_packer->frame_headroom() : 0;
}

bool replaceable_packer::frame_in_place(std::string& msg, std::size_t headroom) {
    return m_inner_packer && m_inner_packer->frame_in_place(msg, headroom);
}

bool replaceable_packer::frames_in_place() {
    return m_inner_packer && m_inner_packer->frames_in_place();
}

// An unlisted protocol is logged and falls back to the default packer, yet the packer type still
// records the requested number.
void replaceable_packer::generate_inner_packer(ProtocolType protocol) {
    switch (static_cast<int>(protocol)) {
        case kProtocolDefault:
        case kProtocolDefaultJson:
            m_inner_packer = std::make_shared<kel::net::packer>();
            break;
        case kProtocolHttp:
        case kProtocolHttpInner:
            m_inner_packer = std::make_shared<http_packer>();
            break;
        case kProtocolGateway:
            m_inner_packer = std::make_shared<gw_packer>();
            break;
        default:
            kel::util::unified_out::error_out("protocol.(%s) unpacker is not support. default.packer",
                                              protocol_to_string(protocol).c_str());
            m_inner_packer = std::make_shared<kel::net::packer>();
            break;
    }
    m_packer_type = static_cast<int>(protocol);
}

// ---- replaceable_unpacker ----------------------------------------------------

replaceable_unpacker::replaceable_unpacker(std::shared_ptr<replaceable_packer> packer) : m_packer(std::move(packer)) {}

std::size_t replaceable_unpacker::completion_condition(const std::error_code& ec, std::size_t bytes_transferred) {
    if (m_inner_unpacker) {
        return m_inner_unpacker->completion_condition(ec, bytes_transferred);
    }
    // Without an inner unpacker this returns 0 once an error occurred or any bytes arrived, which
    // ends the read so parse_msg can sniff them; otherwise it returns 65536.
    return (ec || bytes_transferred > 0) ? 0 : 65536;
}

asio::mutable_buffer replaceable_unpacker::prepare_next_recv() {
    if (m_inner_unpacker) {
        return m_inner_unpacker->prepare_next_recv();
    }
    // Sniffing reads land in the fixed area, and parse_msg copies them into the sniff buffer.
    return asio::buffer(m_recv_area, sizeof(m_recv_area));
}

void replaceable_unpacker::set_packet_max_length(std::size_t max_length) {
    // The limit is kept so an inner unpacker made later starts with the same limit.
    m_packet_max_length = max_length;
    if (m_inner_unpacker) {
        m_inner_unpacker->set_packet_max_length(max_length);
    }
}

std::string replaceable_unpacker::take_refusal() {
    return m_inner_unpacker ? m_inner_unpacker->take_refusal() : std::string();
}

bool replaceable_unpacker::has_partial_message() const {
    // Before the choice, any sniffed byte counts as a partial message, so a peer that stops short
    // of a decision is treated as stalled.
    return m_inner_unpacker ? m_inner_unpacker->has_partial_message() : m_sniff_buffer.readable_size() > 0;
}

void replaceable_unpacker::generate_inner_unpacker(ProtocolType protocol) {
    switch (static_cast<int>(protocol)) {
        case kProtocolDefault:
        case kProtocolDefaultJson:
            m_inner_unpacker = std::make_shared<kel::net::unpacker>();
            break;
        case kProtocolHttp:
        case kProtocolHttpInner:
            m_inner_unpacker = std::make_shared<http_unpacker>();
            break;
        case kProtocolGateway:
            // The gateway protocol uses the generic stream unpacker here, while the packer side
            // uses the gateway packer.
            m_inner_unpacker = std::make_shared<kel::net::stream_unpacker>();
            break;
        default:
            kel::util::unified_out::error_out("protocol.(%s) unpacker is not support. default.unpacker",
                                              protocol_to_string(protocol).c_str());
            m_inner_unpacker = std::make_shared<kel::net::unpacker>();
            break;
    }
    // The limit given while the protocol was unknown holds for the inner
    // unpacker as well.
    m_inner_unpacker->set_packet_max_length(m_packet_max_length);
    m_packer_type = static_cast<int>(protocol);
}

bool replaceable_unpacker::parse_msg(std::size_t bytes_transferred, container_type& msgs) {
    if (m_inner_unpacker) {
        return m_inner_unpacker->parse_msg(bytes_transferred, msgs);
    }
    // Bytes accumulate across reads because one read may deliver fewer bytes than a decision
    // needs.
    m_sniff_buffer.append(m_recv_area, std::min(bytes_transferred, sizeof(m_recv_area)));
    const std::size_t s = m_sniff_buffer.readable_size();
    if (s < kMinSniff) {
        return true;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(m_sniff_buffer.read_addr());
    ProtocolType protocol = kProtocolDefault;
    // The order is HTTP, then the gateway range, then 0xFD, otherwise default. For example, "GET /
    // HTTP/1.1" is decided once 4 bytes are in, while 0x0E followed by 5 bytes waits for 13.
    if (is_http_start(b[0], b[1])) {
        protocol = kProtocolHttpInner;
    } else if (b[0] >= 0x0C && b[0] <= 0x0F) {
        if (s < kGatewaySniff) {
            return true;
        }
        protocol = kProtocolGateway;
    } else if (b[0] == 0xFD) {
        if (s < kFdSniff) {
            return true;
        }
        // With 17 bytes and a leading 0xFD, a nonzero byte 12 rejects the input by returning
        // false. A zero there falls through to the default protocol with a warning.
        if (b[12] != 0) {
            return false;
        }
        kel::util::unified_out::warning_out("first byte 0xfd with byte 12 zero is no known protocol, default used");
    }
    generate_inner_unpacker(protocol);
    // The packer switches together with the unpacker so replies go out in the same protocol.
    if (m_packer) {
        m_packer->generate_inner_packer(protocol);
    }
    // Hand every byte received so far over as if the inner unpacker had read
    // it (at most 16 + 1024 bytes, which fits every inner receive area).
    m_inner_unpacker->push_raw_buffer(m_sniff_buffer.read_addr(), s);
    // The inner unpacker parses all s sniffed bytes as one fresh read, so frames already complete
    // come back from this same call.
    const bool ok = m_inner_unpacker->parse_msg(s, msgs);
    kel::util::Buffer released;
    // Swapping with an empty buffer releases the sniff storage, which is no longer read once calls
    // forward.
    m_sniff_buffer.swap(released);
    return ok;
}

// A fresh pair is made per session; the unpacker holds the packer so it can switch it.
bool install_replaceable_packers(rpc_server_session* session) {
    auto packer = std::make_shared<replaceable_packer>();
    auto unpacker = std::make_shared<replaceable_unpacker>(packer);
    return tcp::server::set_packer_pair(session, packer, unpacker);
}

}  // namespace rpc
}  // namespace kel
