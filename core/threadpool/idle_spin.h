#pragma once

#include <chrono>
#include <cstdint>

namespace kel {
namespace util {
namespace detail {

// One pause of a busy-wait loop: tells the CPU that this thread only polls.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The short busy wait of a pool worker that has just run out of work, before
// it parks on its condition variable: a task handed over during the spin is
// taken without a futex wake-up and the context switch that follows it. The
// budget adapts: a spin that found work restores the full budget, a spin
// that found none halves it (down to a floor), so a worker of an idle pool
// soon parks almost at once and an idle server burns no CPU. Owned by one
// worker (a local of its loop); not shared between threads.
class idle_spin {
public:
    static constexpr int64_t kMaxBudgetNs = 50000;
    static constexpr int64_t kMinBudgetNs = 500;

    // `max_budget_ns`: the longest spin (0: never spin).
    explicit idle_spin(int64_t max_budget_ns = kMaxBudgetNs)
        : m_max_budget_ns(max_budget_ns), m_budget_ns(max_budget_ns) {}

    // Polls `ready` (a cheap check without the pool's lock) until it returns
    // true or the budget is spent; returns the last result.
    template <typename Ready>
    bool spin(Ready&& ready) {
        if (m_max_budget_ns <= 0) {
            return ready();
        }
        using clock = std::chrono::steady_clock;
        const clock::time_point deadline = clock::now() + std::chrono::nanoseconds(m_budget_ns);
        for (unsigned i = 1;; ++i) {
            if (ready()) {
                m_budget_ns = m_max_budget_ns;
                return true;
            }
            cpu_relax();
            if ((i & 31) == 0 && clock::now() >= deadline) {
                break;
            }
        }
        const int64_t floor = m_max_budget_ns < kMinBudgetNs ? m_max_budget_ns : kMinBudgetNs;
        m_budget_ns = m_budget_ns / 2 < floor ? floor : m_budget_ns / 2;
        return false;
    }

    int64_t budget_ns() const { return m_budget_ns; }

private:
    int64_t m_max_budget_ns;
    int64_t m_budget_ns;
};

}  // namespace detail
}  // namespace util
}  // namespace kel
