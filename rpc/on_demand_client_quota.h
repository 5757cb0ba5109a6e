#pragma once

#include <atomic>
#include <cstddef>

namespace kel {
namespace rpc {

// Bounds the clients that calls create on demand for service names a remote
// peer chooses (forwarded calls): each such client takes one unit for the
// life of the process. Lock-free; used from any thread.
class OnDemandClientQuota {
public:
    explicit OnDemandClientQuota(size_t limit) : m_limit(limit) {}

    // Takes one unit; false when the limit is reached.
    bool try_acquire() {
        size_t used = m_used.load();
        do {
            if (used >= m_limit.load()) {
                return false;
            }
        } while (!m_used.compare_exchange_weak(used, used + 1));
        return true;
    }
    // Gives back a unit whose client was not kept.
    void release() { m_used.fetch_sub(1); }

    void set_limit(size_t limit) { m_limit.store(limit); }
    size_t limit() const { return m_limit.load(); }
    size_t used() const { return m_used.load(); }

private:
    std::atomic<size_t> m_used{0};
    std::atomic<size_t> m_limit;
};

// Clients that forwarded calls ("inner_forward") may create, 256 unless set.
constexpr size_t kDefaultForwardClientLimit = 256;
OnDemandClientQuota& forward_client_quota();

}  // namespace rpc
}  // namespace kel
