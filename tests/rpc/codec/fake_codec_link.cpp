// The codecs' road to channels, server and sessions, answered by the test:
// linking these definitions keeps the library's own (which reach the real
// channels and the server) out of the test binary.

#include "codec_test_support.h"
#include "rpc/codec/common/codec_link.h"

namespace kel {
namespace rpc {

namespace test {

LinkState& link_state() {
    static LinkState state;
    return state;
}

}  // namespace test

namespace codec_link {

rpc_server_session* connection(ServiceChannel* channel) {
    return channel == nullptr ? nullptr : reinterpret_cast<test::FakeServiceChannel*>(channel)->session;
}

rpc_client_session* connection(ClientChannel* channel) {
    return channel == nullptr ? nullptr : reinterpret_cast<test::FakeClientChannel*>(channel)->session;
}

std::shared_ptr<void> context(ServiceChannel* channel) {
    return channel == nullptr ? nullptr : reinterpret_cast<test::FakeServiceChannel*>(channel)->context;
}

std::string server_name() {
    return test::link_state().server_name;
}

std::shared_ptr<kel::util::base::ThreadPool> verbose_pool() {
    return test::link_state().verbose_pool;
}

void set_unpacker_max_length(rpc_server_session* session, std::size_t max_length) {
    test::link_state().unpacker_limits.emplace_back(session, max_length);
}

}  // namespace codec_link
}  // namespace rpc
}  // namespace kel
