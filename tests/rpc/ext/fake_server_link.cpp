/*
 * Supplies the server_link free functions for tests by routing them into the FakeServerLink
 * singleton: forward appends a record and answers with the stored forward callback, while
 * subscribe and unsubscribe only append the topic. Every read or write of the link's vectors and
 * callback happens under its mutex.
 */
#include "rpc/testing/fake_server_link.h"

#include <stdexcept>

#include "rpc/ext/server_link.h"

namespace kel {
namespace rpc {
namespace server_link {

Future<Try<RpcRelay>> forward(const std::string& service, const std::string& method,
                              const std::shared_ptr<RpcRelayReq>& request, const Option& option) {
    auto& link = kel_test::FakeServerLink::instance();
    kel_test::ForwardRecord record{service, method, request, option};
    kel_test::FakeServerLink::Forward answer;
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.forwards.push_back(record);
        // The callback is copied under the lock and called after the lock is released, so an
        // answer that calls back into the link does not block on the same non-recursive mutex.
        answer = link.forward;
    }
    // With no callback set, the call is still recorded and then fails through an exception future.
    if (!answer) {
        return make_exception_future<Try<RpcRelay>>(std::runtime_error("no forward answer"));
    }
    return answer(record);
}

void subscribe(const std::string& topic) {
    auto& link = kel_test::FakeServerLink::instance();
    std::lock_guard<std::mutex> lock(link.mutex);
    link.subscribed.push_back(topic);
}

void unsubscribe(const std::string& topic) {
    auto& link = kel_test::FakeServerLink::instance();
    std::lock_guard<std::mutex> lock(link.mutex);
    link.unsubscribed.push_back(topic);
}

}  // namespace server_link
}  // namespace rpc
}  // namespace kel
