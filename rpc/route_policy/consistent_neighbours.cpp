/*
 * Gives the process's default neighbours on top of the server singleton: broadcasts go out through
 * the server, the daemon test asks the server, and daemon queries are blocking calls to the daemon
 * service's QueryEndpoint method. Each method looks the server up anew and reports false when
 * there is none.
 */
#include "rpc/route_policy/consistent_neighbours.h"

#include <chrono>
#include <exception>

#include "rpc/call_helper.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/daemon.pb.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

namespace {

constexpr const char* kDaemonService = "rpc.daemon_service";
constexpr const char* kQueryEndpointMethod = "QueryEndpoint";
// Used when the configuration gives no time-out of its own.
constexpr int kFallbackTimeoutMs = 5000;

class ServerNeighbours : public ConsistentNeighbours {
public:
    bool broadcast(const std::string& topic, const ChannelData& data) override {
        Server* server = Server::get_instance();
        if (server == nullptr) {
            return false;
        }
        server->broadcast(topic, std::string(), data, std::string(), false, false);
        return true;
    }

    bool is_started_by_daemon() override {
        Server* server = Server::get_instance();
        return server != nullptr && server->is_started_by_daemon();
    }

    bool query_daemon(const std::string& service_name, const std::string& channel_key,
                      Endpoint* out, std::string* error) override {
        Server* server = Server::get_instance();
        if (server == nullptr) {
            *error = "no server";
            return false;
        }
        // A non-positive configured time-out falls back to 5000 ms, each separately.
        int request_timeout = server->get_conf()->request_timeout;
        int connect_timeout = server->get_conf()->connect_timeout;
        if (request_timeout <= 0) {
            request_timeout = kFallbackTimeoutMs;
        }
        if (connect_timeout <= 0) {
            connect_timeout = kFallbackTimeoutMs;
        }
        auto request = std::make_shared<daemon::QueryEndpointReq>();
        request->set_service_name(service_name);
        request->set_channel_key(channel_key);
        Option option;
        option.set_always_service_available(true);
        option.set_is_blocked(true);
        option.set_timeout_interval(request_timeout);
        try {
            // The wait covers connection and request together: with both unset it lasts 5000 +
            // 5000 = 10000 ms, while the call itself carries the request time-out only.
            Try<daemon::QueryEndpointRsp> answer =
                call<daemon::QueryEndpointRsp, daemon::QueryEndpointReq>(
                    kDaemonService, kQueryEndpointMethod, request, option, Endpoint())
                    .wait(std::chrono::milliseconds(connect_timeout + request_timeout));
            // Any exception from making the call, waiting or check() lands in the catch blocks,
            // which put its message in error and return false.
            answer.check();
            out->CopyFrom(answer.value().endpoint());
            return true;
        } catch (const std::exception& e) {
            *error = e.what();
        } catch (...) {
            *error = "unknown error";
        }
        return false;
    }
};

}  // namespace

ConsistentNeighbours::~ConsistentNeighbours() = default;

std::shared_ptr<ConsistentNeighbours> ConsistentNeighbours::process_server() {
    // A function-local static, built once on the first call with thread-safe initialisation, so
    // every caller shares the same instance.
    static const std::shared_ptr<ConsistentNeighbours> neighbours =
        std::make_shared<ServerNeighbours>();
    return neighbours;
}

}  // namespace rpc
}  // namespace kel
