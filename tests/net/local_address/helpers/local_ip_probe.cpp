// Prints "RESULT <address> <milliseconds>" for get_local_ip(group[, timeout]).
// Run by the local address tests inside a network namespace they create, so
// that the probe never leaves it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/base/ip_info.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s group [timeout_ms]\n", argv[0]);
        return 2;
    }
    const std::string group = argv[1];
    const auto begin = std::chrono::steady_clock::now();
    const std::string address =
        argc > 2 ? kel::net::get_local_ip(group, static_cast<unsigned int>(std::atoi(argv[2])))
                 : kel::net::get_local_ip(group);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    std::printf("RESULT %s %lld\n", address.c_str(), static_cast<long long>(ms));
    std::fflush(stdout);
    return 0;
}
