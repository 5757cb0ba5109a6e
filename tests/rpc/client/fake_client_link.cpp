// The client's road to the server, answered by the test: linking these
// definitions keeps the library's own (which need the whole server) out of
// the test binary.

#include "client_test_support.h"
#include "rpc/client/client_link.h"

namespace kel {
namespace rpc {

namespace test {

// Function-local static, so one ClientLinkState is built on first use and shared by every function
// below and by the tests that set it up.
ClientLinkState& link_state() {
    static ClientLinkState state;
    return state;
}

}  // namespace test

namespace client_link {

// Every accessor takes the state's mutex, so a test may change the state from another thread while
// the client reads it. The value is returned after the lock is dropped; shared pointers come back
// as copies that share ownership.
bool has_server() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().has_server;
}

std::shared_ptr<util::special::ThreadPool> special_pool() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().special_pool;
}

std::shared_ptr<util::special::ThreadPool> blocked_pool() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().blocked_pool;
}

bool used_verbose_log() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().verbose;
}

bool used_reduce_log() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().reduce;
}

// Gives null when the test installed no loop source. Otherwise the source picks the next loop
// while the lock is held.
util::EventLoop* next_loop() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().loops ? test::link_state().loops->next() : nullptr;
}

std::shared_ptr<metrics::Metrics> metrics() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().metrics;
}

bool is_ns_open_sub() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    return test::link_state().ns_open_sub;
}

// Only counts calls, so a test can check how often the client asked for every endpoint.
void async_get_endpoints_all() {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    ++test::link_state().async_get_endpoints;
}

// Records the push with an empty suffix and empty data, together with the calling thread's id, and
// returns whatever result the test configured. The message itself is never read.
int on_multicast_comm(const std::string& topic, std::shared_ptr<CommMessage>) {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    test::link_state().pushes.push_back({topic, std::string(), std::string(), test::thread_id()});
    return test::link_state().multicast_result;
}

// Unlike the comm version, keeps the suffix and copies `size` bytes of `data` into the record. The
// unnamed string and flag are ignored.
int on_multicast_data(const std::string& topic, const std::string& suffix, const std::string&,
                      const char* data, std::size_t size, bool) {
    std::lock_guard<std::mutex> lock(test::link_state().mutex);
    test::link_state().pushes.push_back(
        {topic, suffix, std::string(data, size), test::thread_id()});
    return test::link_state().multicast_result;
}

}  // namespace client_link
}  // namespace rpc
}  // namespace kel
