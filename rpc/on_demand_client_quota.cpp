/*
 * Holds the process-wide forwarded-client quota, built on first use with the default limit.
 */
#include "rpc/on_demand_client_quota.h"

namespace kel {
namespace rpc {

OnDemandClientQuota& forward_client_quota() {
    static OnDemandClientQuota quota(kDefaultForwardClientLimit);
    return quota;
}

}  // namespace rpc
}  // namespace kel
