#pragma once

#include <memory>
#include <string>

#include "mq/zmq/ext/proto.h"

namespace kel {
namespace mq {

// Binds a ROUTER socket and waits on it; what arrives is read and dropped.
class CProtoRouter : public CProto {
public:
    CProtoRouter(zmq::context_t* ctx, const char* endpoint);
    ~CProtoRouter() override;
    void run() override;
    void handle() override;

private:
    std::string m_addr;
    std::shared_ptr<zmq::socket_t> m_socket;
};

}  // namespace mq
}  // namespace kel
