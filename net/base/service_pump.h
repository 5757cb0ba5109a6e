#pragma once

#include <asio.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kel {
namespace net {

class internal_service;

// Owns the asio io_contexts of one part of the process and the I/O threads that
// run them, and starts and stops the internal services registered with it.
//
// Strand mode: one io_context run by every I/O thread (objects serialise their
// handlers on their own strands). Per-thread mode: one io_context per thread,
// handed out round robin by get_io_context().
//
// Owned by a std::shared_ptr before start() or add_io_thread() (both take a
// strong reference to themselves; every I/O thread keeps one while it runs).
// Any thread may call the public operations; stop() joins the I/O threads and
// so runs on a thread that is not one of them (called on one of them, that
// thread is detached instead of joined). stop() lets the threads finish the
// work that is left for at most the stop grace (3000 ms by default); work
// still pending then (a read on a socket nobody closed, say) is abandoned by
// stopping the contexts, so stop() always returns.
class service_pump : public std::enable_shared_from_this<service_pump> {
public:
    using io_context_ptr = std::shared_ptr<asio::io_context>;
    using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

    // No context yet: set_pump() or add_io_thread() must follow.
    service_pump();
    // thread_num below 1 takes the hardware thread count.
    service_pump(int thread_num, bool is_strand);
    // Adopts one existing context (asserted not null).
    service_pump(io_context_ptr context, bool is_strand);
    virtual ~service_pump();

    service_pump(const service_pump&) = delete;
    service_pump& operator=(const service_pump&) = delete;

    // Creates the contexts once; false (with an error line) when they exist.
    virtual bool set_pump(int thread_num, bool is_strand);
    virtual bool start();
    virtual bool stop();
    virtual bool restart();
    // The next context, round robin: (counter + 1) mod number of contexts.
    virtual io_context_ptr get_io_context();

    // Services are not owned; they register for their whole life.
    void add(internal_service* inner_service);
    void remove(internal_service* inner_service);
    // Starts one service on a started pump, or the whole pump when idle.
    bool start_service(internal_service* inner_service);
    bool is_all_successed();

    // Adds I/O threads to a running pump, never beyond the hardware count.
    void add_io_thread(int thread_num);

    int thread_count() const { return m_thread_count; }
    static constexpr uint32_t kDefaultStopGraceMs = 3000;
    void set_stop_grace(uint32_t ms) { m_stop_grace_ms.store(ms); }
    bool is_started() const { return m_started.load(std::memory_order_acquire); }
    bool is_strand() const { return m_is_strand; }

    void set_error(const std::error_code& ec);

    // The body of every I/O thread.
    static void run(std::shared_ptr<service_pump> pump, io_context_ptr context);

protected:
    // Called on each I/O thread when it begins and when it ends.
    virtual void on_thread_initialize();
    virtual void on_thread_cleanup();
    // Start and stop every registered service, in registration order.
    virtual void on_started();
    virtual void on_stopped();
    virtual void on_error(int value, const std::string& category, const std::string& message);

private:
    // A context this pump made: only the pump runs it, so when the pump goes
    // the handlers still queued on it can be destroyed (see the destructor).
    class owned_context : public asio::io_context {
    public:
        using asio::io_context::io_context;
        void destroy_pending_handlers() { shutdown(); }
    };

    void internal_init(int thread_num, bool is_strand);
    io_context_ptr make_context();
    void join_threads();
    // Waits up to the stop grace for the I/O threads to end by themselves,
    // then stops the contexts of those still running.
    void drain_threads();

    std::vector<io_context_ptr> m_io_contexts;
    std::vector<std::shared_ptr<owned_context>> m_owned_contexts;
    std::vector<work_guard> m_work_guards;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_started{false};
    int m_thread_count = 0;
    std::mutex m_context_mutex;
    std::atomic<uint64_t> m_next{0};
    std::mutex m_service_mutex;
    std::list<internal_service*> m_services;
    bool m_is_strand = false;
    // I/O threads inside run().
    std::atomic<int> m_running{0};
    std::atomic<uint32_t> m_stop_grace_ms{kDefaultStopGraceMs};
};

}  // namespace net
}  // namespace kel
