#pragma once

#include <deque>
#include <utility>

namespace kel {
namespace rpc {

// Results of a multi-response method that has no response type: the method
// adds them in order and marks the last; the transport that created it sends
// the queued results in order, the last one with the end mark, and then
// clears the queue. Filled and sent under the caller's own ordering (no lock).
template <typename T>
class Flux {
public:
    Flux() = default;
    virtual ~Flux() = default;

    void push_back(T value) { m_queue.push_back(std::move(value)); }
    void set_last(bool last) { m_last = last; }
    bool is_last() const { return m_last; }
    bool empty() const { return m_queue.empty(); }
    std::deque<T>& queue() { return m_queue; }
    const std::deque<T>& queue() const { return m_queue; }
    void clear() { m_queue.clear(); }

    std::deque<T> m_queue;
    bool m_last = false;
};

}  // namespace rpc
}  // namespace kel
