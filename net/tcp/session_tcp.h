#pragma once

#include <asio.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/buffer/block_cache.h"
#include "core/log/log.h"
#include "core/time/timestamp.h"
#include "net/base/address.h"
#include "net/base/link_state.h"
#include "net/base/message_traits.h"
#include "net/base/session.h"

namespace kel {
namespace net {
namespace tcp {

// The layer of the session family that knows a connected stream socket: the
// link status, the receive loop (reads into the unpacker's area, parsed
// messages handed on), the send path (packing on the caller's thread, gathered
// writes of up to 65536 queued messages on the I/O strand), heartbeats, the
// retrying send and the three ways to close.
//
// Socket is a TCP or Unix-domain stream socket, or a TLS stream over a TCP
// socket (constructed with the asio::ssl::context& as extra argument).
// Threads: reads and their completions on the I/O strand; send_msg,
// safe_send_msg, the shutdowns and show_info from any thread.
//
// A sender that builds its message itself may leave the packer's headroom
// free in front of it (safe_send_frame): the packer then frames it in place
// and the message is queued without a copy (a packer that adds nothing has
// no headroom and takes the whole wire message as it is). Large written
// messages give their storage to the block cache for the next large frame.
//
// Writing: one writer at a time, whoever holds m_sending (claimed by a
// compare-and-swap from false, given back under the send queue's lock when
// the queue is found empty, so a message queued meanwhile is never left
// behind). Over a plain socket the thread that queues a message while no
// write is in flight claims the writer role and writes the queued messages
// itself with one non-blocking gathered write; only what the socket does not
// take at once (or an error) goes to the I/O strand as an asynchronous write.
// A busy link (writes carry more than one message on average) leaves its
// writes to the I/O strand, which gathers what queues meanwhile.
// While the I/O strand hands a read's messages on, its own sends are held
// back and leave together after the batch. TLS streams always write on the
// I/O strand (an SSL object must not be written from one thread while the
// strand reads it on another).
// Output that makes no progress for the drain time-out (a peer that does not
// read) ends the link as a silent peer does (on_drain_timeout).
template <typename Socket, typename Family, typename Packer, typename Unpacker>
class session_tcp
    : public session<Socket, Family, Packer, Unpacker, typename Unpacker::msg_type, typename Packer::msg_type> {
public:
    using base_type =
        session<Socket, Family, Packer, Unpacker, typename Unpacker::msg_type, typename Packer::msg_type>;
    using msg_type = typename Packer::msg_type;
    using out_queue_container = typename base_type::out_queue_container;
    using endpoint_type = typename base_type::endpoint_type;

    // Messages per gathered write.
    static constexpr std::size_t kMaxBatch = 65536;
    // Buffers per system call of a write on the sending thread.
    static constexpr std::size_t kMaxDirectIov = 256;
    // Batches a sending thread writes for others before it leaves the rest
    // to the I/O strand.
    static constexpr int kMaxDirectRounds = 4;
    // The default drain time-out (ms) and the longest pause between its checks.
    static constexpr uint32_t kDefaultDrainTimeoutMs = 30000;
    static constexpr uint32_t kDrainCheckMaxMs = 1000;
    // Timer of the drain check.
    static constexpr unsigned short kDrainTimer = 5;
    // Above this average of messages per write (x256, 1.5) the link counts
    // as busy: sending threads leave the write to the I/O strand, where
    // messages queued meanwhile leave together (fewer, larger writes).
    static constexpr uint32_t kBusyBatchAvg = 384;
    // Whether sending threads write to the socket themselves.
    static constexpr bool kDirectWrite = std::is_base_of<typename Socket::lowest_layer_type, Socket>::value;

    template <typename... Args>
    explicit session_tcp(std::shared_ptr<asio::io_context> context, Args&&... socket_args)
        : base_type(std::move(context), std::forward<Args>(socket_args)...) {}

    bool is_ready() override { return m_link_state.load() == connected; }
    bool is_connected() const { return m_link_state.load() == connected; }
    int get_link_state() const { return m_link_state.load(); }

    bool obsoleted() override {
        int state = m_link_state.load();
        return state != force_closing && state != graceful_closing && !this->m_started.load() &&
               !this->is_async_calling();
    }

    // Packs on the calling thread and queues; false when the send queue is at
    // its limit (unless overflow is allowed), when the link is not ready, or
    // when a non-empty payload packs to nothing (too large for the packer).
    virtual bool send_msg(const char* data, std::size_t len, bool can_overflow) {
        return pack_and_queue(data, len, can_overflow) == send_outcome::queued;
    }
    using base_type::send_msg;

    // send_msg, retried while the link is ready; from the 100th retry on the
    // message is queued past the limit. Sleeps pause_ms between retries.
    // False when the link stops being ready first, or at once when the packer
    // refuses the payload (no retry could pack it).
    bool safe_send_msg(const char* data, std::size_t len, bool can_overflow, int pause_ms) {
        return retry_send([&](bool overflow) { return pack_and_queue(data, len, overflow); }, len, can_overflow,
                          pause_ms);
    }

    // Queues a message the caller built with `headroom` free bytes in front
    // of the payload (the packer's frame_headroom()): the packer frames it in
    // place, so the payload is not copied. A packer that cannot (another was
    // put in meanwhile) packs the payload as send_msg does. Retries as
    // safe_send_msg does; `frame` is taken only when it was queued.
    bool safe_send_frame(msg_type& frame, std::size_t headroom, bool can_overflow, int pause_ms) {
        const std::size_t len = message_traits<msg_type>::size(frame);
        return retry_send([&](bool overflow) { return frame_and_queue(frame, headroom, overflow); },
                          len > headroom ? len - headroom : 0, can_overflow, pause_ms);
    }

    // The longest time (ms) queued output may make no progress (no byte
    // written) before the link is closed; 0 switches the rule off.
    void set_drain_timeout(uint32_t ms) { m_drain_timeout_ms.store(ms); }
    uint32_t get_drain_timeout() const { return m_drain_timeout_ms.load(); }

    // Queues the packer's heartbeat (no queue-limit check; empty sends nothing).
    void send_heartbeat() override {
        auto packer = this->m_packer;
        const uint64_t begin = kel::util::Timestamp::utc();
        msg_type msg = packer->pack_heartbeat();
        this->stat_add(this->m_stat.pack_duration, kel::util::Timestamp::utc() - begin);
        if (!message_traits<msg_type>::empty(msg)) {
            this->do_direct_send_msg(std::move(msg));
        }
    }

    // The immediate close: a broken link is closed on the I/O strand, any
    // other becomes force_closing and is shut down at once.
    void shutdown() {
        if (m_link_state.load() == broken) {
            this->dispatch_strand(this->m_io_strand, [this]() { this->close(true); });
        } else {
            m_link_state.store(force_closing);
            this->close(false);
        }
    }

    // Closes now (budget_ms <= 0), or once nothing is queued or being written,
    // at the latest when the budget is spent (polled every 10 ms, timer 12).
    void force_shutdown(int budget_ms) {
        if (m_link_state.load() == force_closing) {
            return;
        }
        if (budget_ms <= 0) {
            this->stop_timer(12);
            shutdown();
            return;
        }
        if (this->is_timer(12) || m_link_state.load() == broken) {
            return;
        }
        const std::size_t budget = static_cast<std::size_t>(budget_ms);
        this->set_timer(12, kShutdownPollMs,
                        [this, budget](unsigned short) { return async_force_shutdown_handler(budget, kShutdownPollMs); });
    }

    // Half-closes the sending direction and waits for the peer to close; a
    // peer that does not within 5 s is closed by force (sync) or reported to
    // on_async_shutdown_error.
    void graceful_shutdown(bool sync) {
        int state = m_link_state.load();
        if (state == broken) {
            shutdown();
            return;
        }
        if (state == force_closing || state == graceful_closing) {
            return;
        }
        m_link_state.store(graceful_closing);
        this->on_io_strand([this]() {
            std::error_code ec;
            this->lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
            if (ec && m_link_state.load() == graceful_closing) {
                shutdown();
            }
        });
        if (m_link_state.load() != graceful_closing) {
            return;
        }
        if (!sync) {
            this->set_timer(10, kShutdownPollMs,
                            [this](unsigned short) { return async_shutdown_handler(kGracefulTicks); });
            return;
        }
        for (std::size_t i = 0; i < kGracefulTicks; ++i) {
            if (m_link_state.load() != graceful_closing) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownPollMs));
        }
        kel::util::unified_out::info_out("failed to graceful shutdown within %d seconds", 5);
        shutdown();
    }

