#pragma once

#include "net/base/i_matrix.h"

namespace kel {
namespace net {
namespace tcp {

// The owner interface of accepted (server) sessions: a listener. The RPC
// server owner interfaces derive from it.
class i_server : public i_matrix {};

}  // namespace tcp
}  // namespace net
}  // namespace kel
