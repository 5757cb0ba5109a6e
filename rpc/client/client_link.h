#pragma once

// The client's only road to the process-wide server: its worker pools, its
// verbose-log settings, the event loops that run the channels' time-out
// sweeps, the metrics registry, the name-service glue and the routing of
// pushed topic messages. Kept in a translation unit of its own, so that the
// client links (and is tested) without the server.

#include <cstddef>
#include <memory>
#include <string>

namespace kel {
namespace util {
class EventLoop;
namespace special {
class ThreadPool;
}  // namespace special
}  // namespace util

namespace rpc {

class CommMessage;
namespace metrics {
class Metrics;
}  // namespace metrics

namespace client_link {

// True while the process-wide server exists.
bool has_server();

// The server's pool for replies of clients without a pool of their own, and
// its pool for replies of blocked calls; empty when there is none.
std::shared_ptr<util::special::ThreadPool> special_pool();
std::shared_ptr<util::special::ThreadPool> blocked_pool();

// The server's verbose-log and reduced-log settings (false without server).
bool used_verbose_log();
bool used_reduce_log();

// A loop of the server's main event pool; null without one.
util::EventLoop* next_loop();

// The server's metrics registry; null without one.
std::shared_ptr<metrics::Metrics> metrics();

// Whether the server's name-service client keeps endpoint lists through
// topic subscriptions (false without one).
bool is_ns_open_sub();
// Asks the name service for every endpoint list again (nothing without it).
void async_get_endpoints_all();

// A topic message pushed on a client channel, handed to the server's topic
// routing: a frame that carries no protobuf message, or the payload bytes in
// the typed-message encoding. The routing's answer: 0 delivered, -1 no
// taker for an undecodable payload, -2 no handler.
int on_multicast_comm(const std::string& topic, std::shared_ptr<CommMessage> frame);
int on_multicast_data(const std::string& topic, const std::string& suffix,
                      const std::string& keywords, const char* data, std::size_t size,
                      bool disable_verbose);

}  // namespace client_link
}  // namespace rpc
}  // namespace kel
