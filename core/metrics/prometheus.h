#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/metrics/metric_family.h"

namespace kel {
namespace rpc {
namespace prometheus {

// Writer of the Prometheus text exposition. Knows nothing of the metrics
// registry: callers build MetricFamily values and hand them over. Stateless
// and callable from any thread. It lives in the foundation so that the bus,
// which sits below the RPC layer, writes its family with it too; its names
// are those of the RPC layer's metrics, which use it most.

// Every family in vector order, as one text; empty for no families.
std::string serialize(const std::vector<MetricFamily>& families);
void serialize(std::ostream& out, const std::vector<MetricFamily>& families);
std::string serialize(const MetricFamily& family);

// Name checks offered to users who build their own families; the writer
// itself never applies them.
bool check_metric_name(const std::string& name);
bool check_label_name(const std::string& name);

}  // namespace prometheus
}  // namespace rpc
}  // namespace kel
