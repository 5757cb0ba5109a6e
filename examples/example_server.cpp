// The example server: the echo service and the service with one method of
// each kind, offered on every transport its configuration file names.
//
//   kel_example_server [CONFIG]
//
// CONFIG defaults to example.ini beside the executable (a relative path is
// taken from the executable's directory). The server prints the endpoints it
// listens on and runs until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs/ini/ini_file.h"
#include "core/fs/path.h"
#include "example_services.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"
#include "rpc/service/service.h"

namespace {

struct Listener {
    std::string transport;
    std::string text;
};

std::string full_path(const std::string& path) {
    if (path.empty() || !kel::util::Path(path).root().empty()) {
        return path;
    }
    return kel::util::get_current_module_path() + path;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string config = full_path(argc > 1 ? argv[1] : "example.ini");

    // SIGINT and SIGTERM are taken by a thread of their own (below), so block
    // them before any other thread exists.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    kel::util::ini::IniFile ini;
    if (ini.load(config) != 0) {
        std::fprintf(stderr, "cannot read %s\n", config.c_str());
        return 1;
    }
    const std::string ssl_cert = full_path(ini.get_string_value("example", "ssl_cert", ""));
    const std::string ssl_key = full_path(ini.get_string_value("example", "ssl_key", ""));
    const std::string ready_file = ini.get_string_value("example", "ready_file", "");

    kel::rpc::Server* server = kel::rpc::Server::instance("kel_example_server");

    // Each service on each configured transport (one listener per service
    // and transport: a listening endpoint serves one service).
    std::vector<std::pair<std::string, kel::rpc::Service*>> services;
    for (const char* transport : {"tcp", "uds", "ssl"}) {
        for (const char* kind : {"echo", "kinds"}) {
            const std::string key = std::string(kind) + "_" + transport;
            const std::string text = ini.get_string_value("example", key, "");
            if (text.empty()) {
                continue;
            }
            std::shared_ptr<kel::rpc::ServiceBase> base;
            if (std::string(kind) == "echo") {
                base = std::make_shared<kel_example::EchoService>(
                    kel_example::service_name("kel.example.EchoService", transport));
            } else {
                base = std::make_shared<kel_example::KindsService>(
                    kel_example::service_name("kel.example.KindsService", transport));
            }
            auto service = std::make_unique<kel::rpc::Service>(base, false);
            service->set_endpoint(kel::rpc::endpoint_from_string(text));
            if (std::string(transport) == "ssl") {
                service->set_ssl_conf(ssl_cert, ssl_key, "", "");
            }
            services.emplace_back(transport, service.get());
            if (!server->add_service(std::move(service))) {
                std::fprintf(stderr, "cannot add %s on %s\n", base->full_name().c_str(), text.c_str());
                return 1;
            }
        }
    }

    if (!server->start(config)) {
        std::fprintf(stderr, "server start failed\n");
        return 1;
    }

    std::string lines;
    for (auto& entry : services) {
        const std::string line = entry.first + " " + entry.second->full_name() + " " +
                                 kel::rpc::endpoint_to_string(entry.second->get_endpoint());
        std::printf("listening %s\n", line.c_str());
        lines += line + "\n";
    }
    std::fflush(stdout);
    if (!ready_file.empty()) {
        const std::string path = full_path(ready_file);
        std::ofstream(path + ".tmp") << lines;
        std::rename((path + ".tmp").c_str(), path.c_str());
    }

    // Ends the run on the first SIGINT or SIGTERM.
    std::thread waiter([server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server->exit();
    });
    server->wait();
    waiter.join();
    return 0;
}
