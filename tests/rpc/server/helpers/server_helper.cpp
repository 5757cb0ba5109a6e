// Helper program of the server tests for what must not run inside the
// multithreaded test process.
//
//   server_helper daemon-fail STATUS_FILE
//     Removes its own executable and directory, then creates the server with
//     the "-u" switch: the detached process cannot change to the executable's
//     directory, so daemonising fails there. The exit status of the process
//     that ends (the detached one) is written to STATUS_FILE.

#include <libgen.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rpc/server.h"

namespace {

std::string g_status_file;

void write_status(int status, void*) {
    FILE* f = std::fopen(g_status_file.c_str(), "w");
    if (f != nullptr) {
        std::fprintf(f, "%d", status);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "daemon-fail") == 0) {
        g_status_file = argv[2];
        ::on_exit(&write_status, nullptr);
        char self[4096] = {0};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            return 2;
        }
        std::string path(self, static_cast<size_t>(n));
        std::string dir = path.substr(0, path.rfind('/'));
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
        char prog[] = "server_helper";
        char unique[] = "-u";
        char* args[] = {prog, unique, nullptr};
        kel::rpc::Server::instance("helper", 2, args);
        return 0;
    }
    return 2;
}
