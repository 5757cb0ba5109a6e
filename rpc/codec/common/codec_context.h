#pragma once

// What a channel hands the codec it makes: the connection the codec may set
// up (packers, heartbeat), the runtime (server name, verbose pool) and, on
// the service side, the service's context object and the frame limit of the
// connection's unpacker. Codecs keep no other road to the objects around
// them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kel {
namespace rpc {

class ClientChannel;
class RuntimeContext;
class ServiceChannel;
class rpc_client_session;
class rpc_server_session;

struct ClientCodecContext {
    // The owning channel; not owned, may be null.
    ClientChannel* channel = nullptr;
    // The channel's connection, alive as long as the channel; null for a
    // channel without one (in-process stub, tests).
    rpc_client_session* session = nullptr;
    // Null means RuntimeContext::default_context().
    std::shared_ptr<RuntimeContext> runtime;
};

struct ServiceCodecContext {
    // The owning channel; not owned, may be null.
    ServiceChannel* channel = nullptr;
    // The channel's connection, alive as long as the channel; may be null.
    rpc_server_session* session = nullptr;
    // The endpoint sniffs its protocol from the first bytes: the session's
    // packer pair belongs to the sniffing unpacker and stays.
    bool dynamic = false;
    // Full name of the service the channel belongs to; may be empty.
    std::string service_name;
    // The context object the service gave its channels (a shared
    // kel::util::DLL for a service with a codec library); may be empty.
    std::shared_ptr<void> library;
    // Passes the longest accepted frame to the unpacker of a stream
    // connection; empty where the connection has no such limit.
    std::function<void(std::size_t max_length)> limit_frame_length;
    // Null means RuntimeContext::default_context().
    std::shared_ptr<RuntimeContext> runtime;
};

}  // namespace rpc
}  // namespace kel