    // The session log line with both endpoints, unless the log is disabled.
    void show_info(const char* head, const char* text) { log_info(head, text, nullptr); }
    void show_info(const char* head, const char* text, const std::error_code& ec) {
        log_info(head, text, &ec);
    }

    static std::string endpoint_to_string(const endpoint_type& ep) { return kel::net::endpoint_to_string(ep); }

    void reset() override {
        m_link_state.store(broken);
        this->count_send_passed(m_sending_msgs.size());
        m_sending_msgs.clear();
        m_drain_watch = false;
        base_type::reset();
    }

protected:
    enum class send_outcome { queued, queue_full, not_packed, not_ready };

    // One attempt of send_msg, with the reason of a failure (any thread).
    send_outcome pack_and_queue(const char* data, std::size_t len, bool can_overflow) {
        if (!can_overflow && this->m_send_queue.size() >= this->m_max_msg_num) {
            return send_outcome::queue_full;
        }
        auto packer = this->m_packer;
        const uint64_t begin = kel::util::Timestamp::utc();
        msg_type msg = packer->pack_msg(data, len);
        this->stat_add(this->m_stat.pack_duration, kel::util::Timestamp::utc() - begin);
        if (message_traits<msg_type>::empty(msg) && data != nullptr && len > 0) {
            kel::util::unified_out::warning_out("send_msg: a payload of %zu bytes cannot be packed. session: %llu",
                                                len, static_cast<unsigned long long>(this->id()));
            return send_outcome::not_packed;
        }
        return this->do_direct_send_msg(std::move(msg)) ? send_outcome::queued : send_outcome::not_ready;
    }

