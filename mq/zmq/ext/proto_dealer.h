#pragma once

#include <memory>
#include <string>

#include "mq/zmq/ext/proto.h"

namespace kel {
namespace mq {

// Connects a DEALER socket to a router, sends one request text and hands
// every complete bus message it receives (the token reply among them) to
// m_msg_handler on its thread.
class CProtoDealer : public CProto {
public:
    CProtoDealer(zmq::context_t* ctx, const char* endpoint);
    ~CProtoDealer() override;
    void set_pre_send_msg(const char* text) { m_pre_send_msg = text ? text : ""; }
    void run() override;
    void handle() override;

private:
    std::string m_addr;
    std::string m_pre_send_msg;
    std::shared_ptr<zmq::socket_t> m_socket;
};

}  // namespace mq
}  // namespace kel
