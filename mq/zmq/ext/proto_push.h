#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mq/zmq/ext/proto.h"
#include "mq/zmq/ext/zmonitor.h"

namespace kel {
namespace mq {

// The push socket thread: connects a PUSH socket to one of several
// collector endpoints and sends the bus messages queued to it, in queue
// order, on its one worker; a null message is a control request that makes
// the socket (the owner queues one after construction) or moves to the next
// endpoint after a reported disconnect. Owned by the bus facade. The worker
// alone uses the socket; the monitor thread runs handle_monitor.
class CProtoPush : public CProtoThread<std::shared_ptr<zmsg_bus>> {
public:
    CProtoPush(zmq::context_t* ctx, const char* endpoints);
    ~CProtoPush() override;
    void handle(std::shared_ptr<zmsg_bus> msg) override;

    bool wait_for(int seconds);
    void notify_connected();
    void notify_reconnect();
    // Monitor thread.
    void handle_monitor(zmonitor::monitor_type type, const char* address);

private:
    void inner_init();
    void inner_reconnect();
    const std::string& current_endpoint() const;

    zmq::context_t* m_ctx;
    int32_t m_addr_index = 0;
    std::vector<std::string> m_push_addrs;
    std::shared_ptr<zmq::socket_t> m_socket;
    std::shared_ptr<zmonitor> m_monitor;
    std::condition_variable m_conn_cond;
    std::mutex m_conn_mutex;
    bool m_connected = false;
    uint32_t m_id;
    std::atomic<bool> m_need_reconnect{false};
    // Set once the worker made the socket (read by the monitor thread).
    std::atomic<bool> m_has_socket{false};
};

}  // namespace mq
}  // namespace kel
