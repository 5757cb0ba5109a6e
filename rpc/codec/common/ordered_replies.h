#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace kel {
namespace rpc {

// The replies a store connection still expects, oldest first. Redis and
// Memcache answer in request order, so their client codecs queue one record
// per request and complete the oldest with each reply. Owned by the codec;
// the channel's send path pushes and withdraws, its receive path takes the
// oldest and finishes it, from different threads: every operation locks.
template <typename T>
class OrderedReplies {
public:
    // Queues `entry` as the newest expected reply.
    void push(std::shared_ptr<T> entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(entry);
        m_last = std::move(entry);
    }

    // Withdraws the entry of the latest push, while it still waits: its
    // request was never sent. Nothing when it was already answered or
    // withdrawn, so an older caller's entry is never dropped.
    void withdraw_last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_last) {
            return;
        }
        for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
            if (*it == m_last) {
                m_pending.erase(std::next(it).base());
                break;
            }
        }
        m_last.reset();
    }

    // The oldest expected reply; null when none waits.
    std::shared_ptr<T> front() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending.empty() ? nullptr : m_pending.front();
    }

    // Removes `entry` once its reply is complete, when it is still the oldest.
    void finish(const std::shared_ptr<T>& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pending.empty() && m_pending.front() == entry) {
            m_pending.pop_front();
        }
        if (m_last == entry) {
            m_last.reset();
        }
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending.size();
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.clear();
        m_last.reset();
    }

private:
    mutable std::mutex m_mutex;
    std::list<std::shared_ptr<T>> m_pending;
    // The entry of the latest push, while it waits.
    std::shared_ptr<T> m_last;
};

}  // namespace rpc
}  // namespace kel
