/*
 * Runs a channel's authentication calls through the handlers registered on the provider, and
 * leaves codec handling to subclasses.
 */
#include "rpc/authenticator/auth_provider.h"

#include <utility>

namespace kel {
namespace rpc {

// Does nothing here, so a provider that needs the codec must override this.
void AuthProvider::set_codec(std::shared_ptr<ServiceCodec>) {}

bool AuthProvider::verify_credential(const std::string& method_name,
                                     std::shared_ptr<google::protobuf::Message> request,
                                     std::shared_ptr<google::protobuf::Message> response,
                                     std::shared_ptr<Error> error,
                                     std::shared_ptr<Closure> closure) {
    // The router finds the handler by method name and returns false when there is none.
    return m_router->call(method_name, std::move(request), std::move(response), std::move(error),
                          std::move(closure));
}

}  // namespace rpc
}  // namespace kel
