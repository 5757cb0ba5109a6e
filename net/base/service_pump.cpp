/*
 * Runs a set of io_contexts on a pool of threads and starts and stops the registered
 * internal_service objects along with them. In strand mode all threads share one context;
 * otherwise each thread gets its own, and get_io_context() hands contexts out round robin. start()
 * sets the started flag, restarts the contexts, starts the services through on_started() and then
 * spawns the threads. stop() releases the work guards, stops the services through on_stopped(),
 * clears the flag, waits up to the grace period for threads to finish, then stops the contexts and
 * joins. Each thread holds a shared_ptr to the pump, so the pump must already be owned by a
 * shared_ptr when start() or add_io_thread() runs.
 */
#include "net/base/service_pump.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <chrono>

#include "core/log/log.h"
#include "net/base/internal_service.h"

namespace kel {
namespace net {

using kel::util::unified_out;

service_pump::service_pump() = default;

service_pump::service_pump(int thread_num, bool is_strand) {
    if (thread_num < 1) {
        thread_num = static_cast<int>(std::thread::hardware_concurrency());
    }
    m_thread_count = thread_num;
    internal_init(thread_num, is_strand);
}

service_pump::service_pump(io_context_ptr service, bool is_strand) {
    assert((service != nullptr) && "io_context is invalid!");
    // A context from outside is not added to m_owned_contexts, so the destructor leaves its
    // pending handlers alone; every thread runs this one context.
    m_io_contexts.push_back(service);
    m_work_guards.emplace_back(asio::make_work_guard(*service));
    m_thread_count = static_cast<int>(std::thread::hardware_concurrency());
    m_is_strand = is_strand;
}

service_pump::~service_pump() {
    stop();
    join_threads();
    m_work_guards.clear();
    // Nobody runs these contexts any more. Handlers still queued on them may
    // hold the last reference to a session, which holds the context in turn:
    // destroy those handlers now, or neither would ever be freed.
    for (auto& context : m_owned_contexts) {
        context->destroy_pending_handlers();
    }
    m_owned_contexts.clear();
    m_io_contexts.clear();
}

service_pump::io_context_ptr service_pump::make_context() {
    // The fully locking hint: scheduler, descriptor registration and reactor I/O.
    auto context = std::make_shared<owned_context>(ASIO_CONCURRENCY_HINT_SAFE);
    m_owned_contexts.push_back(context);
    return context;
}

void service_pump::internal_init(int thread_num, bool is_strand) {
    m_is_strand = is_strand;
    // Strand mode makes one context for every thread; otherwise thread_num contexts are made, one
    // per thread.
    int contexts = is_strand ? 1 : thread_num;
    for (int i = 0; i < contexts; ++i) {
        auto context = make_context();
        m_io_contexts.push_back(context);
        m_work_guards.emplace_back(asio::make_work_guard(*context));
    }
}

bool service_pump::set_pump(int thread_num, bool is_strand) {
    m_is_strand = is_strand;
    // Only a pump that has no contexts yet can be configured; a default-constructed pump needs
    // this call before start().
    if (!m_io_contexts.empty()) {
        unified_out::error_out("io_contexts is not empty! set_pump invalid!");
        return false;
    }
    m_thread_count = thread_num;
    internal_init(thread_num, is_strand);
    return true;
}

bool service_pump::start() {
    assert(m_io_contexts.size() > 0 && "you must input thread num before start");
    if (is_started()) {
        unified_out::debug_out("service_pump is already started!");
        return false;
    }
    unified_out::debug_out("service_pump is starting...");
    // Resetting to 0 makes the first get_io_context() after start return index 1.
    m_next.store(0);
    // The flag is set before services start and before threads spawn, so run() does not leave its
    // loop after the first handler.
    m_started.store(true, std::memory_order_release);
    for (auto& context : m_io_contexts) {
        context->restart();
    }
    // A pump stopped without restart() has no guards; without them an idle
    // context would make every I/O loop spin.
    if (m_work_guards.size() < m_io_contexts.size()) {
        m_work_guards.clear();
        for (auto& context : m_io_contexts) {
            m_work_guards.emplace_back(asio::make_work_guard(*context));
        }
    }

    on_started();

    auto self = shared_from_this();
    // Held so that get_io_context() and join_threads() see a consistent m_threads and context list
    // while threads are added.
    std::lock_guard<std::mutex> lock(m_context_mutex);
    for (int i = 0; i < m_thread_count; ++i) {
        // Thread i runs context i modulo the count: with one strand context every thread shares
        // it, and with 4 contexts and 4 threads each thread gets its own.
        auto context = m_io_contexts[static_cast<size_t>(i) % m_io_contexts.size()];
        m_running.fetch_add(1);  // counted before the thread can run
        m_threads.emplace_back(&service_pump::run, self, context);
    }
    unified_out::debug_out("service_pump is started!");
    return true;
}

bool service_pump::stop() {
    if (!is_started()) {
        return true;
    }
    // Without guards, run_one returns 0 once a context drains instead of blocking, which lets the
    // threads notice the cleared flag.
    for (auto& guard : m_work_guards) {
        guard.reset();
    }
    m_work_guards.clear();

    // Services stop while the flag is still true, so the I/O threads keep running the handlers
    // that their shutdown posts.
    on_stopped();

    m_started.store(false, std::memory_order_release);
    drain_threads();
    join_threads();
    return true;
}

namespace {
// The pump whose run() the current thread is in, if any.
thread_local const service_pump* t_running_pump = nullptr;
}  // namespace

void service_pump::drain_threads() {
    // When stop() runs on one of this pump's own I/O threads, that thread stays counted in
    // m_running during the wait, so it is left out of the count.
    const int self = t_running_pump == this ? 1 : 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_stop_grace_ms.load());
    // Polls every 1 ms until only the calling thread (if any) is left or the grace period ends.
    while (m_running.load() > self && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int busy = m_running.load() - self;
    if (busy <= 0) {
        return;
    }
    unified_out::warning_out("service_pump stop: %d I/O threads still have work after %u ms, abandoning it.",
                             busy, m_stop_grace_ms.load());
    std::lock_guard<std::mutex> lock(m_context_mutex);
    for (auto& context : m_io_contexts) {
        // Stopping the contexts makes a blocked run_one return so the threads can be joined; the
        // handlers still queued are not run.
        context->stop();
    }
}

void service_pump::join_threads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_context_mutex);
        // Joins happen outside the lock, because a handler still running on a thread may call
        // get_io_context(), which takes the same mutex.
        threads.swap(m_threads);
    }
    const auto self_id = std::this_thread::get_id();
    for (auto& t : threads) {
        if (!t.joinable()) {
            continue;
        }
        // The last reference may drop on one of our own I/O threads: that
        // thread cannot join itself, it ends on its own once this returns.
        if (t.get_id() == self_id) {
            t.detach();
        } else {
            t.join();
        }
    }
}

