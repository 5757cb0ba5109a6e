// Crash handling of a detached server. Not part of this build yet: the
// switches that turn it on (-d, -u, -k) leave the process without it.

#include "rpc/server.h"

namespace kel {
namespace rpc {

void Server::open_stack_trace() {}

}  // namespace rpc
}  // namespace kel
