/*
 * Base-class ClientCodec bodies: every conversion hook answers "nothing to do" with false, an
 * empty buffer, true or a no-op, or throws for relaying, so a derived codec overrides only what
 * its protocol needs; gen_id is the one real computation.
 */
#include "rpc/codec/common/client_codec.h"

#include "rpc/rpc_exception.h"
#include "rpc/runtime_context.h"

namespace kel {
namespace rpc {

ClientCodec::ClientCodec(const ClientCodecContext& context)
    : channel(context.channel),
      session(context.session),
      runtime(context.runtime ? context.runtime : RuntimeContext::default_context()) {}

void ClientCodec::set_encryption_key(const std::string&) {}

void ClientCodec::set_authentication_data(const std::string&) {}

bool ClientCodec::get_meta_data(std::shared_ptr<CommMessage>, MetaData&) {
    return false;
}

void ClientCodec::frame_to_relay(std::shared_ptr<CommMessage>, RpcRelay*) {
    // The base codec cannot relay, so relaying through it fails with an error text that carries
    // the codec's name.
    throw kel_exception(static_cast<ErrorCode>(9), name + " frame_to_relay failed");
}

bool ClientCodec::is_last_response(std::shared_ptr<CommMessage>) {
    return true;
}

bool ClientCodec::is_completed(std::shared_ptr<CommMessage>) {
    return true;
}

kel::util::Buffer ClientCodec::get_push_data(std::shared_ptr<CommMessage>) {
    return kel::util::Buffer();
}

kel::util::Buffer ClientCodec::generate_request(std::shared_ptr<CommMessage>, const std::string&,
                                                const std::string&, const std::string&, const Option&,
                                                const Endpoint&, uint64_t) {
    return kel::util::Buffer();
}

bool ClientCodec::generate_request_frame(std::shared_ptr<CommMessage>, const std::string&, const std::string&,
                                         const std::string&, const Option&, const Endpoint&, uint64_t, std::size_t,
                                         std::string&) {
    return false;
}

void ClientCodec::remove_front_orderly() {}

void ClientCodec::remove_orderly(uint64_t) {}

uint64_t ClientCodec::gen_id(int timeout, bool blocked) {
    // Negative and small time-outs, and a zero one while timeout_interval is below 100, all end at
    // kDefaultTimeout.
    int64_t t = timeout == 0 ? timeout_interval : timeout;
    if (t < 100) {
        t = kDefaultTimeout;
    }
    // The fetch_add is the only shared step, so ids made by concurrent calls differ in their
    // sequence part. Example: time-out 0, interval 3000, sequence 5, blocked gives 3000 ×
    // 1,000,000 + 50 + 1 = 3,000,000,051.
    const uint64_t seq = request_seq.fetch_add(1, std::memory_order_seq_cst);
    uint64_t id = static_cast<uint64_t>(t) * 1000000ULL + seq * 10ULL;
    if (blocked) {
        id += 1;
    }
    return id;
}

}  // namespace rpc
}  // namespace kel
