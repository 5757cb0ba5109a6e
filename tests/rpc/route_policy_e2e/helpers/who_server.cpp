// Helper program of the route tests: one of the servers the tests spread
// calls over, in a process of its own (several servers of one service cannot
// share a process: the server keys its services by name and protocol).
//
//   who_server NAME DIR
//     Serves "kel.lbe2e.Who" with the framework's own server on a free
//     127.0.0.1 port, then writes the port to DIR/NAME.port. Runs until its
//     standard input ends (the test closed it, or the test went away).
//
// Methods take a SubscribeReq and answer a SubscribeRsp whose content is
// NAME, so that every reply names the server that answered:
//   Who      answered at once, topic echoed
//   Park     kept until Release, topic echoed
//   Parked   answered at once, topic = the number of kept calls
//   Release  answers every kept call, then itself (topic = how many)

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/closure.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/protocol/rpc.pb.h"
#include "rpc/server.h"
#include "rpc/service/service.h"
#include "support/helper_io.h"

namespace {

using kel::rpc::SubscribeReq;
using kel::rpc::SubscribeRsp;

// Handlers run on the service's worker threads; the kept calls are guarded
// by m_mutex and answered outside it.
class WhoService : public kel::rpc::ServiceBase {
public:
    using ReqPtr = std::shared_ptr<SubscribeReq>;
    using RspPtr = std::shared_ptr<SubscribeRsp>;
    using ErrorPtr = std::shared_ptr<kel::rpc::Error>;
    using ClosurePtr = std::shared_ptr<kel::rpc::Closure>;

    explicit WhoService(std::string name) : m_name(std::move(name)) {
        set_service_name("kel.lbe2e.Who", "");
        register_cb<SubscribeReq, SubscribeRsp>("Who", &WhoService::who, this);
        register_cb<SubscribeReq, SubscribeRsp>("Park", &WhoService::park, this);
        register_cb<SubscribeReq, SubscribeRsp>("Parked", &WhoService::parked, this);
        register_cb<SubscribeReq, SubscribeRsp>("Release", &WhoService::release, this);
    }

    void who(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        answer(*rsp, req->topic());
        closure->run();
    }

    void park(ReqPtr req, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        answer(*rsp, req->topic());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_parked.push_back(std::move(closure));
    }

    void parked(ReqPtr, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            count = m_parked.size();
        }
        answer(*rsp, std::to_string(count));
        closure->run();
    }

    void release(ReqPtr, RspPtr rsp, ErrorPtr, ClosurePtr closure) {
        std::vector<ClosurePtr> parked;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            parked.swap(m_parked);
        }
        for (auto& kept : parked) {
            kept->run();
        }
        answer(*rsp, std::to_string(parked.size()));
        closure->run();
    }

private:
    void answer(SubscribeRsp& rsp, const std::string& topic) {
        rsp.set_topic(topic);
        rsp.set_content(m_name);
    }

    const std::string m_name;
    std::mutex m_mutex;
    std::vector<ClosurePtr> m_parked;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: who_server NAME DIR\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::string dir = argv[2];

    kel::rpc::Server* server = kel::rpc::Server::instance("who_server_" + name);
    auto service = std::make_unique<kel::rpc::Service>(std::make_shared<WhoService>(name), false);
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0"));
    kel::rpc::Service* listener = service.get();
    if (!server->add_service(std::move(service)) || !server->start(dir + "/missing.ini")) {
        return 1;
    }
    const int port = static_cast<int>(listener->get_endpoint().port());
    if (port <= 0) {
        return 1;
    }

    if (!kel_test::write_file_whole(dir + "/" + name + ".port", std::to_string(port) + "\n")) {
        return 1;
    }
    kel_test::wait_for_stdin_close();
    server->exit();
    return 0;
}
