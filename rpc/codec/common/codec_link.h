#pragma once

// The codecs' only road to the objects around them: the connection behind a
// channel, the context object of a service channel, the server's name and
// verbose-log pool, and the frame limit of a server session's unpacker. Kept
// in a translation unit of its own, so that the codecs link (and are tested)
// without the channels, the server and the concrete session classes.

#include <cstddef>
#include <memory>
#include <string>

#include "core/threadpool/base_thread_pool.h"

namespace kel {
namespace rpc {

class ClientChannel;
class ServiceChannel;
class rpc_client_session;
class rpc_server_session;

namespace codec_link {

// The channel's session while it lives, else null (also for a null channel).
rpc_server_session* connection(ServiceChannel* channel);
rpc_client_session* connection(ClientChannel* channel);

// The context object the service gave the channel (a shared kel::util::DLL
// for a service with a codec library); empty when none was set.
std::shared_ptr<void> context(ServiceChannel* channel);

// The name of the process-wide server; empty while there is none.
std::string server_name();

// The server's one-thread pool for verbose lines; empty unless asynchronous
// verbose logging is configured.
std::shared_ptr<kel::util::base::ThreadPool> verbose_pool();

// Passes the longest accepted frame to the unpacker of a TCP or Unix-domain
// server session, so that longer frames are refused there.
void set_unpacker_max_length(rpc_server_session* session, std::size_t max_length);

}  // namespace codec_link
}  // namespace rpc
}  // namespace kel
