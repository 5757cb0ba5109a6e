// Helper program of the crash tests: runs the server detached ("-d"), starts
// it with alert-mail settings from its arguments, then crashes.
//
//   crash_helper segv|abort HOST PORT TO PREFIX GDB(0|1)
//
// The mail goes out over TLS from the first byte as "kel@mail.test" with
// password "s3cret"; the peer certificate is checked against the trust file
// in $SSL_CERT_FILE.

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/global_conf.h"
#include "rpc/mail_conf.h"
#include "rpc/server.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        return 2;
    }
    const std::string mode = argv[1];
    char prog[] = "crash_helper";
    char detach[] = "-d";
    char* args[] = {prog, detach, nullptr};
    kel::rpc::Server* server = kel::rpc::Server::instance("crashsvc", 2, args);

    kel::rpc::GlobalConf conf;
    conf.used_backtrace_gdb = std::string(argv[6]) == "1";
    auto mail = std::make_shared<kel::net::email::mail_conf_t>();
    mail->from_address = "kel@mail.test";
    mail->from_passwd = "s3cret";
    mail->host = argv[2];
    mail->port = std::atoi(argv[3]);
    mail->to_address = argv[4];
    mail->prefix_title = argv[5];
    mail->enabled = true;
    conf.mail = mail;
    if (!server->start(&conf)) {
        return 3;
    }
    if (mode == "segv") {
        // A store into a page that allows no access: a real fault, also in a
        // build whose checks would stop a store through a null pointer first.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            *static_cast<volatile int*>(page) = 1;
        }
    }
    std::abort();
}
