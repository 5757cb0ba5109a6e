/*
 * Each function looks up the process-wide server through Server::get_instance on every call and
 * forwards to it, so a server created or destroyed between calls is seen at once. Without a server
 * every query gets a fallback: an empty pointer, false, no action, or an error code. The two topic
 * routes use different fallback codes.
 */
#include "rpc/client/client_link.h"

#include "core/threadpool/keyed_thread_pool.h"
#include "rpc/metrics/metrics.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {
namespace client_link {

bool has_server() { return Server::get_instance() != nullptr; }

std::shared_ptr<util::special::ThreadPool> special_pool() {
    Server* server = Server::get_instance();
    return server == nullptr ? nullptr : server->special_pool();
}

std::shared_ptr<util::special::ThreadPool> blocked_pool() {
    Server* server = Server::get_instance();
    return server == nullptr ? nullptr : server->blocked_pool();
}

bool used_verbose_log() {
    Server* server = Server::get_instance();
    return server != nullptr && server->used_verbose_log();
}

bool used_reduce_log() {
    Server* server = Server::get_instance();
    return server != nullptr && server->used_reduce_log();
}

util::EventLoop* next_loop() {
    Server* server = Server::get_instance();
    return server == nullptr ? nullptr : server->next();
}

std::shared_ptr<metrics::Metrics> metrics() {
    Server* server = Server::get_instance();
    return server == nullptr ? nullptr : server->metrics();
}

bool is_ns_open_sub() {
    Server* server = Server::get_instance();
    return server != nullptr && server->is_ns_open_sub();
}

void async_get_endpoints_all() {
    if (Server* server = Server::get_instance()) {
        server->async_get_endpoints_all();
    }
}

// Without a server the frame is dropped and -2 is returned, the same code the routing uses for "no
// handler".
int on_multicast_comm(const std::string& topic, std::shared_ptr<CommMessage> frame) {
    Server* server = Server::get_instance();
    return server == nullptr ? -2 : server->on_multicast_comm(topic, std::move(frame));
}

int on_multicast_data(const std::string& topic, const std::string& suffix,
                      const std::string& keywords, const char* data, std::size_t size,
                      bool disable_verbose) {
    Server* server = Server::get_instance();
    // Without a server the payload is dropped and the answer is -1, not the -2 that
    // on_multicast_comm gives in the same case.
    if (server == nullptr) {
        return -1;
    }
    // The size is narrowed to unsigned for the server's routing, so only sizes within that range
    // pass through unchanged.
    return server->on_multicast_data(topic, suffix, keywords, data, static_cast<unsigned>(size),
                                     disable_verbose);
}

}  // namespace client_link
}  // namespace rpc
}  // namespace kel