    // One attempt of safe_send_frame (any thread); `frame` is moved only
    // when queued.
    send_outcome frame_and_queue(msg_type& frame, std::size_t headroom, bool can_overflow) {
        if (!can_overflow && this->m_send_queue.size() >= this->m_max_msg_num) {
            return send_outcome::queue_full;
        }
        auto packer = this->m_packer;
        const std::size_t size = message_traits<msg_type>::size(frame);
        const uint64_t begin = kel::util::Timestamp::utc();
        if (size > headroom && packer->frame_in_place(frame, headroom)) {
            this->stat_add(this->m_stat.pack_duration, kel::util::Timestamp::utc() - begin);
            return this->do_direct_send_msg(std::move(frame)) ? send_outcome::queued : send_outcome::not_ready;
        }
        const std::size_t skip = std::min(size, headroom);
        return pack_and_queue(message_traits<msg_type>::data(frame) + skip, size - skip, can_overflow);
    }

    // The retry loop of safe_send_msg and safe_send_frame over one attempt
    // (a callable taking the overflow flag and giving a send_outcome).
    template <typename Attempt>
    bool retry_send(Attempt attempt, std::size_t len, bool can_overflow, int pause_ms) {
        send_outcome outcome = attempt(can_overflow);
        if (outcome == send_outcome::queued) {
            return true;
        }
        int16_t retries = 0;
        bool reported = false;
        bool overflow = can_overflow;
        while (outcome != send_outcome::not_packed && is_ready()) {
            if (retries < INT16_MAX) {
                ++retries;
            }
            if (retries >= 100 && !reported) {
                char text[1024];
                std::snprintf(text, sizeof(text), "safe_send_msg error: more than (%d) retries, msg_num:(%d)",
                              static_cast<int>(retries), static_cast<int>(this->m_send_queue.size()));
                show_info("link:", text);
                this->m_stat.recv_queue_size = this->m_recv_queue.size();
                this->m_stat.send_queue_size = this->m_send_queue.size();
                show_info("link:", this->m_stat.to_string().c_str());
                reported = true;
                overflow = true;
            }
            if (pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
            outcome = attempt(overflow);
            if (outcome == send_outcome::queued) {
                return true;
            }
        }
        char text[1024];
        if (outcome == send_outcome::not_packed) {
            std::snprintf(text, sizeof(text), "safe_send_msg error: %zu bytes cannot be packed, msg_num:(%d)", len,
                          static_cast<int>(this->m_send_queue.size()));
        } else {
            std::snprintf(text, sizeof(text), "safe_send_msg error: is_not_ready, msg_num:(%d)",
                          static_cast<int>(this->m_send_queue.size()));
        }
        show_info("link:", text);
        return false;
    }

    bool do_start() override {
        remember_endpoints();
        m_drain_watch = false;
        if constexpr (kDirectWrite) {
            this->arm_direct_write(this->lowest_layer().native_handle());
        }
        m_link_state.store(connected);
        this->m_stat.establish_time = kel::util::Timestamp::utc();
        on_connect();
        this->m_stat.last_recv_time = kel::util::Timestamp::utc();
        if (!this->m_sending.load() && is_ready()) {
            base_type::send_msg();
        }
        this->recv_msg();
        return true;
    }

    void on_close() override {
        m_link_state.store(broken);
        forget_endpoints();
        base_type::on_close();
    }

    // Queued output made no progress for the drain time-out (I/O strand): the
    // peer does not read; the link counts as lost, as when the heartbeat
    // finds it silent. Sending threads blocked in safe_send_msg return false.
    virtual void on_drain_timeout() {
        char text[128];
        std::snprintf(text, sizeof(text), "queued output did not drain within %u ms (%zu messages queued), closing.",
                      static_cast<unsigned>(m_drain_timeout_ms.load()), this->m_send_queue.size());
        show_info("link:", text);
        this->on_heartbeat_error();
    }

    // The messages of a failed write (I/O strand); they are dropped afterwards.
    virtual void on_send_error(const std::error_code& ec, out_queue_container& msgs) {
        char text[128];
        std::snprintf(text, sizeof(text), "(%d messages discarded) send msg error", static_cast<int>(msgs.size()));
        show_info("link:", text, ec);
    }
    // The link is up, before reading begins: on the I/O strand for client
    // sessions, on the thread that starts an accepted session.
    virtual void on_connect() {}
    // The unpacker refused the received bytes (I/O strand).
    virtual void on_unpack_error() = 0;
    // A graceful shutdown found no peer close within its time (I/O strand).
    virtual void on_async_shutdown_error() = 0;

    void do_recv_msg() override {
        auto unpacker = this->m_unpacker;
        if (!unpacker) {
            return;
        }
        asio::mutable_buffer area = unpacker->prepare_next_recv();
        asio::async_read(
            this->m_socket, asio::buffer(area),
            [this](const std::error_code& ec, std::size_t bytes) { return completion_checker(ec, bytes); },
            asio::bind_executor(this->m_io_strand,
                                this->make_handler_error_size(
                                    [this, unpacker](const std::error_code& ec, std::size_t bytes) {
                                        recv_handler(unpacker, ec, bytes);
                                    })));
    }

    std::size_t completion_checker(const std::error_code& ec, std::size_t bytes_transferred) {
        auto unpacker = this->m_unpacker;
        if (!unpacker) {
            return 0;
        }
        const uint64_t begin = kel::util::Timestamp::utc();
        std::size_t more = unpacker->completion_condition(ec, bytes_transferred);
        this->m_stat.unpack_duration += kel::util::Timestamp::utc() - begin;
        return more;
    }

    void recv_handler(const typename base_type::unpacker_ptr& unpacker, const std::error_code& ec,
                      std::size_t bytes_transferred) {
        if (bytes_transferred > 0) {
            this->m_stat.last_recv_time = kel::util::Timestamp::utc();
            const uint64_t begin = this->m_stat.last_recv_time;
            bool parsed = unpacker->parse_msg(bytes_transferred, this->m_temp_msg_list);
            this->m_stat.unpack_duration += kel::util::Timestamp::utc() - begin;
            this->watch_partial_read(unpacker);
            if (!parsed && !ec) {
                on_unpack_error();
            }
            m_in_recv_batch = true;
            bool again = this->handle_msg();
            m_in_recv_batch = false;
            if (m_flush_after_recv) {
                m_flush_after_recv = false;
                this->send_msg();
            }
            if (ec) {
                recv_error(ec);
                return;
            }
            if (again) {
                do_recv_msg();
            }
            return;
        }
        if (!ec) {
            show_info("link:", "broken/been shut down. because bytes_transferred is zero");
            this->on_recv_error(ec);
            return;
        }
        recv_error(ec);
    }

    // Over a plain socket: the calling thread claims the writer role and
    // writes (see the class comment); on the I/O strand inside a read batch
    // the write waits for the end of the batch. TLS: the I/O strand writes.
    void start_send() override {
        if constexpr (!kDirectWrite) {
            base_type::start_send();
        } else {
            if (this->m_io_strand.running_in_this_thread() && m_in_recv_batch &&
                this->m_send_queue.size() < this->m_max_msg_num / 2) {
                m_flush_after_recv = true;
                return;
            }
            if (m_batch_avg.load(std::memory_order_relaxed) > kBusyBatchAvg) {
                // A busy link: the I/O strand gathers what queues meanwhile.
                base_type::start_send();
                return;
            }
            if (claim_sending()) {
                direct_send();
            }
        }
    }

    // I/O strand: starts an asynchronous gathered write of the queued
    // messages; in_strand true: the caller holds the writer role already.
    // False when nothing was queued (the role is given back).
    bool do_send_msg(bool in_strand) override {
        if (!in_strand && !claim_sending()) {
            return true;
        }
        if (!take_batch()) {
            return false;
        }
        async_send(0);
        return true;
    }

    void send_handler(const std::error_code& ec, std::size_t bytes_transferred) {
        if (ec) {
            on_send_error(ec, m_sending_msgs);
            this->count_send_passed(m_sending_msgs.size());
            m_sending_msgs.clear();
            {
                std::lock_guard<typename base_type::out_queue_type> lock(this->m_send_queue);
                this->m_sending.store(false);
            }
            return;
        }
        complete_batch(bytes_transferred);
        if (!do_send_msg(true) && !this->m_send_queue.empty()) {
            do_send_msg(false);
        }
    }

    // Takes the writer role when nobody holds it.
    bool claim_sending() {
        bool expected = false;
        return this->m_sending.compare_exchange_strong(expected, true);
    }

    // With the writer role: moves up to kMaxBatch queued messages into the
    // batch and describes them in m_send_buffers. With nothing queued the
    // role is given back under the queue's lock (a sender that queues after
    // that sees the role free) and false is returned.
    bool take_batch() {
        m_send_buffers.clear();
        const uint64_t now = kel::util::Timestamp::utc();
        {
            std::lock_guard<typename base_type::out_queue_type> lock(this->m_send_queue);
            this->m_send_queue.move_items_out_internal(m_sending_msgs, kMaxBatch);
            if (m_sending_msgs.empty()) {
                this->m_sending.store(false);
                return false;
            }
        }
        const uint32_t taken = static_cast<uint32_t>(std::min<std::size_t>(m_sending_msgs.size(), 64));
        const uint32_t avg = m_batch_avg.load(std::memory_order_relaxed);
        m_batch_avg.store(avg - avg / 8 + taken * 32, std::memory_order_relaxed);
        for (auto& item : m_sending_msgs) {
            this->m_stat.send_delay += now - item.begin_time;
            m_send_buffers.emplace_back(message_traits<msg_type>::data(item.msg),
                                        message_traits<msg_type>::size(item.msg));
        }
        m_sending_msgs.front().begin_time = kel::util::Timestamp::utc();
        m_send_progress.store(now, std::memory_order_relaxed);
        return true;
    }

    // With the writer role, after the batch was written whole: statistics and
    // the send hooks (on the thread that wrote it).
    void complete_batch(std::size_t bytes_transferred) {
        const uint64_t now = kel::util::Timestamp::utc();
        m_send_progress.store(now, std::memory_order_relaxed);
        this->m_stat.last_send_time = now;
        this->m_stat.send_size_in_bytes += bytes_transferred;
        this->m_stat.send_duration += now - m_sending_msgs.front().begin_time;
        this->m_stat.send_message_sum += m_sending_msgs.size();
        this->on_msg_send(m_sending_msgs.front().msg);
        if (this->m_send_queue.empty()) {
            this->on_all_msg_send(m_sending_msgs.back().msg);
        }
        this->count_send_passed(m_sending_msgs.size());
        if constexpr (std::is_same<msg_type, std::string>::value) {
            // Large written messages keep their storage for the next large
            // frame (read or written) instead of giving it back to the system.
            for (auto& item : m_sending_msgs) {
                if (item.msg.capacity() >= kel::util::BlockCache::kMinBlock) {
                    kel::util::BlockCache::give(std::move(item.msg));
                }
            }
        }
        m_sending_msgs.clear();
    }

    // With the writer role, on a sending thread: writes batches with
    // non-blocking gathered writes while the socket takes them whole, for at
    // most kMaxDirectRounds batches; the rest of a batch the socket did not
    // take (or an error, or a closed link) and further batches go to the
    // I/O strand.
    void direct_send() {
        for (int round = 0;; ++round) {
            if (round == kMaxDirectRounds) {
                this->dispatch_strand(this->m_io_strand, [this]() {
                    if (!do_send_msg(true) && !this->m_send_queue.empty()) {
                        do_send_msg(false);
                    }
                });
                return;
            }
            if (!take_batch()) {
                return;
            }
            std::size_t total = 0;
            for (const auto& buffer : m_send_buffers) {
                total += buffer.size();
            }
            const std::size_t written = write_now();
            if (written < total) {
                this->dispatch_strand(this->m_io_strand, [this, written]() { async_send(written); });
                return;
            }
            complete_batch(total);
        }
    }

    // Non-blocking writes of m_send_buffers on the calling thread until the
    // socket takes no more; returns the bytes written (0 on an error or when
    // the link was closed: the asynchronous write then meets the error).
    std::size_t write_now() {
        std::lock_guard<std::mutex> lock(this->m_direct_mutex);
        const int fd = this->m_direct_fd;
        if (fd < 0) {
            return 0;
        }
        std::size_t written = 0;
        std::size_t index = 0;
        std::size_t offset = 0;  // bytes of m_send_buffers[index] already written
        while (index < m_send_buffers.size()) {
            struct iovec iov[kMaxDirectIov];
            std::size_t count = 0;
            std::size_t bytes = 0;
            for (std::size_t i = index; i < m_send_buffers.size() && count < kMaxDirectIov; ++i, ++count) {
                const std::size_t skip = i == index ? offset : 0;
                iov[count].iov_base =
                    const_cast<char*>(static_cast<const char*>(m_send_buffers[i].data()) + skip);
                iov[count].iov_len = m_send_buffers[i].size() - skip;
                bytes += iov[count].iov_len;
            }
            struct msghdr header = {};
            header.msg_iov = iov;
            header.msg_iovlen = count;
            ssize_t n;
            do {
                n = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                break;
            }
            std::size_t left = static_cast<std::size_t>(n);
            written += left;
            while (left > 0) {
                const std::size_t rest = m_send_buffers[index].size() - offset;
                if (left < rest) {
                    offset += left;
                    left = 0;
                } else {
                    left -= rest;
                    offset = 0;
                    ++index;
                }
            }
            // Skip empty buffers, so that the loop ends once all is written.
            while (index < m_send_buffers.size() && m_send_buffers[index].size() == offset) {
                ++index;
                offset = 0;
            }
            if (static_cast<std::size_t>(n) < bytes) {
                break;
            }
        }
        return written;
    }

    // With the writer role, on the I/O strand: writes the batch from byte
    // `skip` on asynchronously; send_handler runs when all of it is written
    // (or on the first error) and counts the skipped bytes too.
    void async_send(std::size_t skip) {
        m_send_progress.store(kel::util::Timestamp::utc(), std::memory_order_relaxed);
        watch_drain();
        auto condition = [this](const std::error_code& ec, std::size_t) -> std::size_t {
            if (ec) {
                return 0;
            }
            m_send_progress.store(kel::util::Timestamp::utc(), std::memory_order_relaxed);
            return 65536;
        };
        auto handler = asio::bind_executor(
            this->m_io_strand,
            this->make_handler_error_size([this, skip](const std::error_code& ec, std::size_t bytes) {
                send_handler(ec, bytes + skip);
            }));
        if (skip == 0) {
            asio::async_write(this->m_socket, m_send_buffers, condition, std::move(handler));
            return;
        }
        m_rest_buffers.clear();
        std::size_t left = skip;
        for (const auto& buffer : m_send_buffers) {
            if (left >= buffer.size()) {
                left -= buffer.size();
                continue;
            }
            m_rest_buffers.push_back(buffer + left);
            left = 0;
        }
        asio::async_write(this->m_socket, m_rest_buffers, condition, std::move(handler));
    }

    // I/O strand: arms the drain check unless it runs.
    void watch_drain() {
        if (m_drain_watch || m_drain_timeout_ms.load() == 0) {
            return;
        }
        const uint32_t limit = m_drain_timeout_ms.load();
        const uint32_t period = std::max<uint32_t>(1, std::min<uint32_t>(limit / 4, kDrainCheckMaxMs));
        m_drain_watch = this->set_timer(kDrainTimer, period, [this](unsigned short) { return check_drain(); });
    }

    // The drain check (timer 5, I/O strand): true keeps it running.
    bool check_drain() {
        const uint32_t limit = m_drain_timeout_ms.load();
        const bool pending = this->m_sending.load() || !this->m_send_queue.empty();
        if (limit == 0 || !pending) {
            m_drain_watch = false;
            return false;
        }
        const uint64_t now = kel::util::Timestamp::utc();
        const uint64_t since = m_send_progress.load(std::memory_order_relaxed);
        if (now > since && now - since >= static_cast<uint64_t>(limit) * 1000000ULL) {
            m_drain_watch = false;
            on_drain_timeout();
            return false;
        }
        return true;
    }

    bool async_force_shutdown_handler(std::size_t remaining_ms, std::size_t interval_ms) {
        if (remaining_ms > interval_ms && (!this->m_send_queue.empty() || this->m_sending.load())) {
            const std::size_t left = remaining_ms - interval_ms;
            this->change_timer_call_back(12, [this, left, interval_ms](unsigned short) {
                return async_force_shutdown_handler(left, interval_ms);
            });
            return true;
        }
        shutdown();
        return false;
    }

    bool async_shutdown_handler(std::size_t ticks_left) {
        if (m_link_state.load() != graceful_closing) {
            return false;
        }
        if (ticks_left <= 1) {
            kel::util::unified_out::info_out("failed to graceful shutdown within %d seconds", 5);
            on_async_shutdown_error();
            return false;
        }
        this->change_timer_call_back(10, [this, ticks_left](unsigned short) {
            return async_shutdown_handler(ticks_left - 1);
        });
        return true;
    }

    std::atomic<int> m_link_state{broken};
    // The messages of the write in flight and one buffer per message (I/O
    // strand only; the vector keeps its capacity from batch to batch).
    out_queue_container m_sending_msgs;
    std::vector<asio::const_buffer> m_send_buffers;
    // What is left of a batch that a sending thread wrote in part (writer).
    std::vector<asio::const_buffer> m_rest_buffers;
    // Output progress: the start of the last write or its last bytes (ns).
    std::atomic<uint64_t> m_send_progress{0};
    // Messages per write, a moving average x256 (written by the writer).
    std::atomic<uint32_t> m_batch_avg{256};
    std::atomic<uint32_t> m_drain_timeout_ms{kDefaultDrainTimeoutMs};
    // I/O strand only: the drain check runs; a read's messages are being
    // handed on; a send waits for the end of that.
    bool m_drain_watch = false;
    bool m_in_recv_batch = false;
    bool m_flush_after_recv = false;

private:
    static constexpr uint32_t kShutdownPollMs = 10;
    static constexpr std::size_t kGracefulTicks = 500;

    // A failed read: a waiting synchronous receiver is released first.
    void recv_error(const std::error_code& ec) {
        this->fail_sync_receiver();
        this->on_recv_error(ec);
    }

    // The endpoints come from the socket on the I/O strand; elsewhere the
    // socket belongs to the strand, and the endpoints recorded when the link
    // came up are used (none once it has closed).
    void log_info(const char* head, const char* text, const std::error_code* ec) {
        if (this->is_disable_log()) {
            return;
        }
        std::error_code e1;
        std::error_code e2;
        std::string local_text;
        std::string remote_text;
        if (this->m_io_strand.running_in_this_thread()) {
            auto local = this->lowest_layer().local_endpoint(e1);
            if (!e1) {
                local_text = endpoint_to_string(local);
                auto remote = this->lowest_layer().remote_endpoint(e2);
                if (!e2) {
                    remote_text = endpoint_to_string(remote);
                }
            }
        } else {
            std::lock_guard<std::mutex> lock(m_endpoints_mutex);
            local_text = m_local_text;
            remote_text = m_remote_text;
            if (local_text.empty()) {
                e1 = asio::error::bad_descriptor;
            } else if (remote_text.empty()) {
                e2 = asio::error::not_connected;
            }
        }
        write_info(head, text, ec, e1, local_text, e2, remote_text);
    }

    // Records the endpoints of a link that came up (on the thread that
    // starts it, before its handlers run).
    void remember_endpoints() {
        std::error_code e1;
        std::error_code e2;
        auto local = this->lowest_layer().local_endpoint(e1);
        auto remote = this->lowest_layer().remote_endpoint(e2);
        std::lock_guard<std::mutex> lock(m_endpoints_mutex);
        m_local_text = e1 ? std::string() : endpoint_to_string(local);
        m_remote_text = e1 || e2 ? std::string() : endpoint_to_string(remote);
    }

    void forget_endpoints() {
        std::lock_guard<std::mutex> lock(m_endpoints_mutex);
        m_local_text.clear();
        m_remote_text.clear();
    }

    void write_info(const char* head, const char* text, const std::error_code* ec, const std::error_code& e1,
                    const std::string& local_text, const std::error_code& e2, const std::string& remote_text) const {
        using kel::util::unified_out;
        const auto id = static_cast<unsigned long long>(this->id());
        if (e1) {
            if (ec == nullptr) {
                unified_out::info_out("%s (%llu) %s (%d %s)", head, id, text, e1.value(), e1.message().c_str());
            } else {
                unified_out::info_out("%s (%llu) %s (%d %s) (%d %s)", head, id, text, ec->value(),
                                      ec->message().c_str(), e1.value(), e1.message().c_str());
            }
            return;
        }
        if (e2) {
            if (ec == nullptr) {
                unified_out::info_out("%s (%llu) (%s) %s (%d %s)", head, id, local_text.c_str(), text, e2.value(),
                                      e2.message().c_str());
            } else {
                unified_out::info_out("%s (%llu) (%s) %s (%d %s) (%d %s)", head, id, local_text.c_str(), text,
                                      ec->value(), ec->message().c_str(), e2.value(), e2.message().c_str());
            }
            return;
        }
        if (ec == nullptr) {
            unified_out::info_out("%s (%llu) (%s %s) %s", head, id, local_text.c_str(), remote_text.c_str(), text);
        } else {
            unified_out::info_out("%s (%llu) (%s %s) %s (%d %s)", head, id, local_text.c_str(),
                                  remote_text.c_str(), text, ec->value(), ec->message().c_str());
        }
    }

    std::mutex m_endpoints_mutex;
    std::string m_local_text;
    std::string m_remote_text;
};

}  // namespace tcp
}  // namespace net
}  // namespace kel
