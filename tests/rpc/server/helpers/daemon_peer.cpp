// Helper program of the daemon tests: a small supervising daemon serving
// "rpc.daemon_service" on a free 127.0.0.1 port, in a process of its own.
//
//   daemon_peer [--drop-after N] [--mute KEY] [KEY=ENDPOINT ...]
//
// Prints "daemon-port=P" once it listens, then one line per call it receives:
//   keepalive MS NAME|PID|START_TIME|COMMAND_LINE   (MS: steady-clock ms)
//   query SERVICE KEY
// "QueryEndpoint" answers the endpoint given for KEY on the command line (an
// empty endpoint for any other key). With --drop-after N the connection that
// brings the N-th keep-alive is closed (printing "dropped"); the daemon goes
// on listening. A query for the --mute key is never answered. Runs until
// killed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/closure.h"
#include "rpc/endpoint.h"
#include "rpc/ext/service_base.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/daemon.pb.h"
#include "rpc/server.h"
#include "rpc/service/service.h"

namespace {

using kel::rpc::daemon::KeepaliveInfoReq;
using kel::rpc::daemon::QueryEndpointReq;
using kel::rpc::daemon::QueryEndpointRsp;

std::mutex g_out_mutex;

void print_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long long steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Handlers run on the service's worker threads.
class DaemonService : public kel::rpc::ServiceBase {
public:
    DaemonService(std::map<std::string, std::string> bindings, int drop_after, std::string mute)
        : m_bindings(std::move(bindings)), m_drop_after(drop_after), m_mute(std::move(mute)) {
        set_service_name("rpc.daemon_service", "");
        register_cb_closure<KeepaliveInfoReq>("Keepalive", &DaemonService::keepalive, this);
        register_cb<QueryEndpointReq, QueryEndpointRsp>("QueryEndpoint", &DaemonService::query,
                                                        this);
    }

    void keepalive(std::shared_ptr<KeepaliveInfoReq> req,
                   std::shared_ptr<kel::rpc::Closure> closure) {
        print_line("keepalive " + std::to_string(steady_ms()) + " " + req->server_name() + "|" +
                   std::to_string(req->process_id()) + "|" + req->start_time() + "|" +
                   req->command_line());
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            count = ++m_keepalives;
        }
        if (count == m_drop_after) {
            closure->disconnect(0);
            print_line("dropped");
        }
    }

    void query(std::shared_ptr<QueryEndpointReq> req, std::shared_ptr<QueryEndpointRsp> rsp,
               std::shared_ptr<kel::rpc::Error>, std::shared_ptr<kel::rpc::Closure> closure) {
        print_line("query " + req->service_name() + " " + req->channel_key());
        if (req->channel_key() == m_mute) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_unanswered.push_back(std::move(closure));
            return;
        }
        auto it = m_bindings.find(req->channel_key());
        if (it != m_bindings.end()) {
            rsp->mutable_endpoint()->CopyFrom(kel::rpc::endpoint_from_string(it->second));
        }
        closure->run();
    }

private:
    const std::map<std::string, std::string> m_bindings;
    const int m_drop_after;
    const std::string m_mute;
    std::mutex m_mutex;
    int m_keepalives = 0;
    // Kept so that the muted calls stay open.
    std::vector<std::shared_ptr<kel::rpc::Closure>> m_unanswered;
};

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> bindings;
    int drop_after = 0;
    std::string mute;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--drop-after" && i + 1 < argc) {
            drop_after = std::atoi(argv[++i]);
            continue;
        }
        if (arg == "--mute" && i + 1 < argc) {
            mute = argv[++i];
            continue;
        }
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "usage: daemon_peer [--drop-after N] [--mute KEY] [KEY=ENDPOINT ...]\n");
            return 2;
        }
        bindings[arg.substr(0, eq)] = arg.substr(eq + 1);
    }

    kel::rpc::Server* server = kel::rpc::Server::instance("daemon_peer");
    auto service = std::make_unique<kel::rpc::Service>(
        std::make_shared<DaemonService>(std::move(bindings), drop_after, std::move(mute)), false);
    service->set_endpoint(kel::rpc::endpoint_from_string("tcp://127.0.0.1:0"));
    kel::rpc::Service* listener = service.get();
    kel::rpc::GlobalConf conf;
    if (!server->add_service(std::move(service)) || !server->start(&conf)) {
        print_line("start failed");
        return 1;
    }
    print_line("daemon-port=" + std::to_string(listener->get_endpoint().port()));
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
