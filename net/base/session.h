#pragma once

#include <asio.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/time/timestamp.h"
#include "net/base/i_packer.h"
#include "net/base/message_traits.h"
#include "net/base/queue.h"
#include "net/base/statistic.h"
#include "net/base/timer.h"

namespace kel {
namespace net {

// State of the hand-over between the read path and a synchronous receiver.
enum sync_recv_state : int {
    sync_recv_idle = 0,
    sync_recv_waiting = 1,
    sync_recv_delivered = 2,
    sync_recv_failed = 3,
};

// Result of sync_recv_msg.
enum sync_recv_result : int {
    sync_recv_ok = 0,
    sync_recv_not_applicable = 1,
    sync_recv_busy = 2,
    sync_recv_timeout = 3,
};

// The class template under every connection: the socket, packer and unpacker,
// the send and receive queues, two strands, the session timers and the
// statistics. It starts and closes in order (a close completes only once every
// tracked handler has run), carries received messages to the handlers with
// flow control, hands messages to a synchronous receiver, admits messages to
// the send queue and keeps heartbeats. Reading, writing and connecting are
// supplied by the derived stream and client sessions.
//
// Always owned by a std::shared_ptr. Threads: the I/O strand runs reads,
// writes and (here) every timer callback of the session; the dispatch strand
// runs on_msg_handle. start, close, send and the queries may be called from
// any thread.
//
// Socket: the socket type (a TLS stream for TLS sessions; every socket-level
// operation goes to its lowest layer). The constructor forwards extra
// arguments to the socket (the asio::ssl::context& of TLS sessions).
template <typename Socket, typename Family, typename Packer, typename Unpacker,
          typename InMsgType = typename Unpacker::msg_type, typename OutMsgType = typename Packer::msg_type>
class session : public timer,
                public std::enable_shared_from_this<session<Socket, Family, Packer, Unpacker, InMsgType, OutMsgType>> {
public:
    using socket_type = Socket;
    using family_type = Family;
    using endpoint_type = typename Family::endpoint;
    using packer_type = Packer;
    using unpacker_type = Unpacker;
    using in_msg_type = InMsgType;
    using out_msg_type = OutMsgType;
    using in_container_type = std::list<InMsgType>;
    using in_queue_type = queue<obj_with_begin_time<InMsgType>>;
    using out_queue_type = queue<obj_with_begin_time<OutMsgType>>;
    using in_queue_container = typename in_queue_type::container_type;
    using out_queue_container = typename out_queue_type::container_type;
    using packer_ptr = std::shared_ptr<i_packer<OutMsgType>>;
    using unpacker_ptr = std::shared_ptr<i_unpacker<InMsgType>>;

    static constexpr uint64_t kInvalidId = ~0ULL;

    template <typename... Args>
    explicit session(std::shared_ptr<asio::io_context> context, Args&&... socket_args)
        : timer(context),
          m_io_strand(*context),
          m_socket(*context, std::forward<Args>(socket_args)...),
          m_dispatch_strand(*context) {
        set_timer_strand(&m_io_strand);
        internal_init();
    }

    ~session() override = default;

    // True when not started and no tracked handler is outstanding: a pool may
    // free the session.
    virtual bool obsoleted() { return !m_started.load() && !this->is_async_calling(); }
    // Whether the link can carry messages.
    virtual bool is_ready() = 0;
    virtual void send_heartbeat() = 0;

    // Starts the session; false (with an error line) when started, closing,
    // racing a close or when the pump stopped.
    bool start() {
        if (m_started.load() || is_timer(2) || this->stopped()) {
            KEL_PLAIN_LOG(3) << m_id.load()
                             << " starting failed because of already started or closing timer exists or "
                                "service_pump stopped.";
            return false;
        }
        if (m_start_close_lock.exchange(true)) {
            KEL_PLAIN_LOG(3) << m_id.load() << " starting failed.";
            return false;
        }
        if (m_started.load()) {
            m_start_close_lock.store(false);
            KEL_PLAIN_LOG(3) << m_id.load() << " starting failed.";
            return false;
        }
        // Marked started before do_start: the handlers it arms may run at once
        // on another thread and must see the session started.
        m_started.store(true);
        bool started = do_start();
        if (!started) {
            m_started.store(false);
        }
        m_start_close_lock.store(false);
        return started;
    }

    // Closes the session: at once (force) or by shutting both directions down.
    // The close completes (on_close, after_close) once every tracked handler
    // has run, or at once when the pump has stopped.
    bool close(bool force) {
        int tries = 0;
        while (m_start_close_lock.exchange(true)) {
            if (++tries >= 1000) {
                kel::util::unified_out::warning_out("session close (%llu) failed, because lock is unlocked()",
                                                    static_cast<unsigned long long>(m_id.load()));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!m_started.load()) {
            m_start_close_lock.store(false);
            return false;
        }
        m_started.store(false);
        {
            std::lock_guard<std::mutex> lock(m_sync_recv_mutex);
            m_sync_recv_cv.notify_all();
        }
        stop_all_timer();

        on_io_strand([this, force]() {
            disarm_direct_write();
            auto& lowest = m_socket.lowest_layer();
            if (lowest.is_open()) {
                std::error_code ec;
                if (force) {
                    lowest.close(ec);
                } else {
                    lowest.shutdown(asio::socket_base::shutdown_both, ec);
                }
                m_stat.break_time = kel::util::Timestamp::utc();
            }
        });

        if (this->stopped()) {
            reset_unpacker();
            on_close();
            after_close();
        } else {
            set_timer(2, static_cast<uint32_t>(this->get_delay_close()) * 1000 + 50,
                      [this](unsigned short id) { return timer_handler(id); });
        }
        m_start_close_lock.store(false);
        return true;
    }

    // Prepares a stopped session for reuse.
    virtual void reset() {
        bool closing = is_timer(2);
        stop_all_timer();
        if (closing) {
            on_close();
        }
        {
            std::lock_guard<std::mutex> lock(m_sync_recv_mutex);
            m_sync_recv_state = sync_recv_idle;
        }
        m_stat.reset();
        if (auto p = m_packer) {
            p->reset();
        }
        reset_unpacker();
        m_sending.store(false);
        m_dispatching.store(false);
        m_recv_paused.store(false);
        clear_buffer();
    }

    // Drops every queued message in both directions (not the receive list).
    void clear_buffer() {
        out_queue_container sends;
        m_send_queue.swap(sends);
        count_send_passed(sends.size());
        m_recv_queue.clear();
    }

    // Starts writing what is queued unless a write is in flight.
    void send_msg() {
        if (!m_sending.load() && is_ready()) {
            start_send();
        }
    }

    // Queues an already packed message; false (message left with the caller)
    // when the link is not ready. An empty message is not queued.
    bool do_direct_send_msg(OutMsgType&& msg) {
        if (message_traits<OutMsgType>::empty(msg)) {
            KEL_PLAIN_LOG(2) << "direct_send_msg an empty message, please check your packer. session: "
                             << m_id.load();
            return true;
        }
        if (!is_ready()) {
            return false;
        }
        m_send_queue.enqueue(obj_with_begin_time<OutMsgType>(std::move(msg), kel::util::Timestamp::utc()));
        m_send_queued_total.fetch_add(1, std::memory_order_acq_rel);
        if (!m_sending.load() && is_ready()) {
            start_send();
        }
        return true;
    }

    // Waits until the read path delivers messages (appended to `msgs`), the
    // time-out passes (0: none) or the session stops. Must not run on the
    // session's own strands.
    sync_recv_result sync_recv_msg(in_container_type& msgs, unsigned int duration_ms) {
        if (this->stopped()) {
            return sync_recv_not_applicable;
        }
        std::unique_lock<std::mutex> lock(m_sync_recv_mutex);
        if (m_sync_recv_state != sync_recv_idle) {
            return sync_recv_busy;
        }
        m_sync_recv_state = sync_recv_waiting;
        sync_recv_result result = sync_recv_waiting_for(lock, duration_ms);
        if (result == sync_recv_ok) {
            msgs.splice(msgs.end(), m_temp_msg_list);
        }
        m_sync_recv_state = sync_recv_idle;
        m_sync_recv_cv.notify_all();
        return result;
    }

    // Sends heartbeats and watches the peer: every interval (seconds), the
    // link counts as lost after max_absence intervals without any byte.
    void start_heartbeat(int interval, int max_absence) {
        assert(interval > 0 && max_absence > 0);
        if (is_timer(3)) {
            stop_timer(3);
        }
        set_timer(3, static_cast<uint32_t>(interval) * m_heartbeat_unit_ms.load(),
                  [this, interval, max_absence](unsigned short) { return check_heartbeat(interval, max_absence); });
    }

    // Timer-3 body: true keeps the heartbeat timer running.
    bool check_heartbeat(int interval, int max_absence) {
        assert(interval > 0 && max_absence > 0);
        const uint64_t last_recv = m_stat.last_recv_time;
        if (last_recv == 0 || !is_ready()) {
            return true;
        }
        const uint64_t now = kel::util::Timestamp::utc();
        const uint64_t unit_ns = static_cast<uint64_t>(m_heartbeat_unit_ms.load()) * 1000000ULL;
        const uint64_t silent = now > last_recv ? now - last_recv : 0;
        if (silent >= static_cast<uint64_t>(interval) * unit_ns * static_cast<uint64_t>(max_absence)) {
            if (!on_heartbeat_error()) {
                return false;
            }
        }
        const uint64_t last_send = m_stat.last_send_time;
        const uint64_t quiet = now > last_send ? now - last_send : 0;
        if (!m_sending.load() && quiet >= static_cast<uint64_t>(interval) * unit_ns && m_heartbeat_enabled.load()) {
            send_heartbeat();
        }
        return true;
    }

    // Timer callbacks of the core: 1 dispatch retry, 2 delayed close.
    bool timer_handler(unsigned short id) {
        switch (id) {
        case 1:
            this->post_strand(m_dispatch_strand, [this]() { do_dispatch_msg(); });
            return false;
        case 2: {
            if (!this->is_last_async_call()) {
                stop_all_timer(2);
                return true;
            }
            std::error_code ec;
            close_lowest(ec);
            reset_unpacker();
            on_close();
            change_timer_status(2, timer_data::TIMER_CANCELED);
            after_close();
            return false;
        }
        default:
            assert(false);
            return false;
        }
    }

    // Runs f where the socket may be used: on the I/O strand, which runs the
    // reads and writes. Inline when already there or when the pump has
    // stopped (no I/O thread runs the strand then), else queued and tracked.
    template <typename F>
    void on_io_strand(F&& f) {
        if (m_io_strand.running_in_this_thread() || this->stopped()) {
            f();
        } else {
            this->dispatch_strand(m_io_strand, std::forward<F>(f));
        }
    }

    uint64_t id() const { return m_id.load(); }
    void id(uint64_t value) { m_id.store(value); }
    bool started() const { return m_started.load(); }

    Socket& get_socket() { return m_socket; }
    typename Socket::lowest_layer_type& lowest_layer() { return m_socket.lowest_layer(); }
    const typename Socket::lowest_layer_type& lowest_layer() const { return m_socket.lowest_layer(); }
    asio::io_context::strand& get_io_strand() { return m_io_strand; }
    asio::io_context::strand& get_dispatch_strand() { return m_dispatch_strand; }

    // The packer and unpacker are replaceable (a codec installs its own pair
    // before further bytes are read); replace them on the I/O strand.
    packer_ptr get_packer() const { return m_packer; }
    void set_packer(packer_ptr p) { m_packer = std::move(p); }
    unpacker_ptr get_unpacker() const { return m_unpacker; }
    void set_unpacker(unpacker_ptr u) { m_unpacker = std::move(u); }

    statistic& get_statistic() { return m_stat; }
    const statistic& get_statistic() const { return m_stat; }

    std::size_t send_queue_size() const { return m_send_queue.size(); }
    // Messages ever queued for sending, and those of them that have left the
    // session: written whole, or dropped by a failed write or a reset. Both
    // only grow, over reuse too; a message queued when the first read N has
    // gone once the second reaches N. Any thread may read them. Only the
    // stream (TCP-family) sessions count what left; others leave it at 0.
    uint64_t send_queued_total() const { return m_send_queued_total.load(std::memory_order_acquire); }
    uint64_t send_passed_total() const { return m_send_passed_total.load(std::memory_order_acquire); }
    std::size_t recv_queue_size() const { return m_recv_queue.size(); }
    bool is_sending() const { return m_sending.load(); }
    bool is_recv_paused() const { return m_recv_paused.load(); }

    // The limit of both queues (1024 by default).
    void set_max_msg_num(std::size_t n) { m_max_msg_num = n; }
    std::size_t get_max_msg_num() const { return m_max_msg_num; }
    // Wait of timer 1 after a round in which on_msg_handle took nothing.
    void set_msg_handling_interval(uint32_t ms) { m_msg_handling_interval = ms; }
    // Period of timer 0 while reading is paused.
    void set_msg_resume_interval(uint32_t ms) { m_msg_resume_interval = ms; }
    void enable_heartbeat(bool enabled) { m_heartbeat_enabled.store(enabled); }
    bool is_heartbeat_enabled() const { return m_heartbeat_enabled.load(); }
    // Length of one heartbeat interval unit in milliseconds (1000: seconds).
    void set_heartbeat_unit(uint32_t ms) { m_heartbeat_unit_ms.store(ms); }

    // The longest time (ms) a received message may stay incomplete, from the
    // read that left it so until it is whole: a peer that sends part of a
    // frame or head and then stalls or trickles is dropped (timer 4). 0
    // switches the rule off. Unlike the heartbeat, which any byte satisfies,
    // trickling does not extend it.
    static constexpr uint32_t kDefaultPartialReadTimeoutMs = 60000;
    void set_partial_read_timeout(uint32_t ms) { m_partial_read_timeout_ms.store(ms); }
    uint32_t get_partial_read_timeout() const { return m_partial_read_timeout_ms.load(); }

protected:
    // After every read (I/O strand): starts the clock when the unpacker is
    // left holding part of a message, stops it when it holds none.
    void watch_partial_read(const unpacker_ptr& unpacker) {
        const uint32_t limit = m_partial_read_timeout_ms.load();
        if (limit == 0 || !unpacker || !unpacker->has_partial_message()) {
            m_partial_since = 0;
            return;
        }
        if (m_partial_since != 0) {
            return;
        }
        m_partial_since = kel::util::Timestamp::utc();
        if (!is_timer(4)) {
            set_timer(4, limit, [this](unsigned short) { return check_partial_read(); });
        }
    }

    // Timer-4 body (I/O strand): true keeps the timer running.
    bool check_partial_read() {
        const uint64_t since = m_partial_since;
        if (since == 0) {
            return false;
        }
        const uint64_t limit_ns = static_cast<uint64_t>(m_partial_read_timeout_ms.load()) * 1000000ULL;
        const uint64_t now = kel::util::Timestamp::utc();
        if (limit_ns != 0 && now > since && now - since >= limit_ns) {
            m_partial_since = 0;
            on_partial_read_timeout();
            return false;
        }
        return true;
    }

    // An incomplete message outlived the partial-read time-out (I/O strand):
    // the link counts as lost, as when the heartbeat finds it silent.
    virtual void on_partial_read_timeout() {
        KEL_PLAIN_LOG(2) << "link: (" << m_id.load() << ") a message stayed incomplete for more than "
                         << m_partial_read_timeout_ms.load() << " ms, closing.";
        on_heartbeat_error();
    }

    // Last step of every derived do_start: messages queued before the link came
    // up leave now, and reading begins.
    virtual bool do_start() {
        m_stat.last_recv_time = kel::util::Timestamp::utc();
        if (!m_sending.load() && is_ready()) {
            start_send();
        }
        recv_msg();
        return true;
    }
    // Called on the I/O strand when a read failed or the peer closed.
    virtual void on_recv_error(const std::error_code& ec) = 0;
    // Called on the I/O strand when the peer was silent too long; false stops
    // the heartbeat timer.
    virtual bool on_heartbeat_error() = 0;
    // Called once per completed close (I/O strand, or the closing thread when
    // the pump has stopped).
    virtual void on_close() {
        if (!is_disable_log()) {
            KEL_PLAIN_LOG(1) << "link: (" << m_id.load() << ") on_close.";
        }
    }
    // Runs after on_close; may start the session again.
    virtual void after_close() {}
    // Newly unpacked messages, on the I/O strand; returns how many it handled,
    // removing them from the list. What it leaves is queued for on_msg_handle.
    virtual std::size_t on_msg_sync_handle(in_container_type&) { return 0; }
    // Queued messages, on the dispatch strand; false: call again after the
    // dispatch-retry interval.
    virtual bool on_msg_handle(in_queue_type& msg_queue) {
        in_queue_container msgs;
        msg_queue.move_items_out(msgs);
        for (auto& item : msgs) {
            KEL_PLAIN_LOG(0) << "recv [" << m_id.load() << "]: (" << message_traits<InMsgType>::text(item.msg)
                             << ")(" << message_traits<InMsgType>::size(item.msg) << ")";
        }
        return !msgs.empty();
    }
    // On the I/O strand: the first message of every completed write, and the
    // last one when the write emptied the send queue.
    virtual void on_msg_send(OutMsgType&) {}
    virtual void on_all_msg_send(OutMsgType&) {}
    // Gets queued messages written when no write is in flight; any thread.
    // Here: do_send_msg(false) on the I/O strand. A stream session over a
    // plain socket writes on the calling thread instead.
    virtual void start_send() {
        this->dispatch_strand(m_io_strand, [this]() { do_send_msg(false); });
    }
    // Starts one asynchronous read (I/O strand).
    virtual void do_recv_msg() = 0;
    // Starts writing queued messages (I/O strand); true forces it even while
    // a write is marked in flight.
    virtual bool do_send_msg(bool in_strand) = 0;

    // Dispatches do_recv_msg onto the I/O strand.
    void recv_msg() {
        this->dispatch_strand(m_io_strand, [this]() { do_recv_msg(); });
    }

    // Hands the messages of the receive list on (I/O strand); true: read on.
    bool handle_msg() {
        m_stat.recv_message_sum += m_temp_msg_list.size();
        {
            std::unique_lock<std::mutex> lock(m_sync_recv_mutex);
            if (m_sync_recv_state == sync_recv_waiting) {
                m_sync_recv_state = sync_recv_delivered;
                m_sync_recv_cv.notify_all();
                while (m_started.load() && m_sync_recv_state == sync_recv_delivered) {
                    m_sync_recv_cv.wait(lock);
                }
                if (m_sync_recv_state == sync_recv_delivered) {
                    return false;
                }
                if (m_temp_msg_list.empty()) {
                    return handled_msg();
                }
            }
        }
        if (m_temp_msg_list.empty()) {
            return handled_msg();
        }
        for (const auto& msg : m_temp_msg_list) {
            m_stat.recv_size_in_bytes += message_traits<InMsgType>::size(msg);
        }
        const uint64_t begin = kel::util::Timestamp::utc();
        std::size_t count = on_msg_sync_handle(m_temp_msg_list);
        stat_add(m_stat.msg_handle_duration, kel::util::Timestamp::utc() - begin);
        if (count != 0) {
            stat_add(m_stat.handle_times_sum, count);
            if (m_temp_msg_list.empty()) {
                return handled_msg();
            }
        }

        const uint64_t now = kel::util::Timestamp::utc();
        in_queue_container entries;
        for (auto& msg : m_temp_msg_list) {
            entries.emplace_back(std::move(msg), now);
        }
        m_temp_msg_list.clear();
        m_recv_queue.splice_back(entries);
        if (!m_dispatching.load()) {
            this->post_strand(m_dispatch_strand, [this]() { do_dispatch_msg(); });
        }
        return handled_msg();
    }

    // The receive-queue limit: false pauses reading and arms the resume timer.
    bool handled_msg() {
        if (m_recv_queue.size() < m_max_msg_num) {
            end_recv_pause();
            return true;
        }
        begin_recv_pause();
        set_timer(0, m_msg_resume_interval, [this](unsigned short) {
            if (m_recv_queue.size() < m_max_msg_num) {
                end_recv_pause();
                recv_msg();
                return false;
            }
            begin_recv_pause();
            return true;
        });
        return false;
    }

    // One round of on_msg_handle (dispatch strand).
    void do_dispatch_msg() {
        if (m_recv_queue.empty()) {
            m_dispatching.store(false);
            return;
        }
        m_dispatching.store(true);
        const uint64_t now = kel::util::Timestamp::utc();
        {
            std::lock_guard<in_queue_type> lock(m_recv_queue);
            for (const auto& item : m_recv_queue.container_internal()) {
                m_stat.dispatch_delay += now - item.begin_time;
            }
        }
        const uint64_t begin = kel::util::Timestamp::utc();
        bool handled = on_msg_handle(m_recv_queue);
        stat_add(m_stat.msg_handle_duration, kel::util::Timestamp::utc() - begin);
        stat_add(m_stat.handle_times_sum, 1);
        if (handled) {
            m_dispatching.store(false);
            this->post_strand(m_dispatch_strand, [this]() { do_dispatch_msg(); });
        } else {
            set_timer(1, m_msg_handling_interval, [this](unsigned short id) { return timer_handler(id); });
        }
    }

    // The wait of a synchronous receiver, with its lock held.
    sync_recv_result sync_recv_waiting_for(std::unique_lock<std::mutex>& lock, unsigned int duration_ms) {
        auto done = [this]() { return !(m_started.load() && m_sync_recv_state == sync_recv_waiting); };
        if (duration_ms == 0) {
            m_sync_recv_cv.wait(lock, done);
        } else if (!m_sync_recv_cv.wait_until(
                       lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms), done)) {
            return sync_recv_timeout;
        }
        return m_sync_recv_state == sync_recv_delivered ? sync_recv_ok : sync_recv_not_applicable;
    }

    // The read path's side of a failed read while a receiver waits (I/O strand).
    void fail_sync_receiver() {
        std::unique_lock<std::mutex> lock(m_sync_recv_mutex);
        if (m_sync_recv_state == sync_recv_waiting) {
            m_sync_recv_state = sync_recv_failed;
            m_sync_recv_cv.notify_all();
            while (m_started.load() && m_sync_recv_state == sync_recv_failed) {
                m_sync_recv_cv.wait(lock);
            }
        }
    }

    // The descriptor that sending threads may write to directly, set while
    // a plain stream link is connected. Every close of the socket goes
    // through close_lowest (or disarm_direct_write first): once it returns,
    // no sending thread uses the descriptor, so a closed and reused number is
    // never written to. m_direct_mutex is held for the length of one
    // non-blocking write.
    void arm_direct_write(int fd) {
        std::lock_guard<std::mutex> lock(m_direct_mutex);
        m_direct_fd = fd;
    }
    void disarm_direct_write() {
        std::lock_guard<std::mutex> lock(m_direct_mutex);
        m_direct_fd = -1;
    }
    // Closes the socket (I/O strand, or before any handler runs).
    void close_lowest(std::error_code& ec) {
        disarm_direct_write();
        auto& lowest = m_socket.lowest_layer();
        if (lowest.is_open()) {
            lowest.close(ec);
        }
    }

    void reset_unpacker() {
        if (auto u = m_unpacker) {
            u->reset();
        }
    }

    void count_send_passed(std::size_t n) {
        if (n > 0) {
            m_send_passed_total.fetch_add(n, std::memory_order_acq_rel);
        }
    }

    // Adds to a figure that more than one strand or caller thread writes.
    static void stat_add(stat_value& field, uint64_t value) { field += value; }

    packer_ptr m_packer;
    unpacker_ptr m_unpacker;
    statistic m_stat;
    in_container_type m_temp_msg_list;
    out_queue_type m_send_queue;
    std::atomic<bool> m_sending{false};
    std::atomic<uint64_t> m_send_queued_total{0};
    std::atomic<uint64_t> m_send_passed_total{0};
    std::size_t m_max_msg_num = 1024;
    std::atomic<bool> m_started{false};
    asio::io_context::strand m_io_strand;
    std::atomic<bool> m_heartbeat_enabled{true};
    std::atomic<bool> m_recv_paused{false};
    uint64_t m_recv_pause_begin = 0;
    std::atomic<bool> m_dispatching{false};
    in_queue_type m_recv_queue;
    std::atomic<uint64_t> m_id{kInvalidId};
    Socket m_socket;
    std::atomic<bool> m_start_close_lock{false};
    uint32_t m_msg_handling_interval = 50;
    uint32_t m_msg_resume_interval = 50;
    asio::io_context::strand m_dispatch_strand;
    int m_sync_recv_state = sync_recv_idle;
    std::mutex m_sync_recv_mutex;
    std::condition_variable m_sync_recv_cv;
    std::atomic<uint32_t> m_heartbeat_unit_ms{1000};
    std::atomic<uint32_t> m_partial_read_timeout_ms{kDefaultPartialReadTimeoutMs};
    // When the unpacker was first seen holding part of a message; 0: it holds
    // none (I/O strand only).
    uint64_t m_partial_since = 0;
    std::mutex m_direct_mutex;
    int m_direct_fd = -1;

private:
    void internal_init() {
        m_sending.store(false);
        m_id.store(kInvalidId);
        m_packer = std::make_shared<Packer>();
        m_unpacker = std::make_shared<Unpacker>();
        m_sync_recv_state = sync_recv_idle;
        m_recv_paused.store(false);
        m_started.store(false);
        m_dispatching.store(false);
        m_msg_handling_interval = 50;
        m_msg_resume_interval = 50;
        m_start_close_lock.store(false);
        m_max_msg_num = 1024;
    }

    void begin_recv_pause() {
        if (!m_recv_paused.load()) {
            m_recv_paused.store(true);
            m_recv_pause_begin = kel::util::Timestamp::utc();
        }
    }
    void end_recv_pause() {
        if (m_recv_paused.load()) {
            m_recv_paused.store(false);
            m_stat.recv_idle_duration += kel::util::Timestamp::utc() - m_recv_pause_begin;
        }
    }
};

}  // namespace net
}  // namespace kel
