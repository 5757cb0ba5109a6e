#pragma once

#include <asio.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "net/base/service_pump.h"
#include "net/base/session_pool.h"

namespace kel {
namespace net {
namespace tcp {

// Accepts the stream connections of one endpoint into sessions of its pool
// and is the owner interface (Owner, derived from kel::net::tcp::i_server) of
// those sessions. A fixed number of accepts stays pending, each with a session
// created in advance; every completed accept admits its session, starts it
// and queues one new accept. A cancelled accept (stop_listen) ends quietly;
// any other accept error is logged and the accept is queued again after a
// short delay (timer 2 of the pool), so a passing shortage of descriptors or
// memory does not end the listener.
//
// Session: a server session constructed from Owner& (see create_session).
// Pool: session_pool<Session> or a TLS pool (extra constructor arguments go
// to it). Threads: init/uninit on the thread that starts or stops the pump;
// accept completions on the pump threads of the acceptor's context.
template <typename Session, typename Protocol, typename Pool, typename Owner>
class generic_server_tcp : public Owner, public Pool {
public:
    using session_type = Session;
    using session_ptr = std::shared_ptr<Session>;
    using endpoint_type = typename Protocol::endpoint;

    static constexpr unsigned short kAcceptRetryTimer = 2;

    template <typename... Args>
    explicit generic_server_tcp(std::shared_ptr<service_pump> pump, Args&&... pool_args)
        : Owner(),
          Pool(pump, std::forward<Args>(pool_args)...),
          m_acceptor_context(pump->get_io_context()),
          m_acceptor(*m_acceptor_context) {
        unsigned int threads = std::thread::hardware_concurrency();
        if (threads == 1) {
            threads = 2;
        } else if (threads > 16) {
            threads = 16;
        }
        m_async_accept_num = static_cast<int>(threads);
    }

    ~generic_server_tcp() override {
        std::error_code ec;
        if (m_acceptor.is_open()) {
            m_acceptor.close(ec);
        }
    }

    std::shared_ptr<service_pump> get_service_pump() override { return internal_service::get_service_pump(); }
    std::shared_ptr<asio::io_context> get_io_context() override { return internal_service::get_io_context(); }

    // Shuts the session with that id down at once and parks it.
    bool del_socket(uint64_t id) override {
        auto session = this->find(id);
        if (!session) {
            return false;
        }
        session->force_shutdown();
        return this->del_object(session);
    }

    void set_server_endpoint(const endpoint_type& ep) { m_server_addr = ep; }
    const endpoint_type& get_server_addr() const { return m_server_addr; }

    // Opens, binds and listens, then queues the pending accepts.
    bool start_listen() {
        std::lock_guard<std::mutex> lock(m_listen_mutex);
        if (m_acceptor.is_open()) {
            return false;
        }
        std::error_code ec;
        m_acceptor.open(m_server_addr.protocol(), ec);
        if (ec) {
            kel::util::unified_out::error_out("open failed: %s", ec.message().c_str());
            return false;
        }
        if (is_reuse_address()) {
            std::error_code ignored;
            m_acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
        }
        m_acceptor.bind(m_server_addr, ec);
        if (ec && ec != std::error_code(EINVAL, std::system_category())) {
            kel::util::unified_out::error_out("bind failed: %s", ec.message().c_str());
            return false;
        }

        int n = async_accept_num();
        if (n < 1) {
            n = 16;
        }
        kel::util::unified_out::info_out("begin to pre-create %d server socket...", n);
        std::vector<session_ptr> sessions;
        sessions.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            auto session = create_session();
            if (!session) {
                break;
            }
            sessions.push_back(std::move(session));
        }
        m_acceptor.listen(128, ec);
        const int failed = n - static_cast<int>(sessions.size());
        if (failed == 0) {
            kel::util::unified_out::info_out("finished pre-creating server sockets.");
        } else {
            kel::util::unified_out::info_out("finished pre-creating server sockets, but failed %d time(s).", failed);
        }
        if (ec) {
            kel::util::unified_out::error_out("listen failed: %s", ec.message().c_str());
            return false;
        }
        on_listen_sucess();
        for (auto& session : sessions) {
            do_async_accept(session);
        }
        return true;
    }

