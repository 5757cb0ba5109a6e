#pragma once

// Stops the process-wide server once every test of the binary has run, so
// that no I/O thread of it is still running when the process destroys its
// statics. Registered by a test world right after it started the server.

#include <gtest/gtest.h>

#include "rpc/server.h"

namespace kel_test {

class StopServerAtExit : public ::testing::Environment {
public:
    void TearDown() override {
        if (kel::rpc::Server* server = kel::rpc::Server::get_instance()) {
            server->exit();
        }
    }
};

inline void stop_server_at_exit() {
    ::testing::AddGlobalTestEnvironment(new StopServerAtExit);
}

}  // namespace kel_test
