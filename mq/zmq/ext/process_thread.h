#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/buffer/buffer.h"
#include "mq/zmq/ext/proto.h"

namespace kel {
namespace mq {

// One received message queued to the bus facade's workers.
struct ProcessItem {
    std::string topic;
    MsgProperty property;
    kel::util::Buffer body;
    // Empty for most messages. Items of one non-empty key (the parts of one
    // reply stream) are handled one at a time, in the order queued.
    std::string order_key;
};

// The bus facade's worker pool: each task hands one item to the registered
// handler on a worker thread, concurrently when there are several workers.
// `queue` is called by the subscriber threads, `handle` by the workers.
//
// Order: with one worker the pool is first in, first out. With several, an
// item without an order key goes to the pool's queue at once and may run
// beside or before items queued earlier; an item with a key goes to the
// queue only once the item of its key before it was handled (it waits in the
// key's line meanwhile), so the items of one key keep their arrival order
// while other keys and unkeyed items go on.
//
// Lock order: m_order_mutex, then the pool's queue lock (`insert` and
// `is_stopped` are called under m_order_mutex). The handler runs under no
// lock of this class.
class ProcessThread : public CProtoThread<std::shared_ptr<ProcessItem>> {
public:
    using item_handler_t = std::function<int(const std::string&, MsgProperty&&, const char*, int)>;

    ProcessThread(item_handler_t handler, unsigned long threads)
        : CProtoThread<std::shared_ptr<ProcessItem>>(threads), m_item_handler(std::move(handler)) {}
    ~ProcessThread() override { wait(); }

    // Drops a holder's reference to `pool`. On one of the pool's own workers
    // (a handler let go of the last holder of the pool's owner) that
    // reference may be the last one, and a worker cannot join itself: the
    // pool is stopped there, joining the other workers, and the calling
    // worker keeps the pool until its thread ends.
    static void release(std::shared_ptr<ProcessThread> pool) {
        if (pool && s_current == pool.get()) {
            pool->wait();
            s_kept = std::move(pool);
        }
    }

    // Hands `item` to the workers, or to the line of its order key while an
    // earlier item of that key is not yet handled. On a stopped pool throws
    // std::runtime_error "enqueue on stopped ThreadPool", as `insert` does.
    void queue(std::shared_ptr<ProcessItem> item) {
        if (!ordered(*item)) {
            insert(m_handle_fn, std::move(item));
            return;
        }
        std::lock_guard<std::mutex> lock(m_order_mutex);
        auto line = m_lines.find(item->order_key);
        if (line != m_lines.end()) {
            // The stop drops the key's queued item, which would never let
            // this one follow.
            if (is_stopped()) {
                throw std::runtime_error("enqueue on stopped ThreadPool");
            }
            line->second.push_back(std::move(item));
            return;
        }
        insert(m_handle_fn, item);
        m_lines.emplace(item->order_key, std::deque<std::shared_ptr<ProcessItem>>());
    }

    void handle(std::shared_ptr<ProcessItem> item) override {
        s_current = this;
        if (m_item_handler) {
            m_item_handler(item->topic, std::move(item->property), item->body.read_addr(),
                           static_cast<int>(item->body.readable_size()));
        }
        if (!ordered(*item)) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_order_mutex);
        auto line = m_lines.find(item->order_key);
        if (line == m_lines.end()) {
            return;
        }
        if (line->second.empty()) {
            m_lines.erase(line);
            return;
        }
        std::shared_ptr<ProcessItem> next = std::move(line->second.front());
        line->second.pop_front();
        try {
            // Behind the tasks queued meanwhile, so one busy key does not
            // keep a worker from the others.
            insert(m_handle_fn, std::move(next));
        } catch (const std::runtime_error&) {
            // The pool is stopping: the line is dropped like the pool's queue,
            // and a later item of the key finds the pool stopped.
            m_lines.erase(line);
        }
    }

private:
    // One worker runs everything in arrival order already.
    bool ordered(const ProcessItem& item) const { return !item.order_key.empty() && size() > 1; }

    // The pool whose worker this thread is, and the pool that worker keeps
    // after `release` (destroyed when the thread ends).
    static inline thread_local const ProcessThread* s_current = nullptr;
    static inline thread_local std::shared_ptr<ProcessThread> s_kept;

    item_handler_t m_item_handler;
    std::mutex m_order_mutex;
    // Per key whose item is queued or in hand: the items waiting behind it.
    std::unordered_map<std::string, std::deque<std::shared_ptr<ProcessItem>>> m_lines;
};

}  // namespace mq
}  // namespace kel
