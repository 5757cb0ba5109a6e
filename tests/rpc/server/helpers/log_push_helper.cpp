// Helper program of the log push tests: a server that writes its named log
// into a given folder, pushes its error lines to the monitor service at a
// given loopback port, logs one error line and then stops.
//
//   log_push_helper PORT LOG_DIR TEXT

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/log/log.h"
#include "rpc/server.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::string dir = argv[2];
    const std::string conf = dir + "/push.ini";
    std::ofstream(conf) << "[rpc]\nlog_level=0\n"
                        << "[metrics]\nopen_push_metrics_to_monitor=1\n"
                        << "push_monitor_addr=tcp://127.0.0.1:" << argv[1] << "\n";
    kel::rpc::Server* server = kel::rpc::Server::instance("logpusher");
    server->set_log_dir(false, dir + "/");
    if (!server->start(conf)) {
        return 3;
    }
    KEL_LOG_ERROR << argv[3];
    // The push is fire and forget: give it time to leave before stopping.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server->exit();
    return 0;
}
