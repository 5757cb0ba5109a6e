// Helper program of the command-line tests: creates the server named
// "clihelper" with its own command line, then writes what the switches left
// behind to the file named by $KEL_CLI_STATE (an absolute path; written to a
// temporary name and renamed, so a reader never sees half of it):
//
//   pid=<process id>  cwd=<working directory>  name=<server name>
//   args=<joined arguments>  console=<0|1>  verbose=<type>  topics=<a,b,...>
//   trace=<0|1: stack-trace support on>
//
// one per line. When $KEL_CLI_DESTROY is set, the server is destroyed before
// the file is written, which adds the line
//
//   trace_after_destroy=<0|1>
//
// When $KEL_CLI_STOP names a file, it then waits for that file to appear
// (at most 20 s, so that a detached copy never outlives its test for long)
// before ending with status 0.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/exception/stack_trace_manager.h"
#include "rpc/server.h"

int main(int argc, char** argv) {
    const char* state = std::getenv("KEL_CLI_STATE");
    const char* stop = std::getenv("KEL_CLI_STOP");
    const std::string state_path = state == nullptr ? std::string() : std::string(state);
    const std::string stop_path = stop == nullptr ? std::string() : std::string(stop);
    kel::rpc::Server* server = kel::rpc::Server::instance("clihelper", argc, argv);
    if (!state_path.empty()) {
        std::string topics;
        for (const std::string& topic : server->topics()) {
            topics += (topics.empty() ? "" : ",") + topic;
        }
        char cwd[4096] = {0};
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
            cwd[0] = '\0';
        }
        const std::string name = server->name();
        const std::string args = server->args();
        const int console = server->is_console_log() ? 1 : 0;
        const int verbose = server->verbose_log_type();
        const bool trace = kel::util::StackTraceManager::initialized();
        const bool destroy = std::getenv("KEL_CLI_DESTROY") != nullptr;
        if (destroy) {
            kel::rpc::Server::on_destroy();
        }
        const std::string temporary = state_path + ".tmp";
        if (FILE* f = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(f,
                         "pid=%d\ncwd=%s\nname=%s\nargs=%s\nconsole=%d\nverbose=%d\ntopics=%s\n"
                         "trace=%d\n",
                         static_cast<int>(::getpid()), cwd, name.c_str(), args.c_str(), console,
                         verbose, topics.c_str(), trace ? 1 : 0);
            if (destroy) {
                std::fprintf(f, "trace_after_destroy=%d\n",
                             kel::util::StackTraceManager::initialized() ? 1 : 0);
            }
            std::fclose(f);
            std::rename(temporary.c_str(), state_path.c_str());
        }
    }
    if (!stop_path.empty()) {
        struct stat info;
        for (int i = 0; i < 2000 && ::stat(stop_path.c_str(), &info) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return 0;
}
