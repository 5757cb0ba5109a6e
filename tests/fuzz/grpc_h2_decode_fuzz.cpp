// libFuzzer target of the gRPC codec's decode path over HTTP/2.
// The first input byte picks the side: even, the service codec is fed the
// client preface and then the input; odd, the client codec sends one request
// and is then fed the input as the server's bytes. Its top bit makes the
// peer one that reads nothing the codec writes (the owed control frames
// count up to the flood limit); the six bits between set the size of the
// pieces the bytes arrive in. Every request or reply that comes out is read
// (metadata, message) and answered, so the stream tables, the stream limit,
// the flow sender (replies returned in Buffers or made as whole frames), the
// output and the gRPC message rules all run.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "http/v2/h2_frame.h"
#include "rpc/codec/http/v2/http2_codec.h"
#include "rpc/codec/http/v2/http2_frame.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_meta.pb.h"

namespace {

// The link of a reading peer writes everything at once; the other link
// writes nothing.
uint64_t g_queued = 0;
bool discard(const char*, std::size_t) {
    ++g_queued;
    return true;
}
kel::rpc::H2Output::Totals drained() { return {g_queued, g_queued}; }
kel::rpc::H2Output::Totals never_drained() { return {g_queued, 0}; }

void run_service(const uint8_t* data, std::size_t size, std::size_t piece, bool reading) {
    unsigned replies = 0;
    kel::rpc::Http2ServiceCodec codec{kel::rpc::ServiceCodecContext{}};
    codec.set_connection_writer(&discard, reading ? &drained : &never_drained);
    codec.set_packet_max_length(1 << 20);
    std::string input(kel::http::H2_CONNECTION_PREFACE_PREFIX, kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE);
    input.append(reinterpret_cast<const char*>(data), size);
    try {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            const std::size_t n = std::min(piece, input.size() - at);
            std::shared_ptr<kel::rpc::CommMessage> frame = codec.b2f(input.data() + at, n);
            while (frame) {
                kel::rpc::MetaData meta;
                try {
                    codec.get_meta_data(std::shared_ptr<kel::rpc::CommMessage>(frame), "fuzz.Svc", meta);
                    auto request = std::make_shared<kel::rpc::Error>();
                    codec.f2m(frame, *request);
                    meta.set_is_last(true);
                    // Replies alternate between a Buffer and a whole frame
                    // (framed first when the windows allow).
                    std::string whole;
                    if ((++replies & 1) != 0) {
                        codec.generate_response_frame(request, meta, 0, whole);
                    } else {
                        codec.generate_response(request, meta);
                    }
                } catch (const std::exception& e) {
                    codec.generate_error(meta, 5, e.what());
                }
                frame = codec.b2f(input.data(), 0);
            }
        }
    } catch (const std::exception&) {
        // A connection that cannot go on: the channel closes it.
    }
}

void run_client(const uint8_t* data, std::size_t size, std::size_t piece, bool reading) {
    kel::rpc::Http2ClientCodec codec{kel::rpc::ClientCodecContext{}};
    codec.set_connection_writer(&discard, reading ? &drained : &never_drained);
    auto request = std::make_shared<kel::rpc::CommMessage>(std::make_shared<kel::rpc::Error>());
    kel::rpc::Endpoint endpoint;
    endpoint.set_ip("127.0.0.1");
    endpoint.set_port(1);
    codec.generate_request(request, "fuzz.Svc", "Call", "", kel::rpc::Option(), endpoint, 3000000000ULL);
    try {
        for (std::size_t at = 0; at < size; at += piece) {
            const std::size_t n = std::min(piece, size - at);
            std::shared_ptr<kel::rpc::CommMessage> frame = codec.b2f(reinterpret_cast<const char*>(data) + at, n);
            while (frame) {
                kel::rpc::MetaData meta;
                codec.get_meta_data(frame, meta);
                try {
                    kel::rpc::Error reply;
                    codec.f2m(frame, reply);
                } catch (const std::exception&) {
                    // The call fails with the carried or decode error.
                }
                frame = codec.b2f(nullptr, 0);
            }
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + ((data[0] >> 1) & 0x3F) * 97;
    const bool reading = (data[0] & 0x80) == 0;
    if ((data[0] & 1) == 0) {
        run_service(data + 1, size - 1, piece, reading);
    } else {
        run_client(data + 1, size - 1, piece, reading);
    }
    return 0;
}
