#pragma once

// Controls of the test-side definitions of the service base's road to the
// server (rpc/ext/server_link.h, defined for the tests in
// tests/rpc/ext/fake_server_link.cpp, which the test binary links in place of
// the library's): they record what the service base asks for and answer
// forwarded calls with a future the test controls.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/future/future.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/protocol/rpc_options.pb.h"

namespace kel_test {

struct ForwardRecord {
    std::string service;
    std::string method;
    std::shared_ptr<kel::rpc::RpcRelayReq> request;
    kel::rpc::Option option;
};

struct FakeServerLink {
    using Forward = std::function<kel::Future<kel::Try<kel::rpc::RpcRelay>>(const ForwardRecord&)>;

    static FakeServerLink& instance() {
        static FakeServerLink link;
        return link;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        forwards.clear();
        subscribed.clear();
        unsubscribed.clear();
        forward = nullptr;
    }

    std::mutex mutex;
    std::vector<ForwardRecord> forwards;
    std::vector<std::string> subscribed;
    std::vector<std::string> unsubscribed;
    Forward forward;
};

}  // namespace kel_test
