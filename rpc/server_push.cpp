// The server's periodic metrics push and the forwarding of error lines and
// pruning of old files of the named log. Not part of this build yet.

#include <string>

#include "rpc/server.h"

namespace kel {
namespace rpc {

void Server::start_push_metrics(const Endpoint& /*target*/, const std::string& /*job*/,
                                const std::string& /*instance*/, const std::string& /*account*/,
                                const std::string& /*password*/, bool /*to_monitor*/,
                                int /*interval_seconds*/) {}

void Server::log_call_push(const std::string& /*name*/, kel::util::logger::LogLevelType /*level*/,
                           const std::string& /*text*/) {}

void Server::remove_path_if(const std::string& /*dir*/, int /*max_files*/, bool /*recursive*/,
                            const std::string& /*pattern*/) {}

}  // namespace rpc
}  // namespace kel
