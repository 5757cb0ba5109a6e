#include "rpc/authenticator/authenticator_factory.h"

#include "rpc/authenticator/redis_authenticator.h"
#include "rpc/authenticator/mysql_authenticator.h"

namespace kel {
namespace rpc {

std::shared_ptr<Authenticator> generate_authenticator(const Endpoint& endpoint,
                                                      const std::string& password) {
    // The protocols that will get one: kProtocolDefault, kProtocolDefaultJson
    // and kProtocolDynamic (password).
    if (endpoint.protocol() == kProtocolRedis) {
        return std::make_shared<RedisAuthenticator>(password);
    }
    if (endpoint.protocol() == kProtocolMysql) {
        return std::make_shared<MysqlAuthenticator>(password);
    }
    return nullptr;
}

}  // namespace rpc
}  // namespace kel
