#pragma once

// A service of the helper servers: its one method "Who" answers with the
// name the helper was given, so a test sees which server took a call.

#include <memory>
#include <string>
#include <utility>

#include "rpc/closure.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/rpc.pb.h"

namespace kel_test {

// Handlers run on the service's worker threads.
class WhoService : public kel::rpc::ServiceBase {
public:
    WhoService(const std::string& service_name, std::string answer)
        : m_answer(std::move(answer)) {
        set_service_name(service_name, "");
        register_cb<kel::rpc::SubscribeReq, kel::rpc::SubscribeRsp>("Who", &WhoService::who, this);
    }

    void who(std::shared_ptr<kel::rpc::SubscribeReq> req,
             std::shared_ptr<kel::rpc::SubscribeRsp> rsp, std::shared_ptr<kel::rpc::Error>,
             std::shared_ptr<kel::rpc::Closure> closure) {
        rsp->set_topic(req->topic());
        rsp->set_content(m_answer);
        closure->run();
    }

private:
    const std::string m_answer;
};

}  // namespace kel_test
