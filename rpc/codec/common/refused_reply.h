#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/codec/common/comm_message.h"
#include "rpc/protocol/kel.pb.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

// The frame a store codec hands its channel instead of a reply it refused
// (malformed, or longer than the packet limit): it ends the call of
// `stream_id` with the Error it carries. Made on the connection's I/O
// thread, then read by the thread that completes the call.
class RefusedReply : public CommMessage {
public:
    RefusedReply(uint64_t stream_id, ErrorCode code, const std::string& text) : m_stream_id(stream_id) {
        auto error = std::make_shared<Error>();
        error->set_code(code);
        error->set_message(text);
        message = std::move(error);
        type_name = "RefusedReply";
    }

    uint64_t stream_id() const { return m_stream_id; }
    const Error& error() const { return static_cast<const Error&>(*message); }
    // Throws the carried error as kel_exception.
    [[noreturn]] void raise() const {
        throw kel_exception(static_cast<ErrorCode>(error().code()), error().message());
    }

private:
    uint64_t m_stream_id;
};

}  // namespace rpc
}  // namespace kel
