#pragma once

// Support of the end-to-end tests: the outcome of a typed call, a test CA
// made with the openssl command, and temporary paths.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/future/future.h"
#include "support/temp_root.h"

namespace kel_test {

// What a call came back with: the reply, or the error code and text.
template <typename Rsp>
struct CallResult {
    bool ok = false;
    int code = 0;
    std::string text;
    Rsp rsp;
};

template <typename Rsp>
CallResult<Rsp> wait_call(kel::Future<kel::Try<Rsp>>&& future, int ms = 5000) {
    CallResult<Rsp> result;
    try {
        // A future of a Try yields the Try itself.
        kel::Try<Rsp> outcome = future.wait(std::chrono::milliseconds(ms));
        outcome.check();
        result.rsp = outcome.value();
        result.ok = true;
    } catch (const std::system_error& e) {
        result.code = e.code().value();
        result.text = e.what();
    } catch (const std::exception& e) {
        result.code = -1;
        result.text = e.what();
    }
    return result;
}

// A server made earlier in the same process ignores SIGCHLD, under which
// system() cannot wait for its child: the default action is restored for the
// call.
inline int run_command(const std::string& command) {
    struct sigaction restore {};
    struct sigaction previous {};
    restore.sa_handler = SIG_DFL;
    ::sigemptyset(&restore.sa_mask);
    ::sigaction(SIGCHLD, &restore, &previous);
    const int status = std::system(command.c_str());
    ::sigaction(SIGCHLD, &previous, nullptr);
    return status;
}

// A fresh directory in the temporary folder, removed by the destructor, or
// at the process's end when the object lives as long as the process.
class TempDir {
public:
    TempDir() : path(make_temp_dir("kel_server_test_")) {
        if (!path.empty()) {
            TempFolders::instance().add(path);
        }
    }
    ~TempDir() {
        if (!path.empty()) {
            TempFolders::remove_tree(path);
            TempFolders::instance().forget(path);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path;
};

// A CA and a server certificate for 127.0.0.1 signed by it, made with the
// openssl command (a missing openssl fails the caller's assertion).
struct TestCa {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;

    bool make(const std::string& dir) {
        ca_cert = dir + "/ca.pem";
        server_cert = dir + "/server.pem";
        server_key = dir + "/server.key";
        const std::string quiet = " >/dev/null 2>&1";
        const std::string ext = dir + "/ext.cnf";
        FILE* f = std::fopen(ext.c_str(), "w");
        if (f == nullptr) {
            return false;
        }
        std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", f);
        std::fclose(f);
        return run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kel-test-ca"
                           " -keyout " + dir + "/ca.key -out " + ca_cert + quiet) == 0 &&
               run_command("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " +
                           server_key + " -out " + dir + "/server.csr" + quiet) == 0 &&
               run_command("openssl x509 -req -in " + dir + "/server.csr -CA " + ca_cert +
                           " -CAkey " + dir + "/ca.key -CAcreateserial -days 2 -extfile " + ext +
                           " -out " + server_cert + quiet) == 0;
    }
};

}  // namespace kel_test
