#pragma once

#include <memory>

#include "mq/zmq/ext/proto.h"
#include "mq/zmq/ext/zmonitor.h"

namespace kel {
namespace mq {

// The publisher socket thread: binds a PUB socket and sends the messages
// queued to it, in queue order, on its one worker. Set-up runs on the
// constructing thread (failures throw zmq::error_t there); afterwards only
// the worker uses the socket and producers only queue.
class CProtoPub : public CProtoThread<std::shared_ptr<zmsg>> {
public:
    CProtoPub(zmq::context_t* ctx, const char* endpoint);
    ~CProtoPub() override;
    void handle(std::shared_ptr<zmsg> msg) override;

private:
    std::shared_ptr<zmq::socket_t> m_socket;
    std::shared_ptr<zmonitor> m_monitor;
    zmq::context_t* m_ctx;
};

}  // namespace mq
}  // namespace kel
