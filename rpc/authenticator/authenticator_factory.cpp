/*
 * Chooses the concrete authenticator for an endpoint from its protocol and gives it the password.
 */
#include "rpc/authenticator/authenticator_factory.h"

#include "rpc/authenticator/redis_authenticator.h"
#include "rpc/authenticator/mysql_authenticator.h"
#include "rpc/authenticator/kel_authenticator.h"

namespace kel {
namespace rpc {

std::shared_ptr<Authenticator> generate_authenticator(const Endpoint& endpoint,
                                                      const std::string& password) {
    // The default, default JSON and dynamic protocols share one authenticator type. Any other
    // protocol gets null, so those endpoints get no authenticator.
    switch (static_cast<int>(endpoint.protocol())) {
        case kProtocolDefault:
        case kProtocolDefaultJson:
        case kProtocolDynamic:
            return std::make_shared<KelAuthenticator>(password);
        case kProtocolRedis:
            return std::make_shared<RedisAuthenticator>(password);
        case kProtocolMysql:
            return std::make_shared<MysqlAuthenticator>(password);
        default:
            return nullptr;
    }
}

}  // namespace rpc
}  // namespace kel
