#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "rpc/closure.h"
#include "rpc/ext/method_base.h"
#include "rpc/protocol/kel.pb.h"

namespace kel {
namespace rpc {

class ServiceCodec;

// The server-side gate of a service that requires authentication: a table
// of the service's authentication methods (registered like any method,
// with MethodBase::register_cb) and the verification state of one channel.
// While a channel's provider is not verified, every call on the channel is
// routed to these methods; their handlers move the state, and the channel
// counts as verified once it is 2.
//
// The embedding program supplies the concrete provider. A service keeps one
// as a prototype and gives each accepted channel its own copy (`clone`).
// Handlers run on the service's worker threads; `is_verified` is read on
// I/O threads.
class AuthProvider : public MethodBase {
public:
    static constexpr int32_t kVerified = 2;

    AuthProvider() = default;
    ~AuthProvider() override = default;

    // A new provider, with its own state, for one accepted channel.
    virtual std::shared_ptr<AuthProvider> clone() = 0;
    // The same as clone(), under the name the service channel uses.
    std::shared_ptr<AuthProvider> new_instance() { return clone(); }
    // Receives the channel's codec, so that a provider can install keys or
    // authentication data on it; nothing here.
    virtual void set_codec(std::shared_ptr<ServiceCodec> codec);

    // Runs the handler registered under `method_name` with the four objects;
    // false when there is none. Handler exceptions pass through.
    bool verify_credential(const std::string& method_name,
                           std::shared_ptr<google::protobuf::Message> request,
                           std::shared_ptr<google::protobuf::Message> response,
                           std::shared_ptr<Error> error, std::shared_ptr<Closure> closure);

    bool is_verified() const { return m_state.load(std::memory_order_acquire) == kVerified; }
    int32_t get_state() const { return m_state.load(std::memory_order_acquire); }

protected:
    void set_state(int32_t state) { m_state.store(state, std::memory_order_release); }

    std::atomic<int32_t> m_state{0};
};

}  // namespace rpc
}  // namespace kel
