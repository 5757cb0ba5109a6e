#include "rpc/authenticator/authenticator_factory.h"

namespace kel {
namespace rpc {

std::shared_ptr<Authenticator> generate_authenticator(const Endpoint& endpoint,
                                                      const std::string& password) {
    // The protocols that will get one: kProtocolDefault, kProtocolDefaultJson
    // and kProtocolDynamic (password), kProtocolRedis, kProtocolMysql.
    (void)endpoint;
    (void)password;
    return nullptr;
}

}  // namespace rpc
}  // namespace kel
