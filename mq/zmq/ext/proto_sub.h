#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mq/zmq/ext/proto.h"
#include "mq/zmq/ext/zmonitor.h"

namespace kel {
namespace mq {

// The subscriber socket thread: connects a SUB socket to one of several
// endpoints, applies subscriptions through an inproc PAIR control channel,
// hands complete bus messages to m_msg_handler (or two-frame messages to
// m_raw_handler) on its own thread, and moves to the next endpoint when the
// monitor reports a disconnect. Owned by the bus facade. The socket thread
// owns m_socket and m_inner_server; the one-worker m_pool owns
// m_inner_client; the monitor thread runs handle_monitor; subscribe,
// unsubscribe and wait_for are called from any other thread (never from the
// handler: only the socket thread acknowledges a subscription).
class CProtoSub : public CProto {
public:
    CProtoSub(zmq::context_t* ctx, const char* endpoints);
    ~CProtoSub() override;

    void handle() override;
    virtual void handle_msg();

    // Blocks up to 3 s for the socket thread's acknowledgement after start.
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);
    // Seconds; true at once for 0 or once connected, false for negative.
    bool wait_for(int seconds);
    void notify_connected();
    void notify_reconnect();
    // Monitor thread.
    void handle_monitor(zmonitor::monitor_type type, const char* address);
    uint32_t id() const { return m_id; }
    const std::vector<std::string>& endpoints() const { return m_sub_addrs; }

private:
    void handle_subscribe();
    void inner_reconnect();
    void poll_loop();
    const std::string& current_endpoint() const;

    int32_t m_addr_index = 0;
    std::vector<std::string> m_sub_addrs;
    std::shared_ptr<zmq::socket_t> m_socket;
    std::shared_ptr<zmonitor> m_monitor;
    std::shared_ptr<zmq::socket_t> m_inner_client;
    std::shared_ptr<zmq::socket_t> m_inner_server;
    std::condition_variable m_conn_cond;
    std::mutex m_conn_mutex;
    bool m_connected = false;
    uint32_t m_id;
    std::set<std::string> m_pending_sub;
    std::set<std::string> m_pending_unsub;
    std::mutex m_sub_mutex;
    std::atomic<bool> m_need_reconnect{false};
    std::atomic<bool> m_started{false};
    std::mutex m_reply_mutex;
    std::condition_variable m_reply_cond;
    std::shared_ptr<kel::util::base::ThreadPool> m_pool;
};

}  // namespace mq
}  // namespace kel