    // Cancels the pending accepts and closes the acceptor.
    void stop_listen() {
        std::lock_guard<std::mutex> lock(m_listen_mutex);
        m_accept_retry_pending.store(0);
        if (m_acceptor.is_open()) {
            std::error_code ignored;
            m_acceptor.cancel(ignored);
            m_acceptor.close(ignored);
        }
    }

    bool is_listening() {
        std::lock_guard<std::mutex> lock(m_listen_mutex);
        return m_acceptor.is_open();
    }

    // Queues one accept into the session's socket.
    void do_async_accept(const session_ptr& session) {
        if (!session) {
            return;
        }
        m_acceptor.async_accept(session->lowest_layer(), [this, session](const std::error_code& ec) {
            accept_handler(ec, session);
        });
    }

    // Admits an accepted session into the pool and starts it.
    bool add_socket(const session_ptr& session) {
        if (!this->add_object(session)) {
            session->show_info("client:", "been refused because of too many clients.");
            return false;
        }
        session->show_info("client:", "arrive.");
        if (get_service_pump()->is_started()) {
            session->start();
        }
        return true;
    }

    // Shuts every session down at once (outside the pool's lock: a close may
    // complete at once and call back into the owner).
    void force_shutdown() {
        for (auto& session : this->snapshot()) {
            session->force_shutdown();
        }
    }

    // Pause before an accept that failed is queued again (100 ms).
    void set_accept_retry_interval(uint32_t ms) { m_accept_retry_interval = ms; }
    void set_async_accept_num(int n) { m_async_accept_num = n; }

    // Pending accepts: the hardware thread count, 1 raised to 2, at most 16.
    virtual int async_accept_num() { return m_async_accept_num; }
    virtual bool is_reuse_address() { return true; }
    virtual void on_listen_sucess() { kel::util::unified_out::info_out("listen success."); }

protected:
    bool init() override {
        if (!start_listen()) {
            return false;
        }
        Pool::start();
        return true;
    }

    void uninit() override {
        this->stop_all_timer();
        stop_listen();
        force_shutdown();
    }

    // Decides whether an accepted session is admitted (a pump thread of the
    // acceptor's context).
    virtual bool on_accept(const session_ptr&) { return true; }

    // Creates one session and queues an accept with it.
    virtual void start_next_accept() {
        std::lock_guard<std::mutex> lock(m_listen_mutex);
        if (!m_acceptor.is_open()) {
            return;
        }
        auto session = create_session();
        if (session) {
            do_async_accept(session);
        }
    }

    // A failed accept (a pump thread of the acceptor's context); false: no new
    // accept right away. A cancellation ends quietly; any other error queues
    // the accept again after the retry interval.
    virtual bool on_accept_error(const std::error_code& ec, const session_ptr&) {
        if (ec == asio::error::operation_aborted) {
            return false;
        }
        const uint32_t interval = m_accept_retry_interval;
        kel::util::unified_out::error_out("failed to accept new connection because of %s, will retry in %u ms",
                                          ec.message().c_str(), interval);
        m_accept_retry_pending.fetch_add(1);
        this->set_timer(kAcceptRetryTimer, interval, [this](unsigned short) {
            int pending = m_accept_retry_pending.exchange(0);
            for (int i = 0; i < pending; ++i) {
                start_next_accept();
            }
            return false;
        });
        return false;
    }

    // A new session for the next accept (TLS listeners pass their context).
    virtual session_ptr create_session() { return this->create_object(static_cast<Owner&>(*this)); }

    endpoint_type m_server_addr;
    std::shared_ptr<asio::io_context> m_acceptor_context;
    typename Protocol::acceptor m_acceptor;
    int m_async_accept_num = 16;
    std::mutex m_listen_mutex;

private:
    void accept_handler(const std::error_code& ec, const session_ptr& session) {
        if (!ec) {
            if (on_accept(session)) {
                add_socket(session);
            }
            start_next_accept();
            return;
        }
        if (on_accept_error(ec, session)) {
            start_next_accept();
        }
    }

    uint32_t m_accept_retry_interval = 100;
    std::atomic<int> m_accept_retry_pending{0};
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
