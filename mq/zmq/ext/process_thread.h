#pragma once

#include <atomic>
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
    // Items of one key are handled one at a time, in the order queued.
    std::string order_key;
};

// The bus facade's worker pool: each task hands one item to the registered
// handler on a worker thread. Items of different order keys run
// concurrently when there are several workers; items of one key (one
// sender's stream, e.g. the parts of one multi reply) run one after the
// other in arrival order, each still on whichever worker is free. `queue`
// is called by the subscriber threads, `handle` by the workers.
class ProcessThread : public CProtoThread<std::shared_ptr<ProcessItem>> {
public:
    using item_handler_t = std::function<int(const std::string&, MsgProperty&&, const char*, int)>;

    ProcessThread(item_handler_t handler, unsigned long threads)
        : CProtoThread<std::shared_ptr<ProcessItem>>(threads), m_item_handler(std::move(handler)) {}
    ~ProcessThread() override { wait(); }

    // Hands `item` to a worker, or keeps it behind the earlier items of its
    // key until they were handled. Throws as `insert` on a stopped pool.
    void queue(std::shared_ptr<ProcessItem> item) {
        {
            std::lock_guard<std::mutex> lock(m_order_mutex);
            std::deque<std::shared_ptr<ProcessItem>>& line = m_lines[item->order_key];
            // The item in hand stays at the front of its line until it is done.
            line.push_back(item);
            if (line.size() > 1) {
                m_held.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        // The task takes the item before a stopped pool throws: keep the key.
        const std::string key = item->order_key;
        try {
            insert(m_handle_fn, std::move(item));
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_order_mutex);
            m_lines.erase(key);
            throw;
        }
    }

    void handle(std::shared_ptr<ProcessItem> item) override {
        if (m_item_handler) {
            m_item_handler(item->topic, std::move(item->property), item->body.read_addr(),
                           static_cast<int>(item->body.readable_size()));
        }
        std::shared_ptr<ProcessItem> next;
        {
            std::lock_guard<std::mutex> lock(m_order_mutex);
            auto line = m_lines.find(item->order_key);
            if (line == m_lines.end()) {
                return;
            }
            line->second.pop_front();
            if (line->second.empty()) {
                m_lines.erase(line);
                return;
            }
            next = line->second.front();
            m_held.fetch_sub(1, std::memory_order_relaxed);
        }
        try {
            // Behind the tasks queued meanwhile, so one busy key does not
            // keep a worker from the others.
            insert(m_handle_fn, std::move(next));
        } catch (const std::runtime_error&) {
            // The pool is stopping: what waited is dropped like its queue.
        }
    }

    // Items not yet handed to the handler: queued tasks and held items.
    size_t pending() const { return queue_size() + m_held.load(std::memory_order_relaxed); }

private:
    item_handler_t m_item_handler;
    std::mutex m_order_mutex;
    // Per key: the item in hand (front) and the items held behind it.
    std::unordered_map<std::string, std::deque<std::shared_ptr<ProcessItem>>> m_lines;
    std::atomic<size_t> m_held{0};
};

}  // namespace mq
}  // namespace kel
