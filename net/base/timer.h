#pragma once

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "net/base/executor.h"

namespace kel {
namespace net {

// Any number of repeating timers per object, keyed by a small integer id. A
// callback gets the id and returns whether the timer runs again. Every
// session is a timer (its timer callbacks run on its I/O strand, see
// set_timer_strand); pools own one of their own (callbacks on a pump thread).
// Any thread may call the operations; each entry's asio timer and callback are
// guarded by the entry's own mutex.
class timer : public executor {
public:
    using timer_callback = std::function<bool(unsigned short)>;

    struct timer_data {
        enum timer_status : uint8_t { TIMER_CREATED = 0, TIMER_STARTED = 1, TIMER_CANCELED = 2 };

        timer_data(unsigned short timer_id, asio::io_context& context) : id(timer_id), steady_timer(context) {}

        unsigned short id;
        std::atomic<uint8_t> seq{255};
        std::atomic<uint8_t> status{TIMER_CREATED};
        std::atomic<uint32_t> interval_ms{0};
        asio::steady_timer steady_timer;
        timer_callback call_back;
        std::mutex mutex;
    };

    explicit timer(std::shared_ptr<asio::io_context> context);
    ~timer() override;

    bool set_timer(unsigned short id, uint32_t interval, timer_callback callback);
    bool create_or_update_timer(unsigned short id, uint32_t interval, timer_callback callback, bool start);

    bool start_timer(unsigned short id);
    bool start_timer(timer_data& td);
    bool start_timer(timer_data& td, unsigned int interval);

    void stop_timer(unsigned short id);
    void stop_timer(timer_data& td);
    void stop_all_timer();
    // Stops every timer but the one with that id.
    void stop_all_timer(unsigned short excepted_id);

    // The id exists and its timer runs.
    bool is_timer(unsigned short id);
    timer_data* find_timer(unsigned short id);

    bool change_timer_status(unsigned short id, timer_data::timer_status status);
    bool change_timer_interval(unsigned short id, unsigned long interval);
    bool change_timer_call_back(unsigned short id, timer_callback callback);

    // Stops every timer and waits until no callback of this object runs on
    // another thread; from then on no callback starts. Owners whose
    // callbacks use their own members call it first in their destructor (the
    // timer's destructor calls it too, after the owner's members are gone).
    void stop_and_wait_callbacks();

    // Aligned: a repeating timer subtracts its callback's run time.
    void set_aligned(bool aligned) { m_aligned = aligned; }
    void disable_log() { m_log = false; }
    bool is_disable_log() const { return !m_log; }

protected:
    // Timer callbacks then run through this strand (sessions pass their I/O
    // strand, so that callbacks never race the handlers of the session).
    void set_timer_strand(asio::io_context::strand* strand) { m_strand = strand; }

private:
    void on_wait(timer_data& td, uint8_t seq, const std::error_code& ec);
    timer_data* find_timer_locked(unsigned short id);

    std::atomic<bool> m_log{true};
    std::atomic<bool> m_aligned{false};
    std::list<timer_data> m_timers;
    std::mutex m_list_mutex;
    asio::io_context::strand* m_strand = nullptr;
    // Shared with the armed waits: whether the object still takes callbacks
    // and how many callbacks run right now.
    struct life {
        std::mutex mutex;
        std::condition_variable idle;
        bool alive = true;
        int running = 0;
    };
    std::shared_ptr<life> m_life = std::make_shared<life>();
};

}  // namespace net
}  // namespace kel
