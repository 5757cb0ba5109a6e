// The framework's own protocol from the wire: the length-prefixed frame
// cutter (bytes arriving in pieces), then every frame cut goes through the
// envelope parse and the body decode (compression, encipherment, protobuf or
// JSON), as a service codec would, through the codecs' own frame parse (which
// reads a large compressed body straight out of the frame), and through the
// readers of a client codec (metadata, relay body, push data) and of a
// service codec (metadata).

#include <cstdint>
#include <list>
#include <string>

#include "fuzz/fuzz_support.h"
#include "net/base/unpacker.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/default/default_client_codec.h"
#include "rpc/codec/default/default_conversions.h"
#include "rpc/codec/default/default_service_codec.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"

namespace {

void decode(const std::string& frame) {
    using namespace kel::rpc;
    try {
        auto envelope = defined_b2f_codec(frame.data() + 4, frame.size() - 4, false, false, nullptr);
        auto message = std::make_shared<CommMessage>(envelope);
        RpcRelayReq request;
        defined_f2m_codec(message, request, kSerializeProtobuf, kEncryptionUndefined);
    } catch (const std::system_error&) {
        // DecodeFail and the errors a reply carries: the expected outcome.
    }
    static DefaultClientCodec client{ClientCodecContext()};
    static DefaultServiceCodec service{ServiceCodecContext()};
    try {
        auto message = std::make_shared<CommMessage>(
            defined_b2f_codec(frame.data() + 4, frame.size() - 4, false, false, nullptr));
        MetaData meta;
        client.get_meta_data(message, meta);
        client.is_last_response(message);
        client.get_push_data(message);
        RpcRelay relay;
        // Spends the frame's body when it needs no decoding.
        client.frame_to_relay(message, &relay);
    } catch (const std::system_error&) {
    }
    // The codecs' own frame parse: a large snappy body is read straight out
    // of the frame (the envelope scanned without it), then decoded by f2m or
    // handed over as a relay body.
    try {
        std::shared_ptr<CommMessage> message = service.b2f(frame.data() + 4, frame.size() - 4);
        RpcRelayReq request;
        service.f2m(message, request);
        service.release_body(*message);
    } catch (const std::system_error&) {
    }
    // The same through the entry that hands the frame bytes over: the frame
    // may take them.
    try {
        std::string bytes = frame;
        std::shared_ptr<CommMessage> message = service.b2f_taking(bytes, 4);
        RpcRelayReq request;
        service.f2m(message, request);
        service.release_body(*message);
    } catch (const std::system_error&) {
    }
    try {
        std::shared_ptr<CommMessage> message = client.b2f(frame.data() + 4, frame.size() - 4);
        RpcRelay relay;
        client.frame_to_relay(message, &relay);
    } catch (const std::system_error&) {
    }
    try {
        MetaData meta;
        service.get_meta_data(std::make_shared<CommMessage>(defined_b2f_codec(frame.data() + 4, frame.size() - 4,
                                                                               false, false, nullptr)),
                              "kel.fuzz.Service", meta);
    } catch (const std::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::fuzz::quiet_logs();
    kel::net::unpacker unpacker;
    unpacker.set_packet_max_length(1 << 20);
    kel::fuzz::in_pieces(data, size, [&](const char* piece, size_t len) {
        // Like socket reads: each takes no more than the area offered (the
        // rest of a long frame, say), so one piece may take several.
        while (len > 0) {
            std::list<std::string> frames;
            asio::mutable_buffer area = unpacker.prepare_next_recv();
            const size_t n = len < area.size() ? len : area.size();
            std::memcpy(area.data(), piece, n);
            piece += n;
            len -= n;
            const bool ok = unpacker.parse_msg(n, frames);
            for (const auto& frame : frames) {
                decode(frame);
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    });
    return 0;
}
