// Helper program of the daemon tests: a server process as a supervising
// daemon would start it.
//
//   daemon_child DAEMON_ADDR [SWITCH ...]
//
// Creates the server "daemon_child" with the switches as its command line
// (for example -k), starts it with daemon_service_addr = DAEMON_ADDR ("-"
// for none) and prints "started MS" (MS: steady-clock ms). Then waits for the server's run to end
// and prints "wait ended"; stays three more seconds (so that a test can see
// that nothing more goes out) and ends with status 0.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rpc/global_conf.h"
#include "rpc/server.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: daemon_child DAEMON_ADDR [SWITCH ...]\n");
        return 2;
    }
    const std::string address = argv[1];
    std::vector<char*> switches{argv[0]};
    for (int i = 2; i < argc; ++i) {
        switches.push_back(argv[i]);
    }
    switches.push_back(nullptr);
    kel::rpc::Server* server = kel::rpc::Server::instance(
        "daemon_child", static_cast<int>(switches.size()) - 1, switches.data());
    kel::rpc::GlobalConf conf;
    conf.daemon_service_addr = address == "-" ? std::string() : address;
    if (!server->start(&conf)) {
        std::printf("start failed\n");
        std::fflush(stdout);
        return 1;
    }
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    std::printf("started %lld\n", now);
    std::fflush(stdout);
    server->wait();
    std::printf("wait ended\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server->exit();
    return 0;
}
