#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mq/zmq/ext/proto.h"
#include "mq/zmq/ext/zmonitor.h"

namespace kel {
namespace mq {

// The collector end of the push: binds a PULL socket and two PUB sockets
// (public and private) and hands every collected bus message with both PUB
// sockets to the forwarding callback; optionally binds a ROUTER socket that
// answers token requests with a "TOKEN_REP" bus message. One thread uses all
// four sockets and runs the callbacks (which must not throw).
class CProtoPullPub : public CProto {
public:
    using forward_fn_t = std::function<void(std::shared_ptr<zmsg_bus> msg,
                                            std::shared_ptr<zmq::socket_t> pub,
                                            std::shared_ptr<zmq::socket_t> pri)>;
    using token_fn_t = std::function<bool(const char* request, std::string& token)>;

    CProtoPullPub(zmq::context_t* ctx, const char* pull_addr, const char* pri_addr,
                  const char* pub_addr, forward_fn_t forward);
    CProtoPullPub(zmq::context_t* ctx, const char* router_addr, const char* pull_addr,
                  const char* pri_addr, const char* pub_addr, forward_fn_t forward,
                  token_fn_t token);
    ~CProtoPullPub() override;

    void run() override;
    void handle() override;
    // Seconds; the set-up result once signalled.
    bool wait_for(int seconds);

private:
    bool inner_init();
    void loop(bool with_router);
    void collect();
    void answer_token(long long& counter);

    std::string m_pull_addr;
    std::string m_pub_addr;
    std::string m_pri_addr;
    std::string m_router_addr;
    std::shared_ptr<zmq::socket_t> m_pub;
    std::shared_ptr<zmq::socket_t> m_pri;
    std::shared_ptr<zmq::socket_t> m_pull;
    std::shared_ptr<zmq::socket_t> m_router;
    std::shared_ptr<zmonitor> m_pub_monitor;
    std::shared_ptr<zmonitor> m_pri_monitor;
    std::shared_ptr<zmonitor> m_pull_monitor;
    std::shared_ptr<zmonitor> m_router_monitor;
    forward_fn_t m_forward_fn;
    token_fn_t m_token_fn;
    std::condition_variable m_init_cond;
    std::mutex m_init_mutex;
    bool m_inited = false;
    bool m_init_done = false;
};

}  // namespace mq
}  // namespace kel