bool service_pump::restart() {
    bool ret = stop();
    if (!ret) {
        return ret;
    }
    // Fresh guards and restarted contexts are set up here, so start() does not need to rebuild
    // them.
    m_work_guards.clear();
    for (auto& context : m_io_contexts) {
        context->restart();
        m_work_guards.emplace_back(asio::make_work_guard(*context));
    }
    return start();
}

service_pump::io_context_ptr service_pump::get_io_context() {
    std::lock_guard<std::mutex> lock(m_context_mutex);
    assert(m_io_contexts.size() > 0 && "you must input thread num before get_io_context");
    // After start, with 3 contexts, successive calls return contexts 1, 2, 0, 1.
    uint64_t index = m_next.fetch_add(1) + 1;
    return m_io_contexts[index % m_io_contexts.size()];
}

void service_pump::add(internal_service* inner_service) {
    assert(nullptr != inner_service);
    std::lock_guard<std::mutex> lock(m_service_mutex);
    m_services.push_back(inner_service);
    // on_started() has already run, so a service added now stays stopped until someone calls its
    // start_service.
    if (is_started()) {
        unified_out::info_out("service been added, please remember to call start_service for it!");
    }
}

void service_pump::remove(internal_service* inner_service) {
    assert(nullptr != inner_service);
    std::lock_guard<std::mutex> lock(m_service_mutex);
    m_services.remove(inner_service);
}

bool service_pump::start_service(internal_service* inner_service) {
    assert(nullptr != inner_service);
    // When the pump is running, only this service is started. Otherwise the whole pump starts,
    // which starts every registered service, this one included.
    if (is_started()) {
        inner_service->start_service();
        return inner_service->is_started();
    }
    return start();
}

