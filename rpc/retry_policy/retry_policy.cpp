/*
 * Implements the retry decision from an error code: the base policy accepts a fixed list of
 * connection, readiness and load errors, and the dummy policy adds time-outs.
 */
#include "rpc/retry_policy/retry_policy.h"

#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

bool RetryPolicy::is_retry(int code) {
    switch (code) {
        case ConnectionLost:
        case ConnectionReset:
        case ServerNotStarted:
        case Eagain:
        case Overcrowded:
        case NoAvailableEndpoint:
        case ConnectRefused:
        case Limit:
            return true;
        default:
            return false;
    }
}

bool DummyRetryPolicy::is_retry(int code) { return code == Timeout || RetryPolicy::is_retry(code); }

}  // namespace rpc
}  // namespace kel
