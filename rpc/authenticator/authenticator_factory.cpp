#include "rpc/authenticator/authenticator_factory.h"

#include "rpc/authenticator/kel_authenticator.h"

namespace kel {
namespace rpc {

std::shared_ptr<Authenticator> generate_authenticator(const Endpoint& endpoint,
                                                      const std::string& password) {
    switch (static_cast<int>(endpoint.protocol())) {
        case kProtocolDefault:
        case kProtocolDefaultJson:
        case kProtocolDynamic:
            return std::make_shared<KelAuthenticator>(password);
        // kProtocolRedis (RedisAuthenticator) and kProtocolMysql
        // (MysqlAuthenticator) are added with their store codecs.
        default:
            return nullptr;
    }
}

}  // namespace rpc
}  // namespace kel