bool service_pump::is_all_successed() {
    std::lock_guard<std::mutex> lock(m_service_mutex);
    // An empty registry also counts as all started.
    return std::all_of(m_services.begin(), m_services.end(),
                       [](internal_service* s) { return s->is_started(); });
}

void service_pump::add_io_thread(int thread_num) {
    std::lock_guard<std::mutex> lock(m_context_mutex);
    // Sets the flag so the new threads keep looping; it does not call on_started().
    m_started.store(true, std::memory_order_release);
    auto self = shared_from_this();

    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    const int existing = static_cast<int>(m_threads.size());
    // The total thread count is capped at hardware concurrency: with 8 cores, 6 threads and a
    // request for 4, only 2 are added.
    if (existing + thread_num > hardware) {
        thread_num = hardware - existing;
    }
    if (thread_num <= 0) {
        return;
    }

    // In strand mode new threads share the existing contexts, and a context is made only when
    // there is none.
    if (m_is_strand) {
        if (m_io_contexts.empty()) {
            auto context = make_context();
            m_io_contexts.push_back(context);
            m_work_guards.emplace_back(asio::make_work_guard(*context));
        }
        for (int i = 0; i < thread_num; ++i) {
            uint64_t index = m_next.fetch_add(1) + 1;
            auto context = m_io_contexts[index % m_io_contexts.size()];
            m_running.fetch_add(1);  // counted before the thread can run
            m_threads.emplace_back(&service_pump::run, self, context);
        }
        return;
    }

    for (int i = 0; i < thread_num; ++i) {
        auto context = make_context();
        m_io_contexts.push_back(context);
        m_work_guards.emplace_back(asio::make_work_guard(*context));
        context->restart();
        m_running.fetch_add(1);  // counted before the thread can run
        m_threads.emplace_back(&service_pump::run, self, context);
    }
}

void service_pump::set_error(const std::error_code& ec) {
    // Splits the error code into its value, category name and message for the overridable
    // on_error().
    on_error(ec.value(), ec.category().name(), ec.message());
}

void service_pump::run(std::shared_ptr<service_pump> pump, io_context_ptr context) {
    // Marks this thread as one of this pump's threads for drain_threads().
    t_running_pump = pump.get();
    pump->on_thread_initialize();
    for (;;) {
        try {
            std::error_code ec;
            // run_one runs at most one handler, so the started flag is checked between handlers.
            size_t handled = context->run_one(ec);
            if (ec) {
                throw std::system_error(ec);
            }
            if (!pump->is_started()) {
                break;
            }
            if (handled == 0) {
                // The context ran dry after stop() released its guard while
                // the services are still being stopped: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const std::system_error& e) {
            // not_connected thrown out of a handler does not end the thread while the pump is
            // running.
            if (e.code() == std::error_code(asio::error::not_connected, asio::system_category())) {
                if (!pump->is_started()) {
                    break;
                }
                continue;
            }
            // Any other system error goes to on_error() and ends only this thread.
            pump->set_error(e.code());
            break;
        } catch (const std::exception& e) {
            unified_out::fatal_out("service thread failed, exception: %s", e.what());
            break;
        }
    }
    pump->on_thread_cleanup();
    t_running_pump = nullptr;
    // The decrement comes last, after cleanup, so drain_threads() counts the thread as busy until
    // it has fully left.
    pump->m_running.fetch_sub(1);
}

void service_pump::on_thread_initialize() {
    unified_out::info_out("service thread[%p] begin.", reinterpret_cast<void*>(pthread_self()));
}

void service_pump::on_thread_cleanup() {
    // The TLS library keeps per-thread state (its error queue) that it frees
    // only when told the thread ends.
    OPENSSL_thread_stop();
}

void service_pump::on_started() {
    std::lock_guard<std::mutex> lock(m_service_mutex);
    // m_service_mutex is held and is not recursive, so a service must not call add() or remove()
    // from inside start_service or stop_service.
    for (auto* service : m_services) {
        service->start_service();
    }
}

void service_pump::on_stopped() {
    std::lock_guard<std::mutex> lock(m_service_mutex);
    for (auto* service : m_services) {
        service->stop_service();
    }
}

void service_pump::on_error(int value, const std::string& category, const std::string& message) {
    unified_out::error_out("service_pump on_error: (%d) category: (%s) message:(%s)", value,
                           category.c_str(), message.c_str());
}

}  // namespace net
}  // namespace kel
