// The server's link to a supervising daemon: the client of the daemon's
// service, whose lost connection ends the server's run, and the keep-alive
// the server sends it once a second while it runs.

#include <chrono>
#include <memory>
#include <string>

#include "core/fs/path.h"
#include "core/log/log.h"
#include "core/system/process.h"
#include "core/timer/event_loop.h"
#include "rpc/call_helper.h"
#include "rpc/client/client.h"
#include "rpc/endpoint.h"
#include "rpc/global_conf.h"
#include "rpc/protocol/daemon.pb.h"
#include "rpc/server.h"

namespace kel {
namespace rpc {

namespace {

constexpr const char* kDaemonService = "rpc.daemon_service";
constexpr const char* kKeepaliveMethod = "Keepalive";
constexpr std::chrono::milliseconds kKeepaliveInterval(1000);

}  // namespace

void Server::link_daemon() {
    auto client = std::make_unique<Client>(kDaemonService, false, 1, 0, kLoadBalanceRoundRobin,
                                           nullptr, 0);
    client->append_endpoint(m_daemon_endpoint, std::string());
    // Called on the daemon client's I/O thread when its connection is lost:
    // a process the daemon supervises does not outlive its link to it.
    client->set_on_disconnect_channel([this](unsigned long long session_id) {
        KEL_LOG_WARN << "daemon service is disconnect(" << session_id << "), so exit.";
        std::lock_guard<std::mutex> lock(m_exit_mutex);
        m_is_started.store(false, std::memory_order_release);
        m_exit_cond.notify_all();
    });
    if (!add_client(std::move(client), false)) {
        KEL_LOG_WARN << "add_client failed.(" << kDaemonService << ")";
        return;
    }
    kel::util::unified_out::debug_out("begin keepalive daemon (%s)",
                                      m_conf->daemon_service_addr.c_str());
}

void Server::create_timer_for_daemon() {
    if (!m_is_started_by_daemon || m_daemon_endpoint.port() == 0) {
        return;
    }
    kel::util::EventLoop* loop = next();
    if (loop == nullptr) {
        return;
    }
    KEL_LOG_DEBUG << "use timer for daemon";
    // Each tick only starts a call; its outcome is never looked at.
    auto tick = [this] {
        if (!m_is_started.load(std::memory_order_acquire)) {
            return;
        }
        auto request = std::make_shared<daemon::KeepaliveInfoReq>();
        request->set_server_name(kel::util::Path::executable().filename().string());
        request->set_process_id(kel::util::Process::current_process_id());
        request->set_start_time(m_start_time);
        request->set_command_line(m_args);
        Option option;
        option.set_disable_verbose_log(true);
        call<void, daemon::KeepaliveInfoReq>(kDaemonService, kKeepaliveMethod, request, option,
                                             m_daemon_endpoint);
    };
    // The first one goes out now: a timer registered from this thread would
    // reach an idle loop only at its next wake-up, up to an interval later.
    tick();
    // Then on that loop's thread, every interval until the loop stops.
    loop->schedule_at_with_repeat<-1>(kel::util::EventLoop::clock::now() + kKeepaliveInterval,
                                      kKeepaliveInterval, tick);
}

}  // namespace rpc
}  // namespace kel
